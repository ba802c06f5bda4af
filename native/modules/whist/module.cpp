// nimbrel.core.sklearn_extra.whist: how much of a dataset falls in each
// cluster, estimated from a clustering coreset's weighted sample, and the
// projection of rows onto their k-means centres. The counting is numpy's
// bincount; the clustering is the caller's. Also the per-centre step of
// weighted k-means++ seeding.
#include "nimbrel/toolkit.hpp"

namespace nimbrel::whist {

// The per-centre step of weighted k-means++ seeding (seeding.cpp).
void def_seeding(py::module_& m, const ImportsPtr& d);

namespace {

// Fits a new coreset built from `algorithm(**kwargs)` on the whole array, but predicts clusters
// only for the sampled rows `data[idxs]`. bincount then adds each sampled row's weight into the
// slot of its predicted cluster. For example, predictions [0, 2, 0] with weights [1.5, 2, 0.5]
// give [2.0, 0.0, 2.0]. A cluster number above every prediction gets no slot, so the result's
// length is the largest prediction plus one.
py::object weighted_histogram(const Imports& d, py::handle X, py::handle algorithm,
                              const py::dict& kwargs) {
    const py::object np = d["np"];
    const py::object data = np.attr("array")(X);
    // Each call constructs its own coreset, so no fitted state carries over between calls or
    // between columns.
    const py::object cmodel = algorithm(**kwargs);
    cmodel.attr("fit")(data);
    const py::object idxs = cmodel.attr("idxs");
    const py::object weights = cmodel.attr("weights");
    const py::object preds = cmodel.attr("predict")(data[idxs]);
    // bincount takes the weights positionally, and predictions must be non-negative integers or
    // numpy raises.
    return np.attr("bincount")(preds, weights);
}

void def_functions(py::module_& m, const ImportsPtr& d) {
    def(m, Signature("weighted_histogram").arg("X").arg("algorithm").varkw("kwargs"),
        [d](const Args& a) -> py::object {
            return weighted_histogram(*d, a["X"], a["algorithm"], a["kwargs"]);
        },
        "Summed coreset weight per cluster number.\n\n"
        "`algorithm(**kwargs)` must give a clustering coreset: `fit(X)`, then `idxs` (the\n"
        "sampled rows), `weights` (one per sampled row, or None for plain counts) and\n"
        "`predict(rows)` (non-negative cluster numbers). Entry j of the result sums the\n"
        "weights of the sampled rows predicted as cluster j, up to the largest predicted\n"
        "number.");
    // Each column gets its own coreset and clustering, so the histograms of different columns need
    // not use the same cluster numbering.
    def(m, Signature("per_feature_weighted_histograms").arg("X").arg("algorithm").varkw("kwargs"),
        [d](const Args& a) -> py::object {
            const py::object np = (*d)["np"];
            const py::object data = np.attr("array")(a["X"]);
            const py::dict kwargs = a["kwargs"];
            py::list hs;
            // Iterating the transpose yields one 1-D column per feature, and indexing with newaxis
            // turns it into an (n, 1) matrix that a clustering can fit.
            for (py::handle feature : data.attr("T")) {
                // A new clustering is built and fitted for every column alone.
                const py::object column =
                    feature[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                           np.attr("newaxis"))];
                hs.append(weighted_histogram(*d, column, a["algorithm"], kwargs));
            }
            // The histograms are stacked in column order, one row per feature.
            return np.attr("array")(hs);
        },
        "`weighted_histogram` of every feature column on its own, one row per column.");
    // Each row's cluster index comes from `predict`. The output starts as zeros with the shape and
    // dtype of `P`, so each centre is written in `P`'s dtype.
    def(m, Signature("proj").arg("P").arg("kmeans"),
        [d](const Args& a) -> py::object {
            const py::object np = (*d)["np"];
            const py::object kmeans = a["kmeans"];
            const py::object ind = kmeans.attr("predict")(a["P"]);
            const py::object P_tag = np.attr("zeros_like")(a["P"]);
            const py::object centres = kmeans.attr("cluster_centers_");
            const py::object n_clusters = kmeans.attr("n_clusters");
            // Loops over the cluster numbers rather than rows; a cluster with no predicted rows
            // selects nothing, and its assignment changes nothing.
            for (py::handle i : (*d)["range"](n_clusters)) {
                // The `eq` import gives numpy's elementwise comparison, and `where` turns it into
                // the row indices of cluster `i`.
                const py::object rows = np.attr("where")((*d)["eq"](ind, i));
                P_tag[rows] = centres[i];
            }
            return P_tag;
        },
        "Every row of `P` replaced by the centre of its cluster under the fitted `kmeans`\n"
        "(`predict`, `n_clusters`, `cluster_centers_`); same shape and dtype as `P`.");
}

void start(py::module_& m) {
    ModuleStart start(m);
    // `issparse` is kept for the seeding step's densifying of sparse input, which reads it from
    // these shared imports.
    start.import("numpy", "np")
        .keep("eq", import_attr("operator", "eq"))
        .keep("range", import_attr("builtins", "range"))
        .keep("issparse", import_attr("scipy.sparse", "issparse"));
    def_functions(m, start.imports());
    // The seeding step is registered on the same module and shares the imports table with the
    // functions above.
    def_seeding(m, start.imports());
    start.done();
}

}  // namespace

}  // namespace nimbrel::whist

PYBIND11_MODULE(whist, m) { nimbrel::whist::start(m); }
