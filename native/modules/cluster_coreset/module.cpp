// nimbrel.core.coreset.cluster_coreset: the k-means coreset and its
// sensitivities (lightweight, practical, offline), with the lightweight
// estimation state that scores new rows without the data it was made from.
#include "cluster_coreset.hpp"

namespace nimbrel::cluster_coreset {

FloatMatrix dense_float(const Imports& d, py::handle X, const char* name) {
    if (truthy(d["issparse"](X))) return float_matrix_arg(X.attr("toarray")(), name);
    return float_matrix_arg(X, name);
}

py::object check_weights(py::handle w, py::handle X, py::dict options) {
    // A frame has no single dtype: its weights are float64.
    options["dtype"] = py::getattr(X, "dtype", py::dtype::of<double>());
    return check_sample_weight(w, X, py::kwargs(std::move(options)));
}

namespace {

void start(py::module_& m) {
    ModuleStart start(m);
    start.from("typing", {"Any", "Dict", "List", "Optional", "Tuple", "Union"})
        .import("numpy", "np")
        .from("numpy.random", {"Generator"})
        .from("scipy.spatial.distance", {"cdist"})
        .from("nimbrel.core.coreset.common", {"safe_average", "safe_mv", "safe_norm", "is_int"})
        .from("nimbrel.core.sklearn_extra.wkmeans_plusplus", {"kmeans_plusplus_w"})
        .from("nimbrel.core.coreset._base", {"CoresetBase"})
        .keep("issparse", import_attr("scipy.sparse", "issparse"))
        .keep("module", m)
        .keep("slice", import_attr("builtins", "slice"))
        .keep("signature", import_attr("inspect", "signature"));
    const ImportsPtr d = start.imports();

    build_coreset_kmeans(m, d);
    def_lightweight(m, d);
    def_centre_sensitivities(m, d);
    // The seeding step is compiled with the seeding loop's other kernels; it
    // stays reachable here, where it was defined before.
    m.attr("_seeding_step") = import_attr("nimbrel.core.sklearn_extra.whist", "_seeding_step");
    start.done();
}

}  // namespace

}  // namespace nimbrel::cluster_coreset

PYBIND11_MODULE(cluster_coreset, m) { nimbrel::cluster_coreset::start(m); }
