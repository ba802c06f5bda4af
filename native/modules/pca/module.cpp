// nimbrel.services.coreset_tree.pca: the PCA tree service.  It binds the PCA
// coreset, its parameter record and the weighted PCA estimator to the
// unsupervised tree service.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::tree_pca {
namespace {

void start(py::module_& m) {
    ModuleStart start(m);
    service_common::import_tree_init_names(start)
        .from("nimbrel.services.coreset_tree._mixin", {"CoresetTreeServiceUnsupervisedMixin"})
        .from("nimbrel.services.common", {"CoresetParams", "CoresetParamsPCA", "DataTuningParams"})
        .from("nimbrel.core.coreset", {"CoresetPCA"})
        .from("nimbrel.core.sklearn_extra", {"WPCA"});
    // The base's parameters, as the base takes them.
    const service_common::TreeInit init{};
    service_common::build_tree_binding(
        m, "CoresetTreeServicePCA",
        py::make_tuple(m.attr("CoresetTreeServiceUnsupervisedMixin"),
                       m.attr("CoresetTreeService")),
        service_common::tree_doc(
            "Subclass of CoresetTreeService for PCA.\n"
            "Creates a coreset tree and works with it: optimized_for is required.\n\n"
            "The coreset's samples carry weights, which scikit-learn's PCA does not take:\n"
            "fitting through the service, which passes the weights to WPCA, is recommended.\n"
            "The fitted model has no predict: use its transform.",
            init, "WPCA, the weighted PCA (n_components as a fit keyword)"),
        {{"_coreset_cls", m.attr("CoresetPCA")},
         {"_coreset_params_cls", m.attr("CoresetParamsPCA")},
         {"model_cls", m.attr("WPCA")},
         {"_data_tuning_params_cls", m.attr("DataTuningParams")}},
        &init, m.attr("telemetry"));
    start.done();
}

}  // namespace
}  // namespace nimbrel::tree_pca

PYBIND11_MODULE(pca, m) { nimbrel::tree_pca::start(m); }
