// The k-means service: its training hook seeds the model with weighted
// k-means++ centres computed on the coreset rows (service_common).
#include "algs.hpp"

namespace nimbrel::algs {

// Registers the k-means service. Beyond its class attributes, its only behaviour is the training
// hook, which hands the call to service_common::fit_kmeans together with the module's imports.
void build_kmeans(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetServiceKMeans", py::make_tuple(m.attr("CoresetService")));
    const std::string doc = std::string(
        "Subclass of CoresetService for KMeans\n\n"
        "A CoresetKMeans coreset; fit trains KMeans (n_clusters as a fit keyword) with\n"
        "the coreset weights, from centres seeded by weighted k-means++ on the coreset\n"
        "(scikit-learn's own seeding ignores the weights).") + kFlatUsage;
    // The attributes tie the service to CoresetKMeans, KMeans and CoresetParamsKMeans.
    // `_is_supervised` is false, so no target is expected.
    b.doc(doc.c_str())
        .attr("coreset_cls", m.attr("CoresetKMeans"))
        .attr("model_cls", m.attr("KMeans"))
        .attr("coreset_params_cls", m.attr("CoresetParamsKMeans"))
        .attr("_is_supervised", py::bool_(false))
        .method(fit_internal_signature(true),
                [d](const Args& a) { return service_common::fit_kmeans(*d, a); },
                "Train `model` (or a new `model_cls` with `n_clusters` and one initialisation)\n"
                "on the coreset rows, its centres seeded by weighted k-means++ on them; returns\n"
                "the model.  Without `n_clusters`, the given model's or the model class's\n"
                "default count is seeded.");
    // Must run after CoresetService and the coreset and parameter classes are bound on the module.
    b.build();
}

}  // namespace nimbrel::algs
