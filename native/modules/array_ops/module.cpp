// nimbrel.core.array_ops: version-tolerant numpy/pandas helpers for uniqueness,
// membership, selection, re-indexing after deletion and cleaning.
#include "array_ops.hpp"

namespace nimbrel::array_ops {

// Parses both the module's `__version__` and `threshold` with packaging's Version (the "Version"
// entry of `d`) and compares them by Python's `<`, so "1.10" ranks above "1.9", as it would not as
// plain strings.
bool version_below(const Imports& d, py::handle module, const char* threshold) {
    py::object installed = d["Version"](module.attr("__version__"));
    return compare(installed, d["Version"](threshold), Py_LT);
}

namespace {

// Imports the listed names once into one shared table, then registers each function with that
// table, and `done` closes the start only after every function is defined.
void start(py::module_& m) {
    ModuleStart start(m);
    start.from("typing", {"Any", "Dict", "Iterable", "Literal", "Union", "overload", "Tuple"})
        .import("numpy", "np")
        .import("pandas", "pd")
        .from("numpy.random", {"Generator"})
        .import("warnings")
        .from("packaging.version", {"Version"});
    // One pointer to the import table, shared by every `def_` call below.
    const ImportsPtr d = start.imports();

    def_check_random_state(m, d);
    def_pd_factorize(m, d);
    def_np_hstack(m, d);
    def_np_concatenate(m, d);
    def_unique(m, d);
    def_unique_1d_pd(m, d);
    def_unique_2d_hash(m, d);
    def_argisin(m, d);
    def_check_same_length(m, d);
    def_isin_select(m, d);
    def_expand_and_select(m, d);
    def_reindex_after_delete(m, d);
    def_delete_and_shift(m, d);
    def_shift_indexes(m, d);
    def_setdiff1d(m, d);
    def_intersect1d(m, d);
    def_group_by_label(m, d);
    def_normalize_probs(m, d);
    def_to_python_obj(m, d);
    def_filter_missing_and_inf(m, d);
    def_take_rows(m, d);
    def_centre_rows(m, d);
    def_block_products(m, d);
    def_indicators(m, d);
    start.done();
}

}  // namespace

}  // namespace nimbrel::array_ops

PYBIND11_MODULE(array_ops, m) { nimbrel::array_ops::start(m); }
