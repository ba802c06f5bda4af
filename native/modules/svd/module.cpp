// nimbrel.services.coreset_tree.svd: the SVD tree service.  It binds the SVD
// coreset, its parameter record and the weighted SVD estimator to the
// unsupervised tree service; it has no constructor of its own, so the base's
// keywords and defaults apply.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::tree_svd {
namespace {

void start(py::module_& m) {
    ModuleStart start(m);
    start.from("nimbrel.services.coreset_tree._base", {"CoresetTreeService"})
        .from("nimbrel.services.coreset_tree._mixin", {"CoresetTreeServiceUnsupervisedMixin"})
        .from("nimbrel.services.common", {"CoresetParamsSVD", "DataTuningParams"})
        .from("nimbrel.core.coreset", {"CoresetSVD"})
        .from("nimbrel.core.sklearn_extra", {"WSVD"});
    // Documented with the keywords the base takes.
    service_common::TreeInit keywords;
    keywords.optimized_for_required = false;
    service_common::build_tree_binding(
        m, "CoresetTreeServiceSVD",
        py::make_tuple(m.attr("CoresetTreeServiceUnsupervisedMixin"),
                       m.attr("CoresetTreeService")),
        service_common::tree_doc(
            "Subclass of CoresetTreeService for SVD.\n"
            "Creates a coreset tree and works with it.\n\n"
            "The coreset's samples carry weights, which scikit-learn's TruncatedSVD does not\n"
            "take: fitting through the service, which passes the weights to WSVD, is\n"
            "recommended.\n"
            "predict projects rows onto the fitted subspace.",
            keywords, "WSVD, the weighted SVD (its number of components k as a fit keyword)",
            true),
        {{"_coreset_cls", m.attr("CoresetSVD")},
         {"_coreset_params_cls", m.attr("CoresetParamsSVD")},
         {"model_cls", m.attr("WSVD")},
         {"_data_tuning_params_cls", m.attr("DataTuningParams")}},
        nullptr, py::none());
    start.done();
}

}  // namespace
}  // namespace nimbrel::tree_svd

PYBIND11_MODULE(svd, m) { nimbrel::tree_svd::start(m); }
