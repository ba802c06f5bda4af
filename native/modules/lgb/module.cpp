// nimbrel.core.training.refinement.lgb: re-fit the leaf values of a trained
// LightGBM booster from data, one boosting iteration at a time, in place.
//
// A leaf's new value is LightGBM's own Newton step over the rows that reach it,
// -threshold_l1(sum g, reg_alpha) / (sum h + reg_lambda) * learning_rate: for
// squared loss g = -(residual) * w and h = w, for log loss g = (p - y) * w and
// h = ct * p * (1 - p) * w.  Weights enter both sums, so a weighted leaf is the
// weighted mean of its residuals, as the booster itself would fit it.
#include "nimbrel/toolkit.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/leaves.hpp"

#include <cmath>
#include <vector>

namespace nimbrel::lgb {

namespace {

namespace k = nimbrel::kernels;

using SetLeafValue = int (*)(void*, int, int, double);

// Per-leaf sums of one tree over the rows of `leaves` (leaf indices, one per
// row), with `a` and `b` one value per row.
struct Totals {
    std::vector<double> a, b;
    std::vector<std::int64_t> rows;
};

Totals leaf_totals(py::handle leaves, py::handle a, py::handle b, std::int64_t n_leaves) {
    const Vector<std::int64_t> lv = vector_arg<std::int64_t>(leaves, "leaves");
    const Vector<double> av = vector_arg<double>(a, "a", Cast::Unsafe);
    const Vector<double> bv = vector_arg<double>(b, "b", Cast::Unsafe);
    const std::int64_t n = lv.size();
    if (av.size() != n || bv.size() != n) {
        raise(PyExc_ValueError, format("the targets must hold one value per row ({}), found {}",
                                       n, av.size() != n ? av.size() : bv.size()));
    }
    Totals t;
    t.a.resize(static_cast<std::size_t>(n_leaves));
    t.b.resize(static_cast<std::size_t>(n_leaves));
    t.rows.resize(static_cast<std::size_t>(n_leaves));
    std::int64_t bad = -1;
    {
        // Plain buffers only; every leaf index is checked against n_leaves.
        WithoutGil nogil;
        bad = k::leaf_totals(lv.data(), n, n_leaves, av.data(), bv.data(), t.a.data(),
                             t.b.data(), t.rows.data());
    }
    if (bad >= 0) {
        raise(PyExc_ValueError, format("row {} reached leaf {}, but the tree has {} leaves", bad,
                                       lv.data()[bad], n_leaves));
    }
    return t;
}

// LightGBM's L1 shrinkage of a gradient sum: towards 0 by reg_alpha, and 0
// within [-reg_alpha, reg_alpha].
double threshold_l1(double s, double alpha) {
    if (s > alpha) return s - alpha;
    if (s < -alpha) return s + alpha;
    return 0.0;
}

py::object int_or_refuse(py::object value) {
    if (!PyLong_CheckExact(value.ptr())) {
        raise(PyExc_TypeError, format("Expected {}, got {}", "int", type_name(value)));
    }
    return value;
}

// The iteration to refine: the given one, else the last trained one.  It must
// have been trained: LightGBM is never handed a tree that does not exist.
std::int64_t iteration(py::handle booster, const Args& a) {
    py::object trained = booster.attr("current_iteration")();
    py::object ci = a.is_none("current_iteration")
                        ? int_or_refuse(trained - py::int_(1))
                        : a["current_iteration"];
    const std::int64_t it = int_arg<std::int64_t>(ci, "current_iteration");
    const std::int64_t n = int_arg<std::int64_t>(trained, "the booster's current_iteration");
    if (it < 0 || it >= n) {
        raise(PyExc_ValueError,
              format("current_iteration must be a trained iteration in [0, {}), found {}", n, it));
    }
    return it;
}

struct Regularisation {
    double lr, reg_lambda, reg_alpha;
};

// The training parameters, under exactly these names: a booster trained with
// other names has to say what it used.
Regularisation regularisation(py::handle booster) {
    py::object params = booster.attr("params");
    Regularisation r{};
    r.lr = py::float_(params["learning_rate"]).cast<double>();
    r.reg_lambda = py::float_(params["reg_lambda"]).cast<double>();
    r.reg_alpha = py::float_(params["reg_alpha"]).cast<double>();
    return r;
}

// The leaf-setting rule: LightGBM's own setter from 4.0.0 on (its version text
// compared as text), else the direct call of this module.
void set_leaf(const Imports& d, py::handle booster, std::int64_t tree, std::int64_t leaf,
              double value) {
    py::object version = d["lgb"].attr("__version__");
    auto kw = py::dict("tree_id"_a = py::int_(tree), "leaf_id"_a = py::int_(leaf),
                       "value"_a = py::float_(value));
    if (compare(version, py::str("4.0.0"), Py_LT)) {
        d["module"].attr("lgb_set_leaf_output")(booster, **kw);
    } else {
        booster.attr("set_leaf_output")(**kw);
    }
}

// The booster's leaf indices of every row for the trees of one iteration, one
// column per tree.
py::object leaf_matrix(const Imports& d, py::handle booster, py::handle X, std::int64_t ci) {
    py::object leaves = booster.attr("predict")(X, "start_iteration"_a = ci, "num_iteration"_a = 1,
                                                "pred_leaf"_a = true);
    leaves = d["np"].attr("asarray")(leaves);
    if (py::reinterpret_borrow<py::array>(leaves).ndim() == 1) {
        leaves = leaves.attr("reshape")(-1, 1);
    }
    return leaves;
}

py::object column(const py::object& matrix, std::int64_t t) {
    return matrix[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(t))];
}

py::object refine_iteration(const Imports& d, const Args& a) {
    py::object booster = a["booster"];
    const std::int64_t ci = iteration(booster, a);
    py::object info = booster.attr("dump_model")("start_iteration"_a = ci, "num_iteration"_a = 1);
    py::list trees = info["tree_info"];
    const std::int64_t num_leaves = trees[0]["num_leaves"].cast<std::int64_t>();
    const Regularisation r = regularisation(booster);
    py::object leaves = leaf_matrix(d, booster, a["X"], ci);
    if (leaves.attr("shape")[py::int_(1)].cast<std::int64_t>() != 1) {
        raise(PyExc_ValueError, "refine_iteration refines boosters of one tree per iteration; "
                                "use refine_iteration_clf for several classes");
    }
    const py::object& np = d["np"];
    py::object y = np.attr("asarray")(a["y"], "dtype"_a = np.attr("float64"));
    py::object target = y;
    if (ci > 0) {
        target = y - np.attr("asarray")(booster.attr("predict")(a["X"], "start_iteration"_a = 0,
                                                                "num_iteration"_a = ci));
    }
    // Rows without a finite target say nothing about their leaf.
    py::object finite = np.attr("isfinite")(target);
    py::object w = a.is_none("weights")
                       ? np.attr("ones_like")(target)
                       : np.attr("broadcast_to")(
                             np.attr("asarray")(a["weights"], "dtype"_a = np.attr("float64")),
                             target.attr("shape"));
    py::object zeros = np.attr("zeros_like")(target);
    py::object gw = np.attr("multiply")(target, w, "out"_a = zeros, "where"_a = finite);
    py::object hw = np.attr("where")(finite, w, 0.0);

    const Totals t = leaf_totals(column(leaves, 0), gw, hw, num_leaves);
    for (std::int64_t leaf = 0; leaf < num_leaves; ++leaf) {
        const auto l = static_cast<std::size_t>(leaf);
        if (t.rows[l] == 0) continue;  // no row reached it: it keeps its trained value
        const double denom = t.b[l] + r.reg_lambda;
        // A leaf whose rows have no finite target or no weight stays out of the model.
        const double value =
            denom == 0.0 ? 0.0 : threshold_l1(t.a[l], r.reg_alpha) / denom * r.lr;
        set_leaf(d, booster, ci, leaf, value);
    }
    return py::none();
}

py::object refine_iteration_clf(const Imports& d, const Args& a) {
    py::object booster = a["booster"];
    const std::int64_t ci = iteration(booster, a);
    py::object info = booster.attr("dump_model")("start_iteration"_a = ci, "num_iteration"_a = 1);
    py::list trees = info["tree_info"];
    const auto num_trees = static_cast<std::int64_t>(trees.size());
    std::vector<std::int64_t> num_leaves;
    for (py::handle tree : trees) num_leaves.push_back(tree["num_leaves"].cast<std::int64_t>());
    const Regularisation r = regularisation(booster);
    py::object leaves = leaf_matrix(d, booster, a["X"], ci);

    const py::object& np = d["np"];
    py::object y = a["y"];
    py::object y_ohe;
    double ct = 1.0;
    if (num_trees == 1) {
        y_ohe = np.attr("atleast_2d")(y).attr("T").attr("astype")(np.attr("float64"));
    } else {
        y_ohe = np.attr("eye")(np.attr("max")(y) + py::int_(1))[np.attr("asarray")(y)];
        ct = 2.0;
    }
    py::object grad, hess;
    if (ci == 0) {
        // Before the first iteration every class is equally likely.
        const double p = num_trees == 1 ? 0.5 : 1.0 / static_cast<double>(num_trees);
        grad = py::float_(p) - y_ohe;
        hess = np.attr("full_like")(y_ohe, ct * p * (1.0 - p));
    } else {
        py::object p = np.attr("asarray")(booster.attr("predict")(a["X"], "start_iteration"_a = 0,
                                                                  "num_iteration"_a = ci));
        if (py::reinterpret_borrow<py::array>(p).ndim() == 1) p = p.attr("reshape")(-1, 1);
        grad = p - y_ohe;
        hess = py::float_(ct) * p * (py::float_(1.0) - p);
    }
    if (!a.is_none("weights")) {
        py::object w = np.attr("asarray")(a["weights"], "dtype"_a = np.attr("float64"))
                           .attr("reshape")(-1, 1);
        grad = grad * w;
        hess = hess * w;
    }
    const auto columns = [](const py::object& m) {
        return py::reinterpret_borrow<py::array>(m).ndim() == 2 ? m.attr("shape")[py::int_(1)]
                                                                      .cast<std::int64_t>()
                                                                : std::int64_t{-1};
    };
    if (columns(leaves) != num_trees || columns(grad) != num_trees) {
        raise(PyExc_ValueError, format("the labels give {} classes, the booster grows {} trees "
                                       "per iteration", columns(y_ohe), num_trees));
    }

    for (std::int64_t t = 0; t < num_trees; ++t) {
        const std::int64_t n_leaves = num_leaves[static_cast<std::size_t>(t)];
        const Totals tot = leaf_totals(column(leaves, t), column(grad, t), column(hess, t), n_leaves);
        for (std::int64_t leaf = 0; leaf < n_leaves; ++leaf) {
            const auto l = static_cast<std::size_t>(leaf);
            if (tot.rows[l] == 0) continue;
            const double denom = tot.b[l] + r.reg_lambda;
            const double value =
                denom == 0.0 ? 0.0 : -threshold_l1(tot.a[l], r.reg_alpha) / denom * r.lr;
            set_leaf(d, booster, ci * num_trees + t, leaf, value);
        }
    }
    return py::none();
}

// The booster's handle in LightGBM's C API: public up to 3.x, private from 4.0.
py::object handle_of(py::handle booster) {
    if (py::hasattr(booster, "handle")) return booster.attr("handle");
    return booster.attr("_handle");
}

std::int64_t leaves_of_tree(py::handle booster, std::int64_t tree) {
    const std::int64_t per_iteration = booster.attr("num_model_per_iteration")().cast<std::int64_t>();
    py::object info = booster.attr("dump_model")("start_iteration"_a = tree / per_iteration,
                                                 "num_iteration"_a = 1);
    return info["tree_info"][py::int_(tree % per_iteration)]["num_leaves"].cast<std::int64_t>();
}

py::object lgb_set_leaf_output(const Imports& d, const Args& a) {
    py::object booster = a["self"];
    const double value = py::float_(a["value"]).cast<double>();
    for (const char* name : {"tree_id", "leaf_id"}) {
        if (!PyLong_CheckExact(a[name].ptr())) raise_arg_type(name, "int", a[name]);
    }
    const std::int64_t tree = a.get<std::int64_t>("tree_id");
    const std::int64_t leaf = a.get<std::int64_t>("leaf_id");
    // LightGBM indexes its trees with these numbers: refuse what it does not hold.
    const std::int64_t n_trees = booster.attr("num_trees")().cast<std::int64_t>();
    if (tree < 0 || tree >= n_trees) {
        raise(PyExc_ValueError, format("tree_id must lie in [0, {}), found {}", n_trees, tree));
    }
    const std::int64_t n_leaves = leaves_of_tree(booster, tree);
    if (leaf < 0 || leaf >= n_leaves) {
        raise(PyExc_ValueError, format("leaf_id must lie in [0, {}) for tree {}, found {}",
                                       n_leaves, tree, leaf));
    }
    // The entry point of the LightGBM library that holds the booster.
    py::object fn = d["lib_attr"](d["lgb"].attr("basic").attr("_LIB"), "LGBM_BoosterSetLeafValue");
    const auto address =
        d["ctypes"].attr("cast")(fn, d["ctypes"].attr("c_void_p")).attr("value").cast<std::uintptr_t>();
    py::object h = handle_of(booster).attr("value");
    void* raw = h.is_none() ? nullptr : reinterpret_cast<void*>(h.cast<std::uintptr_t>());
    if (raw == nullptr) raise(PyExc_ValueError, "the booster has no model (its handle is empty)");
    const int status = reinterpret_cast<SetLeafValue>(address)(
        raw, static_cast<int>(tree), static_cast<int>(leaf), value);
    d["_safe_call"](py::int_(status));
    return booster;
}

// The refinement callback for LightGBM's training loop.
py::object callback_init(const Args& a) {
    py::object self = a["self"];
    self.attr("X") = a["X"];
    self.attr("y") = a["y"];
    self.attr("weights") = a["sample_weight"];
    self.attr("n_refinement_steps") = a["n_refinement_steps"];
    self.attr("is_classification") = a["is_classification"];
    return py::none();
}

py::object callback_call(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object env = a["env"];
    py::object booster = env.attr("model");
    py::object epoch = env.attr("iteration");
    py::object steps = self.attr("n_refinement_steps");
    const bool wanted = compare(steps, py::str("all"), Py_EQ) || compare(epoch, steps, Py_LT);
    if (!wanted) return py::none();
    if (!compare(epoch, env.attr("model").attr("current_iteration")(), Py_LT)) return py::none();
    const char* name =
        truthy(self.attr("is_classification")) ? "refine_iteration_clf" : "refine_iteration";
    d["module"].attr(name)(booster, "X"_a = self.attr("X"), "y"_a = self.attr("y"),
                           "weights"_a = self.attr("weights"), "current_iteration"_a = epoch);
    return py::none();
}

Signature refine_signature(const char* name) {
    return Signature(name)
        .arg("booster", "lgb.Booster")
        .arg("X")
        .arg("y")
        .arg("weights", py::none())
        .arg("current_iteration", py::none(), "Optional[int]");
}

void start(py::module_& m) {
    ModuleStart start(m);
    start.from("typing", {"Optional", "Union"})
        .import("lightgbm", "lgb")
        .import("numpy", "np")
        .keep("module", m)
        .keep("ctypes", import("ctypes"))
        .keep("lib_attr", import_attr("builtins", "getattr"))
        .keep("_safe_call", import_attr("lightgbm.basic", "_safe_call"));
    const ImportsPtr d = start.imports();

    def(m,
        Signature("lgb_set_leaf_output")
            .arg("self")
            .arg("tree_id")
            .arg("leaf_id")
            .arg("value")
            .returns("lgb.Booster"),
        [d](const Args& a) { return lgb_set_leaf_output(*d, a); },
        "Set one leaf's output through LightGBM's C API; returns the booster.\n\n"
        "`tree_id` and `leaf_id` are ints naming a tree of the booster and one of its leaves.");
    def(m, refine_signature("refine_iteration"),
        [d](const Args& a) { return refine_iteration(*d, a); },
        "Re-fit the leaves of one iteration of a regression booster on (X, y, weights).\n\n"
        "Each leaf reached by a row takes the shrunk Newton step of the residuals of its rows\n"
        "with a finite target; `current_iteration` None refines the last trained iteration.");
    def(m, refine_signature("refine_iteration_clf"),
        [d](const Args& a) { return refine_iteration_clf(*d, a); },
        "Re-fit the leaves of every tree of one iteration of a classification booster.\n\n"
        "Labels are 0/1 for one tree per iteration, 0..K-1 for K trees per iteration.");

    ClassBuilder b(m, "RefinementCallbackLGB");
    b.annotation("n_refinement_steps", "Union[int, str]")
        .annotation("is_classification", "bool")
        .method(Signature("__init__")
                    .arg("self")
                    .arg("X")
                    .arg("y")
                    .arg("sample_weight", py::none())
                    .arg("n_refinement_steps", py::str("all"), "Union[int, str]")
                    .arg("is_classification", py::bool_(false), "bool"),
                [](const Args& a) { return callback_init(a); })
        .method(Signature("__call__").arg("self").arg("env"),
                [d](const Args& a) { return callback_call(*d, a); });
    b.build();
    start.done();
}

}  // namespace

}  // namespace nimbrel::lgb

PYBIND11_MODULE(lgb, m) { nimbrel::lgb::start(m); }
