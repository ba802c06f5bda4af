// Which tree nodes a resampling or refinement round draws from, and how a
// sample budget is split over them.  Written once here: both mixins select
// nodes by the same address rules and split budgets by the same shares.
#include "mixin.hpp"

namespace nimbrel::mixin {

namespace {

// operator.index(value): an integer, never a float silently truncated.
std::int64_t index_of(py::handle value, const char* what) {
    // PyNumber_Index accepts int, bool and anything with __index__, numpy integers included, but
    // refuses floats: 2 and numpy.int64(2) pass, 2.0 fails.
    PyObject* i = PyNumber_Index(value.ptr());
    if (i == nullptr) {
        // The pending error is cleared so the TypeError raised next replaces it instead of meeting
        // an exception already set.
        PyErr_Clear();
        raise(PyExc_TypeError, format("a node address holds two ints (level, position); "
                                      "found {} {}", what, nimbrel::repr(value)));
    }
    // Takes over the new reference PyNumber_Index returned, so it is released when `owned` leaves
    // scope, also when the conversion below throws.
    const py::object owned = py::reinterpret_steal<py::object>(i);
    const long long v = PyLong_AsLongLong(owned.ptr());
    // -1 is a valid address part, so only PyErr_Occurred tells a real -1 from an int too large for
    // 64 bits, whose OverflowError is rethrown as is.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::int64_t>(v);
}

}  // namespace

py::list addressed_nodes(const Imports& d, py::handle tree, py::handle addresses,
                         std::int64_t floor_level) {
    const std::int64_t max_level = tree.attr("get_max_level")().cast<std::int64_t>();
    py::set collected;
    for (py::handle address : addresses) {
        const std::vector<py::object> lp = unpack(address, 2);
        const std::int64_t level = index_of(lp[0], "level");
        const std::int64_t position = index_of(lp[1], "position");
        // A node is checked before its descendants are computed: nodes_below
        // promises only descendants of a node the tree holds.
        const bool held = level >= 0 && level <= max_level && position >= 0 &&
                          position < static_cast<std::int64_t>(py::len(tree[py::int_(level)]));
        // Example with max_level 2 and four nodes at level 1: (1, 3) passes, while (1, 4), (3, 0)
        // and (-1, 0) are refused, the last instead of counting from the end.
        if (!held) {
            raise(PyExc_ValueError,
                  format("training_nodes_levels_indexes names node ({}, {}), which the coreset "
                         "tree (levels 0..{}) does not hold",
                         level, position, max_level));
        }
        // With floor_level 2, an address at level 0 expands to its descendants at level 2, while
        // one at level 3 is passed its own level 3.
        const std::int64_t below = std::max(floor_level, level);
        for (py::handle a : d["nodes_below"](py::make_tuple(level, position), below)) {
            const std::vector<py::object> q = unpack(a, 2);
            // Rebuilt as a plain tuple so addresses from nodes_below hash and compare alike; the
            // set keeps each once when addresses overlap or repeat.
            collected.add(py::make_tuple(q[0], q[1]));
        }
    }
    // Tuples sort by level, then position, so the result does not depend on the order of the
    // addresses given or on the set's iteration order.
    py::list ordered = py::module_::import("builtins").attr("sorted")(collected);
    py::list nodes;
    for (py::handle a : ordered) {
        nodes.append(tree[a[py::int_(0)]][a[py::int_(1)]]);
    }
    return nodes;
}

py::object tree_at(py::handle self, py::handle tree_idx) {
    py::object trees = self.attr("trees");
    const auto n = static_cast<std::int64_t>(py::len(trees));
    if (compare(tree_idx, py::int_(0), Py_LT) || compare(tree_idx, py::int_(n), Py_GE)) {
        raise(PyExc_ValueError,
              format("tree_idx must lie in [0, {}), the service's trees, found {}", n, tree_idx));
    }
    return trees[tree_idx];
}

std::int64_t level_in(py::handle tree, py::handle level) {
    const py::object max_level = tree.attr("get_max_level")();
    if (compare(level, py::int_(0), Py_LT) || compare(level, max_level, Py_GT)) {
        raise(PyExc_ValueError,
              format("level must lie in 0..{}, the levels of the coreset tree, found {}",
                     max_level, level));
    }
    return py::reinterpret_borrow<py::object>(level).cast<std::int64_t>();
}

py::list level_nodes_with_buffer(py::handle tree, std::int64_t level) {
    const std::vector<py::object> got =
        unpack(tree.attr("get_all_nodes_at_some_generalised_level")("level"_a = level), 4);
    py::list nodes = got[0];
    if (!got[3].is_none()) nodes.append(got[3]);
    return nodes;
}

namespace {

// Each node's n_represents_total; ValueError naming `purpose` when the nodes
// together represent no row, as nothing can then be shared by rows.
std::vector<py::object> represented_rows(py::handle nodes, py::handle budget,
                                         const char* purpose, py::object& total) {
    // The sum uses Python's + from int 0, so integer totals stay exact and float totals also work.
    total = py::int_(0);
    std::vector<py::object> represented;
    for (py::handle node : nodes) {
        represented.push_back(node.attr("n_represents_total"));
        total = total + represented.back();
    }
    // An empty node list passes: budget_shares then returns no shares rather than raising.
    if (!represented.empty() && !truthy(total)) {
        raise(PyExc_ValueError,
              format("the {} nodes of the coreset tree represent no rows (every row lacked a "
                     "target?), so there is nothing to share the {} samples of {} by",
                     py::len(nodes), nimbrel::repr(budget), purpose));
    }
    return represented;
}

}  // namespace

// Only the raise matters here; the counts and total are discarded.
void check_represented(py::handle nodes, py::handle budget, const char* purpose) {
    py::object total;
    represented_rows(nodes, budget, purpose, total);
}

py::list budget_shares(py::handle nodes, py::handle budget, const char* purpose) {
    py::object total;
    const std::vector<py::object> represented = represented_rows(nodes, budget, purpose, total);
    py::list sizes;
    if (represented.empty()) return sizes;
    const py::object round = py::module_::import("builtins").attr("round");
    for (const py::object& n : represented) {
        // Python true division, then round half to even: a budget of 5 over two nodes representing
        // 1 row each gives 2.5 and 2.5, rounded to 2 and 2, so the parts sum to 4.
        sizes.append(round(py::reinterpret_borrow<py::object>(budget) * (n / total)));
    }
    return sizes;
}

}  // namespace nimbrel::mixin
