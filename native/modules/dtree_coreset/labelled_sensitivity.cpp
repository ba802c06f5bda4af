// Sensitivity flavours of the regression-tree coreset that turn the target into
// classes (by clustering its values, or by cutting its density at the minima)
// and take the classification-tree coreset's sensitivities for those classes.
// Each returns (sensitivities, labels): the coreset then samples per label.
#include "cluster_labelling.hpp"

namespace nimbrel::dtree_coreset {

// File-local names in a namespace of their own: the module compiles as one unit.
namespace labelled_parts {

const char* const kTupleResult = "Tuple[np.ndarray, Optional[np.ndarray]]";
const char* const kRandomState = "Union[int, Generator]";

// The weights relative to the largest (None stays None).  Labels and scores
// depend on the weights only through their ratios, and the tree coreset may
// work in float32, where weights below about 1e-45 would vanish.
py::object relative_weights(const Imports& d, const Args& a) {
    if (a.is_none("weights")) return py::none();
    return check_sample_weight(a["weights"], a["X"],
                               py::kwargs(py::dict("dtype"_a = d["np"].attr("float64"),
                                                   "name"_a = "weights", "relative"_a = true)));
}

py::object tree_sensitivities(py::object coreset, const Args& a, py::handle labels,
                              py::handle weights) {
    py::object sens =
        coreset.attr("sensitivity")("X"_a = a["X"], "y"_a = labels, "w"_a = weights);
    return py::make_tuple(sens, labels);
}

py::object cluster_labelled(const Imports& d, const Args& a) {
    py::object X = a["X"];
    const auto shape = unpack_shape2(X);
    const py::object weights = relative_weights(d, a);
    py::object sizes = d["default_coreset_size"]("n_classes"_a = 2, "n_features"_a = shape.second,
                                                 "n_instances"_a = shape.first);
    py::object km_coreset_size = sizes.attr("get")("coreset_size");
    // A seed becomes the Generator both the labelling and the tree coreset draw
    // from, so the labelling's draws advance the stream the coreset goes on with.
    py::object rng = check_random_state(a["random_state"], py::kwargs());
    py::object legacy = d["rng_to_legacy_random_state"](rng);
    // The clustering runs on the target values alone.
    py::object column = d["np"].attr("reshape")(a["y"], py::make_tuple(-1, 1));
    py::object h = d["ClusterClassLabelingHeuristic"](
        "X"_a = column, "w"_a = weights, "cluster_scorer"_a = d["ClusterScorer"](a["scoring_type"]),
        "coreset_size"_a = km_coreset_size, "random_state"_a = legacy);
    h.attr("prepare_km_coreset")();
    py::object k = a["preset_k"];
    if (k.is_none()) {
        h.attr("approximate_optimal_k")();
        k = h.attr("optimal_k");
    }
    h.attr("produce_k_cluster_labels")("k"_a = k);
    py::object labels = d["np"].attr("asarray")(h.attr("cluster_labels"), "dtype"_a = d["int"]);
    return tree_sensitivities(d["CoresetDTC"]("random_state"_a = rng), a, labels, weights);
}

py::object density_labelled(const Imports& d, const Args& a) {
    py::object bw = a["bw"];
    const std::string rule = str(bw);
    if (rule != "silverman" && rule != "ISJ") raise(PyExc_ValueError, "Unexpected value bw=" + nimbrel::repr(bw));
    const py::object weights = relative_weights(d, a);
    py::object labels = d["produce_kde_based_labels"]("bw"_a = bw, "y"_a = a["y"], "w"_a = weights);
    py::object coreset = d["CoresetDTC"]("random_state"_a = a["random_state"], "dtype"_a = a["dtype"]);
    return tree_sensitivities(coreset, a, labels, weights);
}

// The density flavour with the bandwidth rule `bw`, through the module's own
// `_sensitivity_dtc_y_clust_kde` (looked up at call time).
Body density_flavour(const ImportsPtr& d, const char* bw) {
    return [d, bw](const Args& a) -> py::object {
        return (*d)["module"].attr("_sensitivity_dtc_y_clust_kde")(
            "bw"_a = bw, "X"_a = a["X"], "y"_a = a["y"], "weights"_a = a["weights"],
            "random_state"_a = a["random_state"], "dtype"_a = a["dtype"]);
    };
}

Signature density_signature(const char* name) {
    return Signature(name)
        .arg("X")
        .arg("y")
        .arg("weights", py::none())
        .arg("random_state", py::none(), kRandomState)
        .arg("dtype", py::str("float32"), "str")
        .returns(kTupleResult);
}

}  // namespace labelled_parts

void def_labelled_sensitivities(ModuleStart& start) {
    namespace lp = labelled_parts;
    py::module_& m = start.module();
    start.from("typing", {"Optional", "Tuple"})
        .from("nimbrel.core.common", {"default_coreset_size"})
        .from("nimbrel.core.coreset.coreset_dtc", {"CoresetDTC"})
        .keep("ClusterScorer", m.attr("ClusterScorer"))
        .keep("ClusterClassLabelingHeuristic", m.attr("ClusterClassLabelingHeuristic"))
        .keep("rng_to_legacy_random_state", m.attr("rng_to_legacy_random_state"))
        .keep("produce_kde_based_labels", m.attr("produce_kde_based_labels"))
        .keep("int", import_attr("builtins", "int"))
        .keep("module", m);
    const ImportsPtr d = start.imports();

    def(m,
        Signature("sensitivity_dtc_y_clust_d_b")
            .arg("X")
            .arg("y")
            .arg("weights", py::none())
            .arg("random_state", py::none(), lp::kRandomState)
            .arg("scoring_type", py::str("davies_bouldin"), "str")
            .arg("preset_k", py::none())
            .returns(lp::kTupleResult),
        [d](const Args& a) { return lp::cluster_labelled(*d, a); },
        "Classification-tree sensitivities of `X` for class labels that cluster the\n"
        "values of `y` by weighted k-means; returns (sensitivities, labels).\n\n"
        "The number of clusters is `preset_k`, or the one `scoring_type` (a ClusterScorer\n"
        "type) scores best. `random_state` (a seed, a Generator or None) is the one\n"
        "stream the labelling and the tree coreset draw from, in that order.");
    def(m,
        Signature("_sensitivity_dtc_y_clust_kde")
            .arg("bw", "str")
            .arg("X")
            .arg("y")
            .arg("weights", py::none())
            .arg("random_state", py::none(), lp::kRandomState)
            .arg("dtype", py::str("float32"), "str")
            .returns(lp::kTupleResult),
        [d](const Args& a) { return lp::density_labelled(*d, a); },
        "Classification-tree sensitivities of `X` for class labels cut from the density\n"
        "of `y` at its minima (`produce_kde_based_labels` with the bandwidth rule `bw`,\n"
        "\"silverman\" or \"ISJ\"); returns (sensitivities, labels).");
    def(m, lp::density_signature("sensitivity_dtc_y_clust_kde_silverman"),
        lp::density_flavour(d, "silverman"),
        "`_sensitivity_dtc_y_clust_kde` with Silverman's bandwidth rule.");
    def(m, lp::density_signature("sensitivity_dtc_y_clust_kde_isj"), lp::density_flavour(d, "ISJ"),
        "`_sensitivity_dtc_y_clust_kde` with the ISJ bandwidth rule.");
}

}  // namespace nimbrel::dtree_coreset
