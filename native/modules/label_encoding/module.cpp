// nimbrel.core.sklearn_extra.label_encoding: a multi-hot encoder for
// array-valued columns, whose classes per column are the labels that carry the
// most sample weight.
#include "label_encoding.hpp"

namespace nimbrel::label_encoding {

namespace {

void start(py::module_& m) {
    ModuleStart start(m);
    start.from("typing", {"Optional"})
        .import("numpy", "np")
        .import("warnings")
        .from("scipy.sparse", {"csr_matrix"})
        .from("sklearn.preprocessing", {"MultiLabelBinarizer"})
        .from("sklearn.utils.validation", {"check_is_fitted"})
        .from_as("nimbrel.core.array_ops", "unique", "unique_extra")
        .from("nimbrel.core.array_ops", {"check_same_length"})
        .from("nimbrel.core.sklearn_extra.sklearn_1_5_1_mask.base",
              {"TransformerMixin", "BaseEstimator"})
        .keep("builtins", import("builtins"))
        .keep("operator", import("operator"));
    build_encoder(m, start.imports());
    start.done();
}

}  // namespace

}  // namespace nimbrel::label_encoding

PYBIND11_MODULE(label_encoding, m) { nimbrel::label_encoding::start(m); }
