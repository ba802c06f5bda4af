// ClusterClassLabelingHeuristic: integer class labels for the rows of X by
// weighted k-means, fitted on a small k-means coreset of X and predicted on all
// of X.  Every draw (the coreset's sampling, each seeding and fit, each scoring
// sample) goes through one bit generator, seen as a Generator by the coreset
// and as a RandomState by scikit-learn, so a seeded labelling reproduces.
#include "cluster_labelling.hpp"

namespace nimbrel::dtree_coreset {

// File-local names in a namespace of their own: the module compiles as one unit.
void check_coreset_prepared(py::handle self) {
    if (self.attr("_X_coreset").is_none() || self.attr("_w_coreset").is_none()) {
        raise(PyExc_ValueError, "k-Means coreset not prepared.");
    }
}

namespace labeling_parts {

// Ten thousand unlucky samples in a row are practically impossible once the
// whole input is known to hold two clusters (see score_clustering_model).
const long kScoringAttempts = 10000;

// Rows of X at the integer positions `idx`, also for a pandas object (whose []
// looks up labels).
py::object take_rows(py::handle X, py::handle idx) {
    if (py::hasattr(X, "iloc")) return X.attr("iloc")[idx];
    return py::reinterpret_borrow<py::object>(X)[idx];
}

std::size_t count_distinct(const Imports& d, py::handle labels) {
    return py::len(d["fast_1dim_unique"](labels));
}

py::object init_heuristic(const Imports& d, const Args& a) {
    py::object self = a["self"];
    self.attr("_X") = a["X"];
    self.attr("_w") = a["w"];
    self.attr("_cluster_scorer") = a["cluster_scorer"];
    self.attr("_coreset_size") = a["coreset_size"];
    self.attr("_X_coreset") = py::none();
    self.attr("_w_coreset") = py::none();
    self.attr("_optimal_k") = py::none();
    self.attr("_cluster_labels") = py::none();
    py::object random_state = d["sklearn_check_random_state"](a["random_state"]);
    self.attr("_random_state") = random_state;
    self.attr("_rng") = d["legacy_random_state_to_rng"](random_state);
    return py::none();
}

py::object prepare_km_coreset(const Imports& d, const Args& a) {
    py::object self = a["self"];
    if (!self.attr("_X_coreset").is_none() || !self.attr("_w_coreset").is_none()) {
        raise(PyExc_ValueError, "k-Means coreset already prepared.");
    }
    py::object coreset =
        d["CoresetKMeans"]("algorithm"_a = "lightweight", "random_state"_a = self.attr("_rng"));
    py::object X = self.attr("_X");
    py::tuple built = coreset.attr("build")("X"_a = X, "w"_a = self.attr("_w"),
                                            "coreset_size"_a = self.attr("_coreset_size"));
    if (built.size() != 2) raise(PyExc_ValueError, "the k-means coreset build must give (indices, weights)");
    py::object rows = take_rows(X, built[0]);
    self.attr("_X_coreset") = rows;
    self.attr("_w_coreset") = built[1];
    return py::none();
}

py::object fit_kmeans(const Imports& d, const Args& a) {
    py::object X = a["X"], w = a["sample_weight"], k = a["n_clusters"];
    py::object random_state = a["random_state"];
    // The weights count in the seeding as in the iterations; one run from that
    // seeding, no restarts.
    py::tuple seeded = d["kmeans_plusplus_w"]("X"_a = X, "n_clusters"_a = k, "w"_a = w,
                                              "random_state"_a = random_state);
    py::object model = d["KMeans"]("n_clusters"_a = k, "n_init"_a = 1, "random_state"_a = random_state);
    model.attr("set_params")("init"_a = seeded[0]);
    model.attr("fit")(X, "sample_weight"_a = w);
    return model;
}

py::object score_clustering_model(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object model = a["model"];
    const bool verbose = a.truthy("verbose");
    py::object X = self.attr("_X");
    py::object scorer = self.attr("_cluster_scorer");
    py::object random_state = self.attr("_random_state");
    const py::int_ n(py::len(X));
    py::object size = scorer.attr("scoring_sample_size")(n);
    // The indexes need two distinct labels.  A sample of every row, or a model
    // that puts every row into one cluster, can never give them: redraws would
    // only repeat the outcome, so that is told at once.
    const bool sample_is_all_rows = compare(size, n, Py_GE);
    bool one_cluster = sample_is_all_rows;
    bool all_rows_checked = sample_is_all_rows;
    for (long remaining = kScoringAttempts; remaining > 0; --remaining) {
        py::object idx = random_state.attr("choice")(n, size, "replace"_a = false);
        py::object sample = take_rows(X, idx);
        py::object labels = model.attr("predict")(sample);
        const std::size_t num_labels = count_distinct(d, labels);
        if (num_labels >= 2) {
            return scorer.attr("score")("X_sample"_a = sample, "cluster_labels"_a = labels);
        }
        if (verbose) {
            d["print"]("WARNING: num_labels=" + std::to_string(num_labels) +
                       ", retrying to find new sample");
        }
        if (!all_rows_checked) {
            all_rows_checked = true;
            one_cluster = count_distinct(d, model.attr("predict")(X)) < 2;
        }
        if (one_cluster) {
            raise(PyExc_ValueError,
                  "Clustering model scoring needs at least two clusters among the rows, but the "
                  "model assigns every row to one cluster");
        }
    }
    raise(PyExc_ValueError,
          "Exhausted maximum number of attempts for clustering model scoring sample generation");
}

// The coreset holds a few hundred rows: OpenMP and BLAS threads cost more to
// wake for each of the many small Lloyd steps than the work they share (on a
// busy machine, many times the fit itself).  On one thread the centres'
// partial sums are also added in one fixed order, so a seeded fit gives the
// same bits on any machine.  The BLAS count is the process's: it is set
// through the one place that sets it, so that leaving here does not lift
// another thread's one-thread limit mid-product.
py::object fit_on_coreset(const Imports& d, py::handle self, py::handle n_clusters) {
    return within(d["one_thread_limits"](), [&]() -> py::object {
        return self.attr("_properly_weighted_fit_kmeans")(
            "X"_a = self.attr("_X_coreset"), "sample_weight"_a = self.attr("_w_coreset"),
            "n_clusters"_a = n_clusters, "random_state"_a = self.attr("_random_state"));
    });
}

py::object score_k_candidate(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object model = fit_on_coreset(d, self, a["k_cand"]);
    return self.attr("_score_clustering_model")(model, "verbose"_a = a["verbose"]);
}

py::object k_cluster_labels_generation(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object model = fit_on_coreset(d, self, a["n_clusters"]);
    py::object X = self.attr("_X");
    py::object labels = model.attr("predict")(X);
    self.attr("_cluster_labels") = labels;
    if (a.truthy("verbose")) {
        py::tuple stats = d["np"].attr("unique")(labels, "return_counts"_a = true);
        py::object counts = stats[1];
        py::object percent = counts / py::int_(py::len(X)) * py::int_(100);
        d["print"](format("---Cluster stats: clusters={!r} cluster_counts={!r} %={}", stats[0],
                          counts, percent));
    }
    return py::none();
}

py::object produce_k_cluster_labels(const Args& a) {
    py::object self = a["self"];
    check_coreset_prepared(self);
    return self.attr("_k_cluster_labels_generation")("n_clusters"_a = a["k"],
                                                      "verbose"_a = a["verbose"]);
}

}  // namespace labeling_parts

void def_labeling_heuristic(ModuleStart& start) {
    py::module_& m = start.module();
    start.from("sklearn.cluster", {"KMeans"})
        .from("nimbrel.common", {"one_thread_limits"})
        .from("nimbrel.core.sklearn_extra.wkmeans_plusplus", {"kmeans_plusplus_w"})
        .from("nimbrel.core.coreset.cluster_coreset", {"CoresetKMeans"})
        .keep("sklearn_check_random_state", import_attr("sklearn.utils", "check_random_state"))
        .keep("legacy_random_state_to_rng", m.attr("legacy_random_state_to_rng"))
        .keep("fast_1dim_unique", m.attr("fast_1dim_unique"));
    const ImportsPtr d = start.imports();
    const py::object no = py::bool_(false);

    ClassBuilder b(m, "ClusterClassLabelingHeuristic");
    b.doc("Integer class labels for the rows of `X` by weighted k-means.\n\n"
          "`prepare_km_coreset` draws a lightweight k-means coreset of `coreset_size` rows;\n"
          "every k-means model is seeded and fitted on that coreset only. The number of\n"
          "clusters is given to `produce_k_cluster_labels`, or found first by\n"
          "`approximate_optimal_k`, which scores models with `cluster_scorer` on random\n"
          "samples of `X`. All draws come from `random_state` (an int seed, a RandomState,\n"
          "or None for numpy's global state), in call order.")
        .method(Signature("__init__")
                    .arg("self")
                    .arg("X")
                    .arg("w")
                    .arg("cluster_scorer", "ClusterScorer")
                    .arg("coreset_size", "int")
                    .arg("random_state", py::none(), "Union[int, RandomState]"),
                [d](const Args& a) { return labeling_parts::init_heuristic(*d, a); })
        .method(Signature("prepare_km_coreset").arg("self").arg("verbose", no),
                [d](const Args& a) { return labeling_parts::prepare_km_coreset(*d, a); },
                "Draw the k-means coreset (once): sets `_X_coreset` and `_w_coreset`.")
        .method(Signature("produce_k_cluster_labels").arg("self").arg("k").arg("verbose", no),
                [](const Args& a) { return labeling_parts::produce_k_cluster_labels(a); },
                "Fit k-means with `k` clusters on the coreset and label every row of `X`.")
        .property("optimal_k",
                  [](const Args& a) -> py::object {
                      py::object k = a["self"].attr("_optimal_k");
                      if (k.is_none()) raise(PyExc_ValueError, "Optimal k not approximated.");
                      return k;
                  })
        .property("cluster_labels",
                  [](const Args& a) -> py::object {
                      py::object labels = a["self"].attr("_cluster_labels");
                      if (labels.is_none()) raise(PyExc_ValueError, "Cluster labels not predicted.");
                      return labels;
                  })
        .staticmethod(Signature("_properly_weighted_fit_kmeans")
                          .arg("X")
                          .arg("sample_weight")
                          .arg("n_clusters")
                          .arg("random_state", py::none()),
                      [d](const Args& a) { return labeling_parts::fit_kmeans(*d, a); },
                      "k-means on `X` weighted by `sample_weight`: one run from a weighted\n"
                      "k-means++ seeding, both drawn from `random_state`.")
        .method(Signature("_score_clustering_model").arg("self").arg("model").arg("verbose", no)
                    .returns("float"),
                [d](const Args& a) { return labeling_parts::score_clustering_model(*d, a); },
                "The score of `model` on a random sample of `X` that holds two clusters or more.")
        .method(Signature("_score_k_candidate").arg("self").arg("k_cand").arg("verbose", no)
                    .returns("float"),
                [d](const Args& a) { return labeling_parts::score_k_candidate(*d, a); },
                "The score of a fresh k-means model with `k_cand` clusters.")
        .method(Signature("_k_cluster_labels_generation")
                    .arg("self")
                    .arg("n_clusters")
                    .arg("verbose", no),
                [d](const Args& a) { return labeling_parts::k_cluster_labels_generation(*d, a); });
    add_optimal_k_search(b, d);
    b.build();
}

}  // namespace nimbrel::dtree_coreset
