// The partition flavour of the decision-tree regression coreset: a regression
// tree fitted on all rows splits them into leaves, and inside its leaf a row
// is important when it lies at an edge of the leaf in some feature (little
// weight beyond it) or when its target lies far from the leaf's mean.
#include "tree_partition.hpp"

#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/partition.hpp"

namespace nimbrel::dtree_coreset {

// Unity builds put every source of the module in one unit: private helpers
// keep a namespace of their own.
namespace partition_flavour {
namespace {

py::object sensitivity_partition(const Imports& d, const Args& a) {
    py::object np = d["np"];
    py::object X = a["X"];
    py::object y = a["y"];
    py::object weights = a["weights"];
    // A seed gives a Generator as everywhere in the package; the tree then
    // draws from that stream through the legacy interface.
    py::object rng = check_random_state(a["random_state"], py::kwargs());
    py::object legacy = d["module"].attr("rng_to_legacy_random_state")(rng);
    // Order bounds are reciprocals of weight totals: a negative weight could
    // make a total vanish under a row that has weight.  The scores depend on
    // the weights only through their ratios: taken relative to the largest,
    // tiny weights do not overflow those reciprocals.
    weights = check_sample_weight(weights, X,
                                  py::kwargs(py::dict("dtype"_a = py::dtype::of<double>(),
                                                      "non_negative"_a = true,
                                                      "name"_a = "weights", "relative"_a = true)));
    const Vector<double> w = vector_arg<double>(weights, "weights");

    py::object max_leaves = a["partition_tree_max_leaf_nodes"];
    if (compare(max_leaves, py::int_(2), Py_LT)) {
        raise(PyExc_ValueError,
              format("partition_tree_max_leaf_nodes must be at least 2, found {}", max_leaves));
    }
    // n rows make at most n leaves, so a larger bound is never what stops the
    // growth and the tree is the same under a bound of n; scikit-learn sizes
    // its node arrays by the bound, so a bound beyond the rows is held to them.
    const py::object rows = py::tuple(np.attr("shape")(X))[0];
    if (compare(max_leaves, rows, Py_GT)) {
        max_leaves = py::module_::import("builtins").attr("max")(rows, py::int_(2));
    }
    py::object tree = d["DecisionTreeRegressor"]("max_leaf_nodes"_a = max_leaves,
                                                 "random_state"_a = legacy);
    tree.attr("fit")(X, y, "sample_weight"_a = weights);

    // Leaves numbered 0..L-1 in ascending order of the tree's own numbers.
    py::tuple codes = np.attr("unique")(leaf_indices(d, tree, X), "return_inverse"_a = true);
    const std::int64_t n_leaves = py::len(codes[0]);
    const Vector<std::int64_t> leaf = vector_arg<std::int64_t>(codes[1], "leaves",
                                                               Cast::SameKind);
    const FloatMatrix Xm = float_matrix_arg(X, "X");
    const Vector<double> yv = vector_arg<double>(y, "y", Cast::Unsafe);
    const std::int64_t n = Xm.rows();
    if (yv.size() != n || w.size() != n || leaf.size() != n) {
        raise(PyExc_ValueError,
              format("X, y, weights and the leaves must have one entry per row ({}), found "
                     "{}, {} and {}", n, yv.size(), w.size(), leaf.size()));
    }
    py::array_t<double> out = new_vector<double>(n);
    double* o = out.mutable_data();
    std::int64_t bad = -1;
    {
        WithoutGil nogil;
        Xm.visit([&](const auto& view) {
            bad = kernels::partition_sensitivity(view, yv.data(), w.data(), leaf.data(),
                                                 n_leaves, o);
        });
    }
    if (bad >= 0) raise(PyExc_ValueError, format("row {} has no leaf", bad));
    return py::make_tuple(out, py::none());
}

}  // namespace
}  // namespace partition_flavour

void def_partition(ModuleStart& start) {
    start.from("sklearn.tree", {"DecisionTreeRegressor"});
    start.keep("module", start.module());
    const ImportsPtr d = start.imports();
    def(start.module(),
        Signature("sensitivity_partition")
            .arg("X")
            .arg("y")
            .arg("weights", py::none())
            .arg("random_state", py::none(), "Union[int, Generator]")
            .arg("partition_tree_max_leaf_nodes", py::int_(64), "int")
            .returns("Tuple[np.ndarray, Optional[np.ndarray]]"),
        [d](const Args& a) { return partition_flavour::sensitivity_partition(*d, a); },
        "Partition-tree sensitivities of the regression rows (`X`, `y`, `weights`):\n"
        "(sensitivities, None).\n\n"
        "A DecisionTreeRegressor with at most `partition_tree_max_leaf_nodes` leaves is\n"
        "fitted on all rows (drawing from `random_state`, a Generator or a seed). Inside\n"
        "its leaf, a row's order bound is the largest 1/P and 1/S over the leaf's rows\n"
        "ordered by each feature, P and S the weight up to and from the row; its\n"
        "distance term is the squared distance of its target to the leaf's mean,\n"
        "divided by the total over all rows. The sensitivity is\n"
        "weight * max(4 * bound, distance term, weight / total weight); a row without\n"
        "weight gets 0. Weights must not be negative (None: one per row).");
}

}  // namespace nimbrel::dtree_coreset
