// nimbrel.core.coreset.regression_coreset: the coreset for linear regression
// and its two sensitivities.  `sensitivity_dm` splits each row's score between
// its leverage in the data (with the intercept column) and its share of the
// squared fitted values; `sensitivity_lrsvd` scores the rows of [X | 1 | y]
// with one of the leverage-style functions of coreset_svd.
#include "nimbrel/toolkit.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/coreset.hpp"
#include "nimbrel/kernels/regression.hpp"

#include <algorithm>
#include <tuple>

namespace nimbrel::regression_coreset {

namespace {

namespace k = nimbrel::kernels;

const char* const kDm = "dm";
const char* const kSvd = "svd";
const char* const kNoTarget = "y is required: the target to fit";

// [X | 1], or [X | 1 | target], as rows of X that the decompositions read a
// block at a time, X rounded to the working dtype block by block: no copy of
// X with the columns, nor of X in that dtype, is made.  Values without a
// shape are refused naming X; a list or a frame is read as the array of its
// values.
py::object working_matrix(const Imports& d, py::handle X, py::handle dtype,
                          py::handle target = py::none(), bool weighted = false) {
    unpack_shape2(X);
    return d["stacked_columns"](X, dtype, "target"_a = target, "weighted"_a = weighted);
}

// The targets: one value per row, or one column per target.
void check_target(const Imports& d, py::handle y) {
    // Refused as the least-squares solve that needs it would refuse it.
    if (y.is_none()) raise(d["np"].attr("linalg").attr("LinAlgError"), kNoTarget);
    const py::ssize_t ndim =
        py::reinterpret_borrow<py::array>(d["np"].attr("asarray")(y)).ndim();
    if (ndim != 1 && ndim != 2) {
        raise(PyExc_ValueError,
              format("y must be one- or two-dimensional, found {} dimension(s)", ndim));
    }
}

// y for the fit: one value (or row) per row.
// The texts are those of the least-squares solve this fit stands for.
py::object check_rows(const Imports& d, py::handle y, py::ssize_t n) {
    py::object linalg_error = d["np"].attr("linalg").attr("LinAlgError");
    py::object a = d["np"].attr("asarray")(y);
    if (py::reinterpret_borrow<py::array>(a).shape(0) != n) {
        raise(linalg_error, "Incompatible dimensions");
    }
    return a;
}

// Squared norm of every row of a 1-D (one value per row) or 2-D array, and
// their total.
std::pair<py::array_t<double>, double> row_sq_norms(const Imports& d, py::handle values,
                                                     py::ssize_t n, const char* name) {
    py::object a = py::reinterpret_borrow<py::object>(values);
    if (py::reinterpret_borrow<py::array>(d["np"].attr("asarray")(a)).ndim() == 1) {
        a = d["np"].attr("reshape")(a, py::make_tuple(n, -1));
    }
    const FloatMatrix m = float_matrix_arg(a, name);
    if (m.rows() != n) {
        raise(PyExc_ValueError, format("{} must hold one row per row of X ({}), found {}", name,
                                       n, m.rows()));
    }
    auto out = new_vector<double>(n);
    double* op = out.mutable_data();
    double total = 0;
    {
        WithoutGil nogil;  // plain buffers only
        m.visit([&](const auto& view) { total = k::row_sq_norms(view, op); });
    }
    return {out, total};
}

// The rows' leverage and squared fitted values of the dense route: Z =
// [X | 1] in the working dtype, rows scaled by the square roots of the
// weights. (leverage, fit, the scaled target, the working dtype's eps.)
std::tuple<py::object, py::object, py::object, double> dense_dm_terms(const Imports& d,
                                                                     const Args& a,
                                                                     py::object X) {
    unpack_shape2(X);
    py::object Z = working_matrix(d, d["within_range"](X, a["dtype"]), a["dtype"]);
    const py::ssize_t n = unpack_shape2(Z).first;
    py::object y = a["y"];
    check_target(d, y);
    y = d["within_range"](y);
    if (!a.is_none("w")) {
        // The scores depend on the weights only through their ratios: taken
        // relative to the largest, weights near the smallest doubles do not
        // vanish into the square roots that scale the rows.
        py::object w = check_sample_weight(
            a["w"], Z, py::kwargs(py::dict("dtype"_a = Z.attr("dtype"), "relative"_a = true)));
        py::tuple pair = d["weigh_rows"](Z, "y"_a = y, "w"_a = w);
        Z = pair[0];
        y = pair[1];
    }
    // One decomposition serves both terms: the least-squares fitted values are
    // the projection of y on the left singular vectors that a least-squares
    // solve keeps (singular values above eps * max(rows, columns) times the
    // largest, its default cut, in float64), yhat = U_r (U_r^T y).  The
    // decomposition goes through the Gram matrix of row blocks; only row sums
    // of U are needed, so U itself is never made.
    const double working_eps =
        py::float_(d["np"].attr("finfo")(Z.attr("dtype")).attr("eps")).cast<double>();
    py::tuple terms = d["least_squares_terms"](Z, check_rows(d, y, n));
    return {terms[0], terms[1], y, working_eps};
}

py::object sensitivity_dm(const Imports& d, const Args& a) {
    // Both terms depend on X only through its column space and on y only
    // linearly, up to the shares taken: data far from 1 in magnitude, which
    // the working dtype or the squares summed in float64 could not hold, is
    // divided by a power of two first.
    py::object X = a["X"];
    std::tuple<py::object, py::object, py::object, double> found;
    bool taken = false;
    // Terms taken from the rows' nonzeros come with the eps of the dtype the
    // rows are rounded to, as the dense route's would.
    auto structured = [&](py::object terms) {
        if (terms.is_none()) return false;
        py::tuple t = terms;
        const double eps =
            py::float_(d["np"].attr("finfo")(d["np"].attr("dtype")(a["dtype"])).attr("eps"))
                .cast<double>();
        found = {t[0], t[1], t[2], eps};
        return true;
    };
    if (truthy(d["issparse"](X))) {
        // Sparse rows are taken through their one-hot block from the
        // nonzeros: the leverage of the widest category group in closed
        // form, the fitted values its categories' means plus the
        // projection on the other columns' residual.  Where that does not
        // serve (no wide block, repeated rows the working dtype rounds
        // apart, inputs the dense route refuses), the rows are scored as the
        // same rows dense, a call (a chunk) at a time, with that route's
        // numbers and refusals.
        X = d["sparse_rows"](X);
        taken = structured(d["sparse_least_squares_terms"](X, a["y"], a["w"], a["dtype"]));
        if (!taken) X = X.attr("toarray")();
    } else {
        // Dense rows that are mostly zeros with a one-hot block (one narrower
        // than the width from which chunks are made sparse) are taken the
        // same way from their nonzeros: decomposed whole, its columns sum to
        // the intercept and send the decomposition down its refining passes
        // (0.37 s a call on 2,000 rows of two columns of 300 categories,
        // against 0.02 s).
        taken = structured(d["dense_least_squares_terms"](X, a["y"], a["w"], a["dtype"]));
    }
    if (!taken) found = dense_dm_terms(d, a, X);
    auto [leverage_terms, fit_terms, y, working_eps] = found;
    const py::ssize_t n = unpack_shape2(X).first;
    const py::ssize_t cols = unpack_shape2(X).second;
    const Vector<double> leverage = vector_arg<double>(leverage_terms, "leverage");
    const Vector<double> fit = vector_arg<double>(fit_terms, "fitted values");
    const double leverage_total =
        py::float_(d["np"].attr("sum")(leverage_terms)).cast<double>();
    double fit_total = py::float_(d["np"].attr("sum")(fit_terms)).cast<double>();
    // Fitted values that are all zero (a zero target, or one orthogonal to the
    // data) say nothing about the rows: the leverage share is then the whole
    // score, which still sums to one, instead of the fit share's 0 / 0.  For
    // an orthogonal target the fit leaves rounding noise, not zeros; below the
    // rounding level of the working precision the fit counts as zero, so the
    // noise is not normalised into scores.
    const double target_total = row_sq_norms(d, y, n, "y").second;
    const double rounding = 16.0 * static_cast<double>(cols + 1) * working_eps;
    if (fit_total <= rounding * rounding * target_total) fit_total = 0.0;
    auto out = new_vector<double>(n);
    {
        WithoutGil nogil;  // plain buffers only
        k::half_shares(leverage.data(), leverage_total, fit.data(), fit_total, n,
                       out.mutable_data());
    }
    return out;
}

py::object sensitivity_lrsvd(const Imports& d, const Args& a) {
    py::object choice = a["svd_function"];
    const char* function = svd_sensitivity_name(choice);
    if (function == nullptr) raise(PyExc_ValueError, "Unknown sensitivity_svd");
    py::object f = d["module"].attr(function);

    py::object X = a["X"];
    const bool sparse = truthy(d["issparse"](X));
    if (sparse) X = d["sparse_rows"](X);
    const auto [n, cols] = unpack_shape2(X);
    py::object n_components = a["n_components"];
    // A count below 0 would ask for fewer directions than the intercept and
    // the target, which the two added below stand for: refused, not taken as
    // the one or none it would become.
    if (!n_components.is_none() && compare(n_components, py::int_(0), Py_LT)) {
        raise(PyExc_ValueError,
              format("n_components must be None or a whole number of 0 or more (directions of X "
                     "beside the intercept and the target), found {}",
                     py::repr(n_components).cast<std::string>()));
    }
    if (n_components.is_none()) n_components = py::int_(std::min(n, cols));
    py::object y = d["np"].attr("asarray")(a["y"]);
    if (py::reinterpret_borrow<py::array>(y).ndim() == 1) {
        y = y[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())];
    }
    // The target and the intercept are two more directions; more than the
    // columns there are would ask for nothing.
    py::object components = n_components + py::int_(2);
    if (compare(components, py::int_(cols + 2), Py_GT)) components = py::int_(cols + 2);
    if (sparse) {
        // Scores of every direction are taken through the one-hot block from
        // the rows' nonzeros, [X | 1 | y] made sparse; the others (fewer
        // components, the grouped and sketched functions, rows without a wide
        // block) decompose the rows as the same rows dense, a call (a chunk)
        // at a time, with their numbers and refusals.
        py::object stacked = d["sparse_stacked_columns"](X, a["dtype"], y);
        if (!stacked.is_none()) {
            py::object scores = d["structured_scores"](function, stacked, "w"_a = a["w"],
                                                       "n_components"_a = components);
            if (!scores.is_none()) return scores;
        }
        X = X.attr("toarray")();
    }
    // Weights are taken as float64 by the scoring function: the rows stand for
    // the matrix in the dtype they promote it to.
    py::object M = working_matrix(d, X, a["dtype"], y, !a.is_none("w"));
    return f(M, "w"_a = a["w"], "n_components"_a = components);
}

void build_coreset_reg(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetReg", py::make_tuple(m.attr("CoresetBase")));
    const ClassRef cls = b.ref();
    py::list possible;
    possible.append(kDm);
    possible.append(kSvd);
    b.doc("Coreset for linear regression.\n\n"
          "algorithm: \"svd\" (default) scores the rows of [X | 1 | y] with a leverage-style\n"
          "function of coreset_svd (further keywords `svd_function`, `n_components`, `dtype`);\n"
          "\"dm\" splits each score between the row's leverage and its share of the squared\n"
          "fitted values (further keyword `dtype`). Further keywords go to the sensitivity "
          "function.")
        .attr("_coreset_type", py::str("regression"))
        .attr("_possible_sensitivities", possible);
    algorithm_constructor(b, kSvd)
        .method(sensitivity_signature(SensitivityOptions().requiring_y()),
                [d](const Args& a) -> py::object {
                    py::object self = a["self"];
                    py::object algorithm = self.attr("algorithm");
                    const char* function = nullptr;
                    if (compare(algorithm, py::str(kDm), Py_EQ)) {
                        function = "sensitivity_dm";
                    } else if (compare(algorithm, py::str(kSvd), Py_EQ)) {
                        function = "sensitivity_lrsvd";
                    } else {
                        refuse_algorithm(self);
                    }
                    py::dict kwargs = self.attr("sensitivity_kwargs");
                    return (*d)["module"].attr(function)(a["X"], a["y"], a["w"], **kwargs);
                },
                "One sensitivity per row of `X` from the chosen algorithm's function, called "
                "with `X`, `y`, `w`\nand the constructor's further keywords.");
    b.build();
}

void start(py::module_& m) {
    ModuleStart start(m);
    start.import("numpy", "np")
        .from("nimbrel.core.coreset._base", {"CoresetBase"})
        .from("nimbrel.core.coreset.common", {"w_dot_X"})
        .from("nimbrel.core.coreset.coreset_svd",
              {"sensitivity_svd", "sensitivity_svd_super", "sensitivity_svd_groups",
               "sensitivity_woodruff"})
        .from("numpy.random", {"Generator"})
        .from("typing", {"Union", "Optional"})
        .keep("module", m)
        .keep("issparse", import_attr("scipy.sparse", "issparse"))
        .keep("sparse_rows", import_attr("nimbrel.core.coreset.common", "sparse_rows"))
        .keep("sparse_least_squares_terms",
              import_attr("nimbrel.core.coreset.common", "sparse_least_squares_terms"))
        .keep("dense_least_squares_terms",
              import_attr("nimbrel.core.coreset.common", "dense_least_squares_terms"))
        .keep("sparse_stacked_columns",
              import_attr("nimbrel.core.coreset.common", "sparse_stacked_columns"))
        .keep("structured_scores",
              import_attr("nimbrel.core.coreset.coreset_svd", "structured_scores"))
        .keep("least_squares_terms", import_attr("nimbrel.core.coreset._tall", "least_squares_terms"))
        .keep("stacked_columns", import_attr("nimbrel.core.coreset.common", "stacked_columns"))
        .keep("weigh_rows", import_attr("nimbrel.core.coreset.common", "weigh_rows"))
        .keep("within_range", import_attr("nimbrel.core.coreset._tall", "within_range"));
    const ImportsPtr d = start.imports();

    def(m,
        Signature("sensitivity_dm")
            .arg("X")
            .arg("y", py::none())
            .arg("w", py::none())
            .arg("dtype", py::str("float32"), "str"),
        [d](const Args& a) { return sensitivity_dm(*d, a); },
        "Regression sensitivities: half the row's leverage share, half its share of the "
        "squared fitted values.\n\n"
        "Z = [X | 1] in `dtype`, rows scaled by sqrt(w) when weights are given; U the left "
        "singular\nvectors of Z, yhat = Z beta the least-squares fit of `y`. Returns\n"
        "|U_i|^2 / sum_j |U_j|^2 / 2 + |yhat_i|^2 / sum_j |yhat_j|^2 / 2 (float64, summing to "
        "one).\nWhen every fitted value is zero the fit share says nothing and the leverage "
        "share is\ntaken whole. A 2-D `y` counts each row's squared fitted values over all "
        "targets.");

    def(m,
        Signature("sensitivity_lrsvd")
            .arg("X")
            .arg("y")
            .arg("w", py::none())
            .kwonly("svd_function", py::str("svd"))
            .kwonly("n_components", py::none(), "int")
            .kwonly("dtype", py::str("float32"), "str")
            .returns("np.ndarray"),
        [d](const Args& a) { return sensitivity_lrsvd(*d, a); },
        "Regression sensitivities from the leverage-style scores of M = [X | 1 | y].\n\n"
        "`svd_function` picks the coreset_svd function: \"svd\", \"super\", \"group\" or "
        "\"woodruff\".\nIt is called as f(M, w=w, n_components=k) with k = `n_components` + 2 "
        "(default\nmin(n_samples, n_dim) + 2), at most n_dim + 2; its result is returned as "
        "it is.");

    build_coreset_reg(m, d);
    start.done();
}

}  // namespace

}  // namespace nimbrel::regression_coreset

PYBIND11_MODULE(regression_coreset, m) { nimbrel::regression_coreset::start(m); }
