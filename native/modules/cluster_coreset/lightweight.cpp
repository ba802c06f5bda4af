// Lightweight sensitivity: half the row's share of the total weight, half its
// share of the total weighted squared distance to the weighted mean (split by
// column in the per-feature variant), and its estimation state
// {"mu", "w_sum", "di_sum"} from which new rows are scored later.
#include "cluster_coreset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace nimbrel::cluster_coreset {

namespace {

constexpr double kGuard = 1e-20;  // added once to each total, never to the rows

const char* const kFeatureMismatch = "mu and X must have the same number of features";

struct Inner {
    py::object sens;
    py::object w_sum;
    py::object di_sum;
};

// A float64 vector of `size` entries from a value that may be a number.
Vector<double> per_column(const Imports& d, py::handle value, py::ssize_t size, const char* name,
                          const char* what) {
    py::object v = d["np"].attr("asarray")(value, "dtype"_a = d["np"].attr("float64"));
    if (py::reinterpret_borrow<py::array>(v).ndim() == 0) v = d["np"].attr("full")(size, v);
    const py::array arr = py::reinterpret_borrow<py::array>(v);
    if (arr.ndim() != 1 || arr.shape(0) != size) {
        raise(PyExc_ValueError, format("{} must hold one value per {} ({}), found shape {}", name,
                                       what, size, v.attr("shape")));
    }
    return vector_arg<double>(v, name);
}

// A total the state keeps, back at the rows' scale (it was worked divided by
// 2^`twice`), refused when float64 cannot hold it: a later estimate reads it
// as it is.
double held_total(double scaled, int twice, bool keep) {
    const double total = std::ldexp(scaled, twice);
    if (keep && !std::isfinite(total)) {
        raise(PyExc_ValueError,
              format("X is too large for the lightweight estimation state: its total "
                     "weighted squared distance to the mean, about 1e{}, is beyond the largest "
                     "float64 (about 1.8e308); divide X by a constant first, or build without "
                     "estimation",
                     static_cast<long long>(std::floor(std::log10(scaled) +
                                                       twice * std::log10(2.0)))));
    }
    return total;
}

// The formula itself, over validated weights and a given (or computed) total.
// Rows whose squared distances (times their weights) leave float64's range
// are worked divided by the power of two near their largest magnitude, which
// is exact: the shares di / (di_sum + guard) read the distances, the total
// and the guard all at that scale, and a computed total is scaled back.  Per
// feature, the deviations are weighted before they are squared, so the
// weights that enter them are divided by the power of two near their largest
// as well (the weight shares read them as they are).
// `keep_total`: the computed total is returned to be kept, so it must be
// held in float64 at the rows' scale.
Inner inner_sens(const Imports& d, py::handle X, py::handle w, py::handle mu, py::handle w_sum,
                 py::handle di_sum, bool per_feature, bool keep_total) {
    const auto [n, cols] = unpack_shape2(X);
    py::object mu_obj = d["np"].attr("asarray")(mu, "dtype"_a = d["np"].attr("float64"));
    if (py::reinterpret_borrow<py::array>(mu_obj).ndim() != 1 ||
        py::reinterpret_borrow<py::array>(mu_obj).shape(0) != cols) {
        raise(PyExc_ValueError, kFeatureMismatch);
    }
    const FloatMatrix Xa = dense_float(d, X);
    const Vector<double> wa =
        weights_arg(w, Xa.array, py::kwargs(py::dict("dtype"_a = py::dtype::of<double>())));

    Inner out;
    if (w_sum.is_none()) {
        // Every caller passes the total; without one, it is the weights' sum.
        out.w_sum = d["np"].attr("sum")(wa.array);
    } else {
        out.w_sum = py::reinterpret_borrow<py::object>(w_sum);
    }
    const double total_weight = py::float_(out.w_sum).cast<double>();
    const bool computed = di_sum.is_none();

    auto sens = new_vector<double>(n);
    double* s = sens.mutable_data();
    const double* wp = wa.data();
    auto all_finite = [](const double* v, py::ssize_t count) {
        for (py::ssize_t i = 0; i < count; ++i) {
            if (!std::isfinite(v[i])) return false;
        }
        return true;
    };

    // One pass of the formula over rows divided by 2^exponent (the mean with
    // them), with the weights `kw` in the squared terms, whose squares are
    // thereby divided by 2^twice; the totals it read, at that scale, are left
    // in `totals`.
    std::vector<double> totals(static_cast<std::size_t>(per_feature ? cols : 1));
    py::object given_obj;
    if (!computed) {
        given_obj = per_feature ? py::reinterpret_borrow<py::object>(di_sum)
                                : py::object(py::float_(py::reinterpret_borrow<py::object>(di_sum)));
    }
    auto pass = [&](const FloatMatrix& rows, int exponent, const double* kw, int twice) {
        py::object mu_scaled =
            exponent == 0 ? mu_obj : d["np"].attr("ldexp")(mu_obj, -exponent);
        const Vector<double> mu_a = vector_arg<double>(mu_scaled, "mu");
        const double* mp = mu_a.data();
        // 1e-20 at the rows' own scale (infinite for rows far below it: the
        // distance share is then nothing, as it is for the rows themselves).
        const double guard = std::ldexp(kGuard, -twice);
        if (!per_feature) {
            const double given =
                computed ? 0.0
                         : std::ldexp(py::float_(given_obj).cast<double>(), -twice);
            double total = 0;
            {
                // Only the buffers taken above are touched until the GIL is back.
                WithoutGil nogil;
                rows.visit([&](const auto& view) { total = k::weighted_sq_distances(view, kw, mp, s); });
                const double denom = (computed ? total : given) + guard;
                for (py::ssize_t i = 0; i < n; ++i) {
                    s[i] = 0.5 * (wp[i] / total_weight) + 0.5 * (s[i] / denom);
                }
            }
            totals[0] = computed ? total : given;
            return;
        }
        py::object sums_obj;
        if (computed) {
            auto sums_new = new_vector<double>(cols);
            double* cs = sums_new.mutable_data();
            {
                WithoutGil nogil;  // plain buffers only
                rows.visit([&](const auto& view) { k::weighted_sq_deviation_sums(view, kw, mp, cs); });
            }
            sums_obj = sums_new;
        } else {
            const Vector<double> given = per_column(d, given_obj, cols, "di_sum", "feature of X");
            sums_obj = twice == 0 ? py::object(given.array)
                                  : d["np"].attr("ldexp")(given.array, -twice);
        }
        const Vector<double> sums = per_column(d, sums_obj, cols, "di_sum", "feature of X");
        std::vector<double> scale(static_cast<std::size_t>(cols));
        for (py::ssize_t j = 0; j < cols; ++j) {
            totals[j] = sums.data()[j];
            scale[j] = 0.5 / (sums.data()[j] + guard);
        }
        {
            WithoutGil nogil;  // plain buffers only
            for (py::ssize_t i = 0; i < n; ++i) s[i] = 0.5 * (wp[i] / total_weight);
            rows.visit([&](const auto& view) {
                k::add_weighted_sq_deviations(view, kw, mp, scale.data(), s);
            });
        }
    };

    int twice = 0;
    pass(Xa, 0, wp, 0);
    if (!all_finite(s, n) || !all_finite(totals.data(), static_cast<py::ssize_t>(totals.size()))) {
        // Overflowed squares: once more on the rows (and, per feature, the
        // weights) at about 1 (rows that hold NaN or infinity give the same
        // result again).
        const double largest = std::max(largest_magnitude(d, Xa.array), largest_magnitude(d, mu_obj));
        const int exponent = scale_exponent(largest);
        const int w_exponent = per_feature ? scale_exponent(largest_magnitude(d, wa.array)) : 0;
        if (exponent != 0 || w_exponent != 0) {
            const FloatMatrix scaled =
                exponent == 0 ? Xa : dense_float(d, d["np"].attr("ldexp")(Xa.array, -exponent));
            const Vector<double> kw =
                w_exponent == 0 ? wa
                                : vector_arg<double>(d["np"].attr("ldexp")(wa.array, -w_exponent), "w");
            twice = 2 * exponent + 2 * w_exponent;
            pass(scaled, exponent, kw.data(), twice);
        }
    }
    if (!computed) {
        out.di_sum = py::reinterpret_borrow<py::object>(di_sum);
    } else if (!per_feature) {
        out.di_sum = d["np"].attr("float64")(twice == 0 ? totals[0] : held_total(totals[0], twice, keep_total));
    } else {
        auto sums = new_vector<double>(cols);
        for (py::ssize_t j = 0; j < cols; ++j) {
            sums.mutable_data()[j] = twice == 0 ? totals[j] : held_total(totals[j], twice, keep_total);
        }
        out.di_sum = sums;
    }
    out.sens = sens;
    return out;
}

// The weighted mean of the rows, one value per column.
py::array_t<double> weighted_mean(const FloatMatrix& Xa, const Vector<double>& wa) {
    auto mu = new_vector<double>(Xa.cols());
    double* mp = mu.mutable_data();
    const double* wp = wa.data();
    {
        WithoutGil nogil;  // plain buffers only
        Xa.visit([&](const auto& view) { k::weighted_column_mean(view, wp, mp); });
    }
    return mu;
}

py::object sensitivity_lightweight(const Imports& d, const Args& a) {
    py::object X = a["X"];
    const auto [n, cols] = unpack_shape2(X);
    (void)cols;
    // A row with NaN or an infinite value would make every score NaN through
    // the mean (refused below, where the mean shows it); a negative weight
    // would score a row below zero; weights that are all zero leave no share
    // of a total to take.
    py::object w = check_weights(a["w"], X, py::dict("non_negative"_a = true, "nonzero"_a = true));
    const bool per_feature = a.truthy("per_feature");
    const bool return_info = a.truthy("return_info");

    py::object small_sens;
    if (n < 20) {
        check_finite(X, "X");
        // Too few rows for distances to mean anything: weight shares only.
        small_sens = d["np"].attr("ones")(n, "dtype"_a = d["np"].attr("float64")) / d["np"].attr("sum")(w) * w;
        if (!return_info) return small_sens;
    }
    const FloatMatrix Xa = dense_float(d, X);
    const Vector<double> wa = vector_arg<double>(w, "w");
    py::array_t<double> mu = weighted_mean(Xa, wa);
    if (!std::isfinite(largest_magnitude(d, mu))) {
        // The mean's pass is the finiteness check of the rows: NaN or an
        // infinite value in a column leaves that column's weighted sum NaN
        // or infinite whatever its weight (zero times either is NaN), so the
        // rows are read again for it only here, not on every call.
        check_finite(X, "X");
        // Weighted values beyond float64 in the sums: the mean of the rows
        // divided by a power of two, multiplied back (it is no larger than
        // they are).
        const int exponent = scale_exponent(largest_magnitude(d, Xa.array));
        if (exponent != 0) {
            const FloatMatrix scaled = dense_float(d, d["np"].attr("ldexp")(Xa.array, -exponent));
            mu = d["np"].attr("ldexp")(weighted_mean(scaled, wa), exponent).cast<py::array_t<double>>();
        }
    }
    py::object w_sum = d["np"].attr("sum")(w);
    Inner r = inner_sens(d, Xa.array, wa.array, mu, w_sum, py::none(), per_feature, return_info);
    py::object sens = small_sens ? small_sens : r.sens;
    if (!return_info) return sens;
    py::dict state;
    state["mu"] = mu;
    state["w_sum"] = r.w_sum;
    state["di_sum"] = r.di_sum;
    return py::make_tuple(sens, state);
}

}  // namespace

// The largest magnitude among the values of a float array or a sparse
// matrix (NaN when one is NaN), or 0 for no values.
double largest_magnitude(const Imports& d, py::handle values) {
    py::object a = truthy(d["issparse"](values)) ? py::reinterpret_borrow<py::object>(values)
                                                  : d["np"].attr("asarray")(values);
    if (py::int_(a.attr("size")).cast<py::ssize_t>() == 0) return 0.0;
    const double top = py::float_(a.attr("max")()).cast<double>();
    const double bottom = py::float_(a.attr("min")()).cast<double>();
    if (std::isnan(top) || std::isnan(bottom)) return std::numeric_limits<double>::quiet_NaN();
    return std::max(top, -bottom);
}

// The exponent e of the power of two that brings finite values whose largest
// magnitude is `largest` to [0.5, 1); 0 when there is nothing to scale.
int scale_exponent(double largest) {
    if (!std::isfinite(largest) || largest == 0) return 0;
    int e = 0;
    std::frexp(largest, &e);
    return e;
}


void def_lightweight(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("_lightweight_inner_sens")
            .arg("X", "np.ndarray")
            .arg("w", "np.ndarray")
            .arg("mu", "np.ndarray")
            .arg("w_sum", py::none(), "Optional[Union[float, np.floating]]")
            .arg("di_sum", py::none(), "Optional[Union[float, np.ndarray]]")
            .arg("per_feature", py::bool_(false), "bool"),
        [d](const Args& a) -> py::object {
            Inner r = inner_sens(*d, a["X"], a["w"], a["mu"], a["w_sum"], a["di_sum"],
                                 a.truthy("per_feature"), true);
            return py::make_tuple(r.sens, r.w_sum, r.di_sum);
        },
        "Lightweight sensitivities of the rows of `X` (weights `w`) around the mean `mu`.\n\n"
        "s_i = 0.5 * w_i / w_sum + 0.5 * w_i * |x_i - mu|^2 / (di_sum + 1e-20); per feature,\n"
        "the second half is a sum over columns of 0.5 * (w_i * (x_ij - mu_j))^2 / (di_sum_j + "
        "1e-20).\nA `di_sum` of None is computed from these rows. Returns (sensitivities, "
        "w_sum, di_sum).");

    def(m,
        Signature("sensitivity_lightweight")
            .arg("X")
            .arg("w", py::none())
            .arg("per_feature", py::bool_(false), "bool")
            .arg("return_info", py::bool_(false), "bool")
            .arg("dtype", py::none(), "Optional[str]")
            .returns("Union[np.ndarray, Tuple[np.ndarray, dict]]"),
        [d](const Args& a) { return sensitivity_lightweight(*d, a); },
        "Lightweight k-means sensitivities of the rows of `X` with weights `w`.\n\n"
        "Below 20 rows every row scores its share of the total weight. With `return_info`,\n"
        "returns (sensitivities, state), state = {\"mu\", \"w_sum\", \"di_sum\"} for "
        "estimate_lightweight.\n`dtype` is accepted for symmetry with the other sensitivities "
        "and does not change the result.");

    def(m,
        Signature("estimate_lightweight")
            .arg("X", "np.ndarray")
            .arg("w", "np.ndarray")
            .arg("mu", "np.ndarray")
            .arg("w_sum", "float")
            .arg("di_sum", "Union[float, np.ndarray]")
            .arg("per_feature", py::bool_(false), "bool")
            .returns("np.ndarray"),
        [d](const Args& a) -> py::object {
            py::object X = (*d)["np"].attr("atleast_2d")(a["X"]);
            py::object w = check_weights(a["w"], X);
            return inner_sens(*d, X, w, a["mu"], a["w_sum"], a["di_sum"], a.truthy("per_feature"),
                              false)
                .sens;
        },
        "Estimated lightweight sensitivities of new rows from a stored state (mu, w_sum, "
        "di_sum);\nthe state is not updated, so each row's score depends on that row alone.");
}

}  // namespace nimbrel::cluster_coreset
