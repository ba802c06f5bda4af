// nimbrel.services.coreset.algs: the single-coreset services.  Each class
// binds a coreset class, its parameter record and a model class to the flat
// service base, which builds one coreset over all the data; the
// classification services hand out weights without the class weights, the
// decision-tree service picks its model among the installed boosting
// libraries, and the k-means service seeds its model on the coreset.
#include "algs.hpp"

namespace nimbrel::algs {

namespace {

// A service that only binds its algorithm: the class attributes, in order.
struct Binding {
    const char* name;
    std::string doc;  // the class's own text; kFlatUsage follows it
    std::vector<std::pair<const char*, py::object>> attrs;
};

void build_binding(py::module_& m, const Binding& b) {
    ClassBuilder cls(m, b.name, py::make_tuple(m.attr("CoresetService")));
    const std::string doc = b.doc + kFlatUsage;
    cls.doc(doc.c_str());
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
        .from("nimbrel.common", {"fit_thread_limits"})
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
                      "Single-coreset service for SVD: a CoresetSVD coreset; fit trains WSVD\n"
                      "(its number of components k as a fit keyword) with the coreset weights;\n"
                      "predict projects rows onto the fitted subspace.",
                      {{"coreset_cls", m.attr("CoresetSVD")},
                       {"coreset_params_cls", m.attr("CoresetParamsSVD")},
                       {"model_cls", m.attr("WSVD")},
                       {"_is_supervised", py::bool_(false)}}});
    build_classification(m, d);
    build_binding(m, {"CoresetServicePCA",
                      "Subclass of CoresetService for PCA\n\n"
                      "A CoresetPCA coreset; fit trains WPCA (n_components as a fit keyword)\n"
                      "with the coreset weights, which scikit-learn's PCA does not take. The\n"
                      "model has no predict: use its transform.",
                      {{"coreset_cls", m.attr("CoresetPCA")},
                       {"model_cls", m.attr("WPCA")},
                       {"coreset_params_cls", m.attr("CoresetParamsPCA")},
                       {"_is_supervised", py::bool_(false)}}});
    build_kmeans(m, d);
    build_binding(m, {"CoresetServiceLR",
                      "Subclass of CoresetService for linear regression\n\n"
                      "A CoresetReg coreset of rows with numeric targets; fit trains\n"
                      "LinearRegression with the coreset weights.",
                      {{"coreset_cls", m.attr("CoresetReg")},
                       {"model_cls", m.attr("LinearRegression")},
                       {"coreset_params_cls", m.attr("CoresetParamsLR")},
                       {"_is_supervised", py::bool_(true)}}});
    start.done();
}

}  // namespace

}  // namespace nimbrel::algs

PYBIND11_MODULE(algs, m) { nimbrel::algs::start(m); }
