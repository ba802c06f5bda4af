// ClusterScorer: one of scikit-learn's internal clustering indexes, oriented so
// that larger is better, with the number of rows it is worth computing on.
#include "cluster_labelling.hpp"

#include <algorithm>
#include <cmath>

namespace nimbrel::dtree_coreset {

// File-local names in a namespace of their own: the module compiles as one unit.
namespace scorer_parts {

const char* const kSilhouette = "silhouette";
const char* const kDaviesBouldin = "davies_bouldin";
const char* const kCalinskiHarabasz = "calinski_harabasz";

py::object init_scorer(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object scorer_type = a["scorer_type"];
    const std::string name = str(scorer_type);
    const char* function = nullptr;
    if (name == kSilhouette) {
        function = "silhouette_score";
    } else if (name == kDaviesBouldin) {
        function = "davies_bouldin_score";
    } else if (name == kCalinskiHarabasz) {
        function = "calinski_harabasz_score";
    } else {
        raise(PyExc_ValueError, format("Unexpected scorer_type={!r}, must be in {!r}", scorer_type,
                                       self.attr("POSSIBLE_SCORERS")));
    }
    self.attr("scoring_func") = d[function];
    return py::none();
}

py::object scoring_sample_size(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object n = a["full_training_size"];
    // The silhouette index compares every pair of rows: far fewer of them.
    const bool silhouette = py::object(self.attr("scoring_func")).is(d["silhouette_score"]);
    const double fraction = silhouette ? 0.01 : 0.1;
    const long minimum = silhouette ? 10000 : 100000;
    if (compare(n, py::int_(minimum), Py_LE)) return n;
    // Above the minimum a fraction of n never exceeds n, so only the rounding
    // (half to even, as numpy rounds) and the floor remain.
    const double rows = PyFloat_AsDouble(n.ptr());
    if (rows == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const double size = std::max(std::nearbyint(rows * fraction), static_cast<double>(minimum));
    return py::reinterpret_steal<py::object>(PyLong_FromDouble(size));
}

py::object score(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object func = self.attr("scoring_func");
    py::object value = func("X"_a = a["X_sample"], "labels"_a = a["cluster_labels"]);
    // A smaller Davies-Bouldin index means better separated clusters.
    if (func.is(d["davies_bouldin_score"])) {
        PyObject* negated = PyNumber_Negative(value.ptr());
        if (negated == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(negated);
    }
    return value;
}

}  // namespace scorer_parts

void def_cluster_scorer(ModuleStart& start) {
    namespace sp = scorer_parts;
    start.from("sklearn.metrics",
               {"silhouette_score", "davies_bouldin_score", "calinski_harabasz_score"});
    const ImportsPtr d = start.imports();
    ClassBuilder b(start.module(), "ClusterScorer");
    b.doc("A clustering-quality index of scikit-learn, larger always better, and the number\n"
          "of rows to compute it on.\n\n"
          "`scorer_type` is one of POSSIBLE_SCORERS: \"silhouette\" (`silhouette_score`),\n"
          "\"davies_bouldin\" (`davies_bouldin_score`, negated) or \"calinski_harabasz\"\n"
          "(`calinski_harabasz_score`).")
        .attr("POSSIBLE_SCORERS",
              py::list(py::make_tuple(sp::kSilhouette, sp::kDaviesBouldin, sp::kCalinskiHarabasz)))
        .method(Signature("__init__").arg("self").arg("scorer_type", "str"),
                [d](const Args& a) { return sp::init_scorer(*d, a); })
        .method(Signature("scoring_sample_size")
                    .arg("self")
                    .arg("full_training_size", "int")
                    .returns("int"),
                [d](const Args& a) { return sp::scoring_sample_size(*d, a); },
                "Rows to score a clustering of `full_training_size` rows on: all of them up to\n"
                "the minimum (10000 for the silhouette index, 100000 otherwise), then that\n"
                "minimum until its fraction (1%, 10%) of the rows is larger, then the fraction.")
        .method(Signature("score").arg("self").arg("X_sample").arg("cluster_labels").returns(
                    "float"),
                [d](const Args& a) { return sp::score(*d, a); },
                "The index of the clustering `cluster_labels` of the rows `X_sample` (at least\n"
                "two distinct labels), larger for a better clustering.");
    b.build();
}

}  // namespace nimbrel::dtree_coreset
