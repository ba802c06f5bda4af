// nimbrel.core.coreset.cluster_coreset: the k-means coreset and its
// sensitivities (lightweight, practical, offline), with the lightweight
// estimation state that scores new rows without the data it was made from.
#include "cluster_coreset.hpp"

namespace nimbrel::cluster_coreset {

py::array dense_float(const Deps& d, py::handle X) {
    py::object a = truthy(d.issparse(X)) ? X.attr("toarray")() : py::reinterpret_borrow<py::object>(X);
    py::array arr = d.np.attr("asarray")(a);
    if (!is_dtype(arr, "float64") && !is_dtype(arr, "float32")) {
        arr = arr.attr("astype")(d.np.attr("float64"));
    }
    const auto item = arr.itemsize();
    for (py::ssize_t i = 0; i < arr.ndim(); ++i) {
        if (arr.strides(i) % item != 0) {
            arr = d.np.attr("ascontiguousarray")(arr);
            break;
        }
    }
    return arr;
}

py::object check_weights(const Deps& d, py::handle w, py::handle X) {
    // A frame has no single dtype; its weights are then float64.
    py::object dtype = py::getattr(X, "dtype", py::none());
    return d.check_sample_weight(w, X, "dtype"_a = dtype);
}

}  // namespace nimbrel::cluster_coreset

PYBIND11_MODULE(cluster_coreset, m) {
    namespace cc = nimbrel::cluster_coreset;
    nimbrel::init_module(m);
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional", "Tuple", "Union"}) {
        m.attr(name) = typing.attr(name);
    }
    auto deps = std::make_shared<cc::Deps>();
    deps->module = m;
    deps->np = py::module_::import("numpy");
    m.attr("np") = deps->np;
    m.attr("Generator") = nimbrel::import_attr("numpy.random", "Generator");
    deps->issparse = nimbrel::import_attr("scipy.sparse", "issparse");
    m.attr("cdist") = nimbrel::import_attr("scipy.spatial.distance", "cdist");
    deps->check_sample_weight = nimbrel::import_attr("sklearn.utils.validation", "_check_sample_weight");
    m.attr("_check_sample_weight") = deps->check_sample_weight;
    py::object common = py::module_::import("nimbrel.core.coreset.common");
    for (const char* name : {"safe_average", "safe_mv", "safe_norm", "is_int"}) {
        m.attr(name) = common.attr(name);
    }
    m.attr("kmeans_plusplus_w") =
        nimbrel::import_attr("nimbrel.core.sklearn_extra.wkmeans_plusplus", "kmeans_plusplus_w");
    m.attr("CoresetBase") = nimbrel::import_attr("nimbrel.core.coreset._base", "CoresetBase");
    deps->slice = nimbrel::import_attr("builtins", "slice");
    const cc::DepsPtr d = deps;

    cc::build_coreset_kmeans(m, d);
    cc::def_lightweight(m, d);
    cc::def_centre_sensitivities(m, d);
    cc::def_seeding(m, d);
}
