// nimbrel.core.array_ops: version-tolerant numpy/pandas helpers for uniqueness,
// membership, selection, re-indexing after deletion and cleaning.
#include "array_ops.hpp"

namespace nimbrel::array_ops {

bool version_below(const Deps& d, py::handle module, const char* threshold) {
    py::object installed = d.Version(module.attr("__version__"));
    return compare(installed, d.Version(threshold), Py_LT);
}

}  // namespace nimbrel::array_ops

PYBIND11_MODULE(array_ops, m) {
    namespace ao = nimbrel::array_ops;
    nimbrel::init_module(m);
    // The typing names the module's annotations refer to.
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Iterable", "Literal", "Union", "overload", "Tuple"}) {
        m.attr(name) = typing.attr(name);
    }
    auto deps = std::make_shared<ao::Deps>();
    deps->np = py::module_::import("numpy");
    m.attr("np") = deps->np;
    deps->pd = py::module_::import("pandas");
    m.attr("pd") = deps->pd;
    deps->Generator = nimbrel::import_attr("numpy.random", "Generator");
    m.attr("Generator") = deps->Generator;
    deps->warnings = py::module_::import("warnings");
    m.attr("warnings") = deps->warnings;
    deps->Version = nimbrel::import_attr("packaging.version", "Version");
    m.attr("Version") = deps->Version;
    const ao::DepsPtr d = deps;

    ao::def_check_random_state(m, d);
    ao::def_pd_factorize(m, d);
    ao::def_np_hstack(m, d);
    ao::def_np_concatenate(m, d);
    ao::def_unique(m, d);
    ao::def_unique_1d_pd(m, d);
    ao::def_unique_2d_hash(m, d);
    ao::def_argisin(m, d);
    ao::def_check_same_length(m, d);
    ao::def_isin_select(m, d);
    ao::def_expand_and_select(m, d);
    ao::def_reindex_after_delete(m, d);
    ao::def_delete_and_shift(m, d);
    ao::def_shift_indexes(m, d);
    ao::def_setdiff1d(m, d);
    ao::def_intersect1d(m, d);
    ao::def_group_by_label(m, d);
    ao::def_normalize_probs(m, d);
    ao::def_to_python_obj(m, d);
    ao::def_filter_missing_and_inf(m, d);
}
