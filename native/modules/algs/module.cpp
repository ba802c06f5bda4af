// nimbrel.services.coreset.algs: the single-coreset services.  Each class
// binds a coreset class, its parameter record and a model class to the flat
// service base, which builds one coreset over all the data; the
// classification services hand out weights without the class weights, the
// decision-tree service picks its model among the installed boosting
// libraries, and the k-means service seeds its model on the coreset.
#include "algs.hpp"

namespace nimbrel::algs {

py::object call(py::handle callee, py::tuple args, py::dict kwargs) {
    PyObject* result = PyObject_Call(callee.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

Signature fit_internal_signature(bool with_n_clusters) {
    Signature sig("_fit_internal");
    sig.arg("self")
        .arg("X")
        .arg("y")
        .arg("weights")
        .arg("model", py::none())
        .arg("params", py::none())
        .arg("preprocessing_info", py::none(), "dict")
        .arg("sparse_threshold", py::none(), "float");
    if (with_n_clusters) {
        sig.arg("n_clusters", py::none()).arg("model_fit_params", py::none());
    } else {
        sig.arg("model_fit_params", py::none(), "dict");
    }
    return sig.varkw("model_params");
}

namespace {

// A service that only binds its algorithm: the class attributes, in order.
struct Binding {
    const char* name;
    const char* doc;  // nullptr: none
    std::vector<std::pair<const char*, py::object>> attrs;
};

void build_binding(py::module_& m, const Binding& b) {
    ClassBuilder cls(m, b.name, py::make_tuple(m.attr("CoresetService")));
    if (b.doc != nullptr) cls.doc(b.doc);
    for (const auto& [name, value] : b.attrs) cls.attr(name, value);
    cls.build();
}

void start(py::module_& m) {
    ModuleStart start(m);
    start.import("os")
        .import("numpy", "np")
        .from("typing", {"Iterable", "Tuple", "Union"})
        .from("sklearn.ensemble", {"GradientBoostingClassifier"})
        .from("sklearn.linear_model", {"LogisticRegression", "LinearRegression"})
        .from("sklearn.cluster", {"KMeans"})
        .from("nimbrel.services._service_foundation", {"DataManagerT"})
        .from("nimbrel.core.coreset",
              {"CoresetLG", "CoresetDTC", "CoresetSVD", "CoresetPCA", "CoresetKMeans", "CoresetReg"})
        .from("nimbrel.core.sklearn_extra", {"WPCA", "WSVD", "kmeans_plusplus_w"})
        .from("nimbrel.services.coreset._base", {"CoresetService"})
        .from("nimbrel.services.common",
              {"CoresetParamsSVD", "CoresetParamsPCA", "CoresetParamsKMeans", "CoresetParamsLR",
               "CoresetParamsLG", "CoresetParamsDTC", "CoresetParams"})
        .from("nimbrel.data", {"DataParams"})
        .from("nimbrel.utils", {"telemetry"});
    // The probes are looked up on the module object at every construction.
    py::module_::import("nimbrel.services.helpers");
    start.from("nimbrel.services", {"helpers"})
        .keep("inspect", py::module_::import("inspect"))
        .keep("encode_labels", import_attr("nimbrel.core.coreset._base", "_encode_labels"))
        .keep("module", m);
    const ImportsPtr d = start.imports();

    build_binding(m, {"CoresetServiceSVD",
                      nullptr,
                      {{"coreset_cls", m.attr("CoresetSVD")},
                       {"coreset_params_cls", m.attr("CoresetParamsSVD")},
                       {"model_cls", m.attr("WSVD")},
                       {"_is_supervised", py::bool_(false)}}});
    build_classification(m, d);
    build_binding(m, {"CoresetServicePCA",
                      "Subclass of CoresetService for PCA",
                      {{"coreset_cls", m.attr("CoresetPCA")},
                       {"model_cls", m.attr("WPCA")},
                       {"coreset_params_cls", m.attr("CoresetParamsPCA")},
                       {"_is_supervised", py::bool_(false)}}});
    build_kmeans(m, d);
    build_binding(m, {"CoresetServiceLR",
                      "Subclass of CoresetService for linear regression",
                      {{"coreset_cls", m.attr("CoresetReg")},
                       {"model_cls", m.attr("LinearRegression")},
                       {"coreset_params_cls", m.attr("CoresetParamsLR")},
                       {"_is_supervised", py::bool_(true)}}});
    start.done();
}

}  // namespace

}  // namespace nimbrel::algs

PYBIND11_MODULE(algs, m) { nimbrel::algs::start(m); }
