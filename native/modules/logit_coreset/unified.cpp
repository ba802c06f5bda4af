// Unified sensitivity: the rows of every class, scaled by the square root of
// their weights and extended by a bias column, are decomposed once; a row's
// bound grows with its leverage in that basis and its share of the class's
// weight (logistic bound, or the one-vs-all SVM bound that also sees the
// weight of the other classes).  On request it also keeps, per class, the
// basis scaled by its singular values ("D") and its pseudo-inverse ("D_inv"),
// from which new rows are scored and states are united later; for sparse rows
// of a one-hot column, what its categories hold instead (`_indicator_state`).
#include "logit_coreset.hpp"

namespace nimbrel::logit_coreset {

namespace {

const char* const kNotFinite = "array must not contain infs or NaNs";

// A bound of every row of U from its squared norm: bound(sq, w, n, out)
// runs on plain buffers.
template <class Bound>
py::array_t<double> bound_rows(const FloatMatrix& U, const Vector<double>& w, Bound bound) {
    const std::int64_t n = U.rows();
    auto sq = new_vector<double>(n);
    auto out = new_vector<double>(n);
    double* sp = sq.mutable_data();
    const double* wp = w.data();
    double* op = out.mutable_data();
    {
        WithoutGil nogil;  // plain buffers only
        U.visit([&](const auto& view) { k::row_sq_norms(view, sp); });
        bound(sp, wp, n, op);
    }
    return out;
}

// The same bounds from squared row norms already computed.
template <typename Bound>
py::array_t<double> bound_sq(const Vector<double>& sq, const Vector<double>& w, Bound bound) {
    const std::int64_t n = sq.size();
    auto out = new_vector<double>(n);
    const double* sp = sq.data();
    const double* wp = w.data();
    double* op = out.mutable_data();
    {
        WithoutGil nogil;  // plain buffers only
        bound(sp, wp, n, op);
    }
    return out;
}

py::array_t<double> bound_lg_sq(const Vector<double>& sq, const Vector<double>& w, double w_sum,
                                double reg_lambda) {
    if (reg_lambda == 0) raise(PyExc_ZeroDivisionError, "float division");
    const double a = 32.0 / reg_lambda;
    return bound_sq(sq, w, [&](const double* s, const double* wp, std::int64_t n, double* out) {
        k::logistic_bound(s, wp, n, w_sum, a, out);
    });
}

py::array_t<double> bound_svm_sq(const Vector<double>& sq, const Vector<double>& w, double w_sum,
                                 double w_sum_complement, double reg_lambda) {
    return bound_sq(sq, w, [&](const double* s, const double* wp, std::int64_t n, double* out) {
        k::svm_bound(s, wp, n, w_sum, w_sum_complement, reg_lambda, out);
    });
}

py::array_t<double> bound_lg(const FloatMatrix& U, const Vector<double>& w, double w_sum,
                             double reg_lambda) {
    if (reg_lambda == 0) raise(PyExc_ZeroDivisionError, "float division");
    const double a = 32.0 / reg_lambda;
    return bound_rows(U, w, [&](const double* sq, const double* wp, std::int64_t n, double* out) {
        k::logistic_bound(sq, wp, n, w_sum, a, out);
    });
}

py::array_t<double> bound_svm(const FloatMatrix& U, const Vector<double>& w, double w_sum,
                              double w_sum_complement, double reg_lambda) {
    return bound_rows(U, w, [&](const double* sq, const double* wp, std::int64_t n, double* out) {
        k::svm_bound(sq, wp, n, w_sum, w_sum_complement, reg_lambda, out);
    });
}

double as_double(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

py::object unified_norm_lg(const Imports& d, const Args& a) {
    const double reg_lambda = a.get<double>("reg_lambda");
    py::object U = d["np"].attr("asarray")(a["U"]);
    const bool single = py::reinterpret_borrow<py::array>(U).ndim() == 1;
    if (single) U = U.attr("reshape")(1, -1);
    py::array_t<double> out = logistic_bound(d, U, a["w"], a["w_sum"], reg_lambda);
    if (single) return out[py::int_(0)];
    return out;
}

py::object sensitivity_unified(const Imports& d, const Args& a) {
    py::object np = d["np"];
    py::object module = d["module"];
    py::object X = a["X"];
    py::object y = a["y"];
    py::object w = a["w"];
    py::object dtype = a["dtype"];
    const double reg_lambda = a.get<double>("reg_lambda");
    const bool svm = a.truthy("use_for_svm_unified");
    py::object return_info = a["return_info"];

    // Lists and frames are read as the array they hold.
    if (!truthy(d["issparse"](X))) X = np.attr("asarray")(X);
    const auto [n_samples, n_features] = unpack_shape2(X);
    (void)n_features;
    py::object y_arr = labels_of(d, y, n_samples);
    py::list classes = module.attr("_to_python_obj")(np.attr("unique")(y_arr));
    if (!dtype.is_none()) {
        const bool differs = !compare(X.attr("dtype").attr("name"), dtype, Py_EQ);
        X = X.attr("astype")(dtype, "copy"_a = differs);
    }
    // Empty weights stand for the weights of no rows; rows need one each.
    // Weights the working dtype cannot hold (float32 and weights beyond its
    // range) are scaled for the decomposition, which sees only their ratios;
    // the bounds, which grow with the weights, read them exact (`bounded`),
    // and so do the singular values kept for estimation (`root` times those
    // of the scaled rows).
    py::object bounded = py::none();
    double root_factor = 1.0;
    if (w.is_none() || n_samples > 0 || py::int_(np.attr("size")(w)).cast<py::ssize_t>() > 0) {
        py::tuple scaled = d["working_weights"](w, X);
        w = scaled[0];
        bounded = scaled[1];
        root_factor = scaled[2].cast<double>();
    }
    // Rows of every class, once: the class weights and the loop both need them.
    std::vector<py::object> rows;
    for (py::handle c : classes) {
        rows.push_back(np.attr("where")(y_arr.attr("__eq__")(c))[py::int_(0)]);
    }
    py::object class_weight = a["class_weight"];
    if (!class_weight.is_none()) {
        // The factor of a row is its label's; rows of one class share the label.
        py::object cw = np.attr("ones")(n_samples, "dtype"_a = dtype);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            cw.attr("__setitem__")(rows[i], class_weight.attr("get")(classes[i], 1.0));
        }
        w = w * cw;
        if (!bounded.is_none()) bounded = bounded * cw;
    }
    if (bounded.is_none()) bounded = w;
    const bool sparse = truthy(d["issparse"](X));
    // Sparse rows with the bias column, made when first needed: the leverage
    // of one-hot rows is read from X's own arrays (see `structured` below).
    py::object work = py::none();
    auto sparse_work = [&]() -> py::object {
        if (work.is_none()) work = d["with_ones_column"](X, "dtype"_a = dtype);
        return work;
    };
    // The rows of a class with the bias column. Dense rows are read a block at
    // a time by the decomposition, which adds the column to each block: no
    // copy of X with the column, nor of a class's rows, is made.
    auto class_rows = [&](py::handle idxs) -> py::object {
        if (sparse) return sparse_work()[idxs];
        // The dtype [X | 1] would have, the column being of the working dtype.
        py::object ones_dtype = dtype.is_none() ? np.attr("float64") : dtype;
        return d["Rows"](X, idxs, "intercept"_a = true,
                         "dtype"_a = np.attr("result_type")(X.attr("dtype"), ones_dtype));
    };

    // Leverage scores alone, of every direction, as `orth_sq_norms` would
    // take a sparse class's one-hot columns through their structure: from the
    // rows of X and a column of ones read in place (None where the rows hold
    // no wide block of indicators, or values that are no numbers: the
    // decomposition of the class's rows then takes them as before). The
    // estimation state of such rows is held by their categories
    // (`indicator_state`): a basis of a one-hot column would be as wide and
    // as long as its categories.
    const bool structured = sparse && a["n_components"].is_none() &&
                            (compare(a["solver"], py::str("auto"), Py_EQ) ||
                             compare(a["solver"], py::str("full"), Py_EQ)) &&
                            !truthy(a["solver_kwargs"]);
    if (structured) {
        // Rows read in place by every class: as CSR, column numbers sorted and
        // duplicates summed, made once (in a copy: X may be the caller's).
        X = X.attr("tocsr")();
        if (!truthy(X.attr("has_canonical_format"))) {
            X = X.attr("copy")();
            X.attr("sum_duplicates")();
        }
    }
    py::dict info;
    auto sensitivities = np.attr("zeros")(n_samples);
    py::object w_sum_all = np.attr("sum")(bounded);
    py::object orth_sq_norms = module.attr("orth_sq_norms");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        py::object idxs = rows[i];
        py::object w_class = w[idxs];
        py::object w_class_bounded = bounded[idxs];
        py::object w_sum_class = np.attr("sum")(w_class_bounded);
        const double w_sum = as_double(w_sum_class);
        const double w_complement = as_double(w_sum_all - w_sum_class);
        const bool incorporate = truthy(np.attr("any")(w_class.attr("__ne__")(1)));
        // The rows are scaled by sqrt(w) inside the decomposition, a block at
        // a time; only the squared row norms of its U are needed here.
        py::object root = incorporate ? np.attr("sqrt")(w_class) : py::object(py::none());
        py::object state = py::none();
        if (structured && truthy(return_info)) {
            state = d["indicator_state"](X, idxs, w_class_bounded);
        }
        // A basis is decomposed only where the state is not held otherwise.
        const bool with_basis = truthy(return_info) && state.is_none();
        auto decompose = [&]() -> py::object {
            if (structured) {
                py::object sq = d["rows_leverage"](X, idxs, root);
                if (!sq.is_none()) return sq;
            }
            return orth_sq_norms(class_rows(idxs), "root"_a = root, "n_components"_a = a["n_components"],
                                 "solver"_a = a["solver"], "solver_kwargs"_a = a["solver_kwargs"],
                                 "return_s_vt"_a = py::bool_(with_basis));
        };
        py::object res;
        try {
            res = decompose();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) || str(e.value()) != kNotFinite) throw;
            // Rows that overflowed the working precision: carry on in double,
            // for this class and every later one.
            if (sparse) {
                work = sparse_work().attr("astype")(np.attr("float64"));
            } else {
                X = X.attr("astype")(np.attr("float64"));
            }
            res = decompose();
        }
        py::object sq;
        if (!state.is_none()) {
            sq = res;
            state["w_sum"] = w_sum_class;
            info[classes[i]] = state;
        } else if (with_basis) {
            py::tuple t = res;
            sq = t[0];
            py::object s = t[1];
            py::object vt = t[2];
            // The directions kept for estimation are cut at the rounding of
            // the precision the rows were decomposed in (that of s), as the
            // union of this state alone cuts them (on the state's own shape):
            // a float32 state keeps no direction of float32 rounding alone,
            // which would make D_inv huge.
            py::object cut = py::reinterpret_steal<py::object>(PySlice_New(
                nullptr, d["above_rounding"](s, vt.attr("shape"), s.attr("dtype")).ptr(),
                nullptr));
            s = s[cut];
            vt = vt[cut];
            // In float64: the exact weights' singular values may lie beyond
            // the working dtype.
            if (root_factor != 1.0) {
                s = s.attr("astype")(np.attr("float64")) * py::float_(root_factor);
            }
            py::dict entry;
            entry["D"] = s.attr("reshape")(-1, 1) * vt;
            entry["D_inv"] = py::object(vt.attr("T")) / s;
            entry["n_components"] = py::int_(py::len(s));
            entry["w_sum"] = w_sum_class;
            info[classes[i]] = entry;
        } else {
            sq = res;
        }
        const Vector<double> norms = vector_arg<double>(sq, "squared row norms");
        if (norms.size() != static_cast<std::int64_t>(py::len(idxs))) {
            raise(PyExc_ValueError, format("the basis has {} rows for {} rows of class {!r}",
                                           norms.size(), py::len(idxs), classes[i]));
        }
        const Vector<double> wc = row_weights(w_class_bounded, sq);
        py::array_t<double> bound = svm ? bound_svm_sq(norms, wc, w_sum, w_complement, reg_lambda)
                                        : bound_lg_sq(norms, wc, w_sum, reg_lambda);
        sensitivities.attr("__setitem__")(idxs, bound);
    }
    if (truthy(return_info)) return py::make_tuple(sensitivities, info);
    return sensitivities;
}

}  // namespace

py::array_t<double> logistic_bound(const Imports& d, py::handle U, py::handle w,
                                   py::handle w_sum, double reg_lambda) {
    if (reg_lambda == 0) raise(PyExc_ZeroDivisionError, "float division");
    const FloatMatrix Ua = float_matrix_arg(U, "U");
    const Vector<double> wa = row_weights(w, Ua.array);
    return bound_lg(Ua, wa, as_double(w_sum), reg_lambda);
}

void def_unified(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("sensitivity_unified")
            .arg("X")
            .arg("y")
            .arg("w", py::none())
            .arg("n_components", py::none())
            .arg("class_weight", py::none(), "Dict[Any, float]")
            .arg("reg_lambda", py::float_(1.0), "float")
            .arg("solver", py::str("auto"), "str")
            .arg("solver_kwargs", py::none())
            .arg("use_for_svm_unified", py::bool_(false), "bool")
            .arg("return_info", py::bool_(false), "bool")
            .arg("dtype", py::none(), "str"),
        [d](const Args& a) { return sensitivity_unified(*d, a); },
        "Per-class leverage bounds for classification rows.\n\n"
        "The rows of each class, scaled by sqrt(w) and extended by a bias column, are "
        "decomposed\nonce (`orth` with `n_components`, `solver`, `solver_kwargs`). A row's "
        "logistic bound is\n32 / reg_lambda * (2 w / W + leverage) * W, W the class's weight; "
        "with `use_for_svm_unified`\nthe one-vs-all SVM bound is used instead. `class_weight` "
        "multiplies the weights per label.\nWith `return_info`, returns (sensitivities, state), "
        "state[label] = {\"D\", \"D_inv\",\n\"n_components\", \"w_sum\"}; of sparse rows of "
        "15 columns or more (every component kept),\n{\"categories\", \"category_weights\", "
        "\"category_means\", \"residual\", \"n_components\",\n\"n_features\", \"w_sum\"}: "
        "the categories of one one-hot column, their weights and means over\nthe other "
        "columns with the intercept, and the basis of the rows' residual.");

    def(m,
        Signature("_unified_norm_lg")
            .arg("U")
            .arg("w")
            .arg("w_sum")
            .arg("reg_lambda", py::float_(1.0), "float")
            .returns("Union[np.ndarray, float]"),
        [d](const Args& a) { return unified_norm_lg(*d, a); },
        "The logistic bound 32 / reg_lambda * (2 w / w_sum + ||U_i||^2) * w_sum of every row "
        "of `U`\n(a scalar for a single 1-D row).");
}

}  // namespace nimbrel::logit_coreset
