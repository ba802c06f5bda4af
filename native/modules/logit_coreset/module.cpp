// nimbrel.core.coreset.logit_coreset: coresets for classification.  CoresetLG
// scores rows per class (unified leverage bounds, QDA, lightweight) and keeps
// an estimation state that scores new rows and unites with the states of other
// coresets; sensitivity_logit scores binary data through a CountSketch, and
// CoresetLGBinary scores two-class data with it or the regression sensitivities.
#include "logit_coreset.hpp"

namespace nimbrel::logit_coreset {

// Rejects a column vector of shape (n, 1) as well as a length mismatch, so labels are never
// flattened or broadcast; an empty y passes only when X has no rows.
py::object labels_of(const Imports& d, py::handle y, py::ssize_t n) {
    py::object labels = d["np"].attr("asarray")(y);
    // np.asarray always yields an ndarray, so viewing it as py::array needs neither a copy nor a
    // type check before reading ndim and shape.
    const py::array arr = py::reinterpret_borrow<py::array>(labels);
    if (arr.ndim() != 1 || arr.shape(0) != n) {
        raise(PyExc_ValueError, format("y must hold one label per row of X ({}), found shape {}",
                                       n, labels.attr("shape")));
    }
    return labels;
}

// These lists back the _possible_* class attributes, which the initialisers and the sensitivity
// methods test with `contains`.
py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(item);
    return out;
}

Vector<double> row_weights(py::handle w, py::handle rows) {
    // The float64 dtype fixes the element type that the bound kernels read through plain pointers.
    return weights_arg(w, rows, py::kwargs(py::dict("dtype"_a = py::dtype::of<double>())));
}

namespace {

void start(py::module_& m) {
    ModuleStart start(m);
    // Everything is imported before any class is built, because both coreset classes take
    // m.attr("CoresetBase") as their base at build time.
    start.from("typing", {"Any", "Dict", "List", "Optional", "Tuple", "Union"})
        .import("numpy", "np")
        .from("numpy.random", {"Generator"})
        .from("scipy.sparse", {"issparse", "csr_matrix"})
        .from("sklearn.preprocessing", {"LabelBinarizer"})
        .from("sklearn.utils.extmath", {"svd_flip"})
        .from("nimbrel.core.array_ops", {"np_hstack", "_to_python_obj"})
        .from("nimbrel.core.coreset.common", {"orth", "orth_sq_norms", "safe_mv", "w_dot_X"})
        .from("nimbrel.core.coreset._tall", {"Rows", "above_rounding"})
        .from("nimbrel.core.coreset._base", {"CoresetBase"})
        .from("nimbrel.core.coreset.cluster_coreset",
              {"sensitivity_lightweight", "estimate_lightweight"})
        .from("nimbrel.core.coreset.regression_coreset", {"sensitivity_dm", "sensitivity_lrsvd"})
        .from("nimbrel.core.coreset.coreset_qda", {"sensitivity_qda"})
        .from("nimbrel.utils", {"user_warning"})
        .keep("working_weights", import_attr("nimbrel.core.coreset.common", "working_weights"))
        .keep("with_ones_column", import_attr("nimbrel.core.coreset.common", "with_ones_column"))
        .keep("rows_leverage", import_attr("nimbrel.core.coreset._indicators", "rows_leverage"))
        .keep("indicator_state",
              import_attr("nimbrel.core.coreset._indicator_state", "indicator_state"))
        .keep("united_indicator_state",
              import_attr("nimbrel.core.coreset._indicator_state", "united_indicator_state"))
        .keep("state_leverage",
              import_attr("nimbrel.core.coreset._indicator_state", "state_leverage"))
        .keep("is_indicator_state",
              import_attr("nimbrel.core.coreset._indicator_state", "is_indicator_state"))
        .keep("module", m);
    const ImportsPtr d = start.imports();

    // CoresetLG names sensitivity_unified and sensitivity_lg_lightweight before they are defined
    // below; this works because it looks them up on the module only when a sensitivity is
    // computed.
    build_coreset_lg(m, d);
    def_unified(m, d);
    def_union_estimate(m, d);
    def_logit(m, d);
    build_coreset_lg_binary(m, d);
    start.done();
}

}  // namespace

}  // namespace nimbrel::logit_coreset

// The module name must match the built extension's file name for Python to find its init function.
PYBIND11_MODULE(logit_coreset, m) { nimbrel::logit_coreset::start(m); }
