// nimbrel.core.training.refinement.sklearn: re-fit the leaves of a fitted
// scikit-learn regression tree from data: every leaf that some row reaches
// takes the weighted mean of those rows' targets, written into the tree in
// place.
#include "nimbrel/toolkit.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/leaves.hpp"

#include <vector>

namespace nimbrel::sklearn {

namespace {

namespace k = nimbrel::kernels;

py::object refine_tree(const Imports& d, const Args& a) {
    py::object model = a["model"];
    const py::object& np = d["np"];
    py::object leaf_ids = model.attr("apply")(a["X"]);
    py::object tree = model.attr("tree_");
    // A classifier's nodes hold class shares and a multi-output tree one value
    // per output: one mean target written over either would corrupt the model.
    if (truthy(d["is_classifier"](model)) || tree.attr("n_outputs").cast<std::int64_t>() != 1) {
        raise(PyExc_ValueError, format("refine_tree refits single-output regression trees, "
                                       "found {}", type_name(model)));
    }
    const std::int64_t n_nodes = tree.attr("node_count").cast<std::int64_t>();

    const Vector<std::int64_t> ids = vector_arg<std::int64_t>(leaf_ids, "leaf_ids");
    const Vector<double> y = vector_arg<double>(a["y"], "y", Cast::Unsafe);
    py::object w_obj = a.is_none("weights") ? np.attr("ones")(y.size()) : a["weights"];
    const Vector<double> w = vector_arg<double>(w_obj, "weights", Cast::Unsafe);
    const std::int64_t n = ids.size();
    if (y.size() != n || w.size() != n) {
        raise(PyExc_ValueError,
              format("y and weights must hold one value per row of X ({}), found {} and {}", n,
                     y.size(), w.size()));
    }
    std::vector<double> wy(static_cast<std::size_t>(n));
    std::vector<double> sum_wy(static_cast<std::size_t>(n_nodes));
    std::vector<double> sum_w(static_cast<std::size_t>(n_nodes));
    std::vector<std::int64_t> rows(static_cast<std::size_t>(n_nodes));
    std::int64_t bad = -1;
    {
        // Plain buffers only; every node index is checked against the node count.
        WithoutGil nogil;
        for (std::int64_t i = 0; i < n; ++i) wy[static_cast<std::size_t>(i)] = w.data()[i] * y.data()[i];
        bad = k::leaf_totals(ids.data(), n, n_nodes, wy.data(), w.data(), sum_wy.data(),
                             sum_w.data(), rows.data());
    }
    if (bad >= 0) {
        raise(PyExc_ValueError, format("row {} reached node {}, but the tree has {} nodes", bad,
                                       ids.data()[bad], n_nodes));
    }

    const Vector<std::int64_t> left =
        vector_arg<std::int64_t>(tree.attr("children_left"), "children_left", Cast::SameKind);
    const std::int64_t leaf_marker = d["TREE_LEAF"].cast<std::int64_t>();
    py::list nodes;
    py::list values;
    for (std::int64_t node = 0; node < n_nodes && node < left.size(); ++node) {
        const auto i = static_cast<std::size_t>(node);
        if (left.data()[node] != leaf_marker || rows[i] == 0) continue;
        // Rows without weight carry no information: the leaf keeps its value.
        if (sum_w[i] == 0.0) continue;
        nodes.append(py::int_(node));
        values.append(py::float_(sum_wy[i] / sum_w[i]));
    }
    if (!nodes.empty()) {
        // One assignment: the whole output block of each leaf takes its mean.
        py::object value = tree.attr("value");
        py::object idx = np.attr("asarray")(nodes, "dtype"_a = np.attr("intp"));
        py::object vals = np.attr("asarray")(values).attr("reshape")(-1, 1, 1);
        value.attr("__setitem__")(idx, vals);
    }
    return model;
}

void start(py::module_& m) {
    ModuleStart start(m);
    start.import("numpy", "np")
        .from("sklearn.tree._tree", {"TREE_LEAF"})
        .keep("is_classifier", import_attr("sklearn.base", "is_classifier"));
    const ImportsPtr d = start.imports();
    def(m, Signature("refine_tree").arg("model").arg("X").arg("y").arg("weights", py::none()),
        [d](const Args& a) { return refine_tree(*d, a); },
        "Give every leaf of a fitted regression tree that some row of `X` reaches the weighted\n"
        "mean of those rows' targets, in place; returns `model`. Leaves no row reaches, and\n"
        "leaves whose rows weigh 0 in all, keep their fitted values.");
    start.done();
}

}  // namespace

}  // namespace nimbrel::sklearn

PYBIND11_MODULE(sklearn, m) { nimbrel::sklearn::start(m); }
