// Practical and offline k-means sensitivities: k centres seeded by weighted
// k-means++ on the data itself, every row's nearest centre and distance, the
// clusters' weights and inertias, and bounds built from them.
#include "cluster_coreset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace nimbrel::cluster_coreset {

namespace {

// Cut the centre list to the clusters actually found.  `stacklevel` counts
// Python frames only: a C++ caller has none.
py::object adjust_centers(const Imports& d, py::handle centers_ind, py::handle actual,
                          py::handle planned, int stacklevel) {
    if (!compare(actual, planned, Py_LT)) return py::reinterpret_borrow<py::object>(centers_ind);
    if (py::isinstance<py::array>(centers_ind) &&
        py::reinterpret_borrow<py::array>(centers_ind).ndim() == 0) {
        raise(PyExc_ValueError, "centers_ind must be a one-dimensional array of row numbers");
    }
    warn("Number of actual distinct clusters found (" + str(actual) + ") smaller than planned (" +
             str(planned) +
             "), possibly due to duplicate points in X. Center indices array will be adjusted.",
         PyExc_UserWarning, stacklevel);
    return centers_ind[d["slice"](py::none(), actual)];
}

// Rows whose largest magnitude lies far from 1 are worked divided by the
// power of two near it (exact, and the bounds read only ratios of squared
// distances): above 2^256 their squared distances, times weights and summed,
// come near float64's largest value (the seeding refuses infinite ones), and
// below 2^-16 they sink under the eps that guards the bounds' denominators,
// then into subnormals and zero (all rows alike to the seeding). Rows between
// are worked as they are.
constexpr int kLargestExponent = 256;
constexpr int kSmallestExponent = -16;

// X divided by such a power of two (a frame as its array), or X itself:
// float values, all finite, only (the seeding refuses the rest as it is).
py::object at_working_scale(const Imports& d, py::object X) {
    const bool sparse = truthy(d["issparse"](X));
    py::object values = sparse || py::isinstance<py::array>(X) ? X : d["np"].attr("asarray")(X);
    py::object dtype = values.attr("dtype");
    if (dtype.attr("kind").cast<std::string>() != "f") return X;
    const int exponent = scale_exponent(largest_magnitude(d, values));
    if (exponent <= kLargestExponent && exponent >= kSmallestExponent) return X;
    if (!sparse) return d["np"].attr("ldexp")(values, -exponent);
    py::object scaled = X.attr("tocsr")("copy"_a = true);
    scaled.attr("data") = d["np"].attr("ldexp")(scaled.attr("data"), -exponent);
    return scaled;
}

py::object centre_sensitivities(const Imports& d, const Args& a, bool practical) {
    py::object X = a["X"];
    const auto [n, cols] = unpack_shape2(X);
    py::object w = check_weights(a["w"], X);
    X = at_working_scale(d, X);
    const py::object dtype = a["dtype"];
    if (!dtype.is_none()) {
        py::object current = py::getattr(X, "dtype", py::none());
        const bool same = !current.is_none() && str(current.attr("name")) == str(dtype);
        X = X.attr("astype")(dtype, "copy"_a = !same);
    }
    const py::object k_obj = a["k"];
    // The seeding refuses a k it cannot serve (more centres than rows) with its
    // own error; past it, k is a row count.
    py::tuple seeded = d["module"].attr("kmeans_plusplus_w")(X, k_obj, "w"_a = w,
                                                             "random_state"_a = a["random_state"]);
    const auto kk = k_obj.cast<std::int64_t>();
    const double alpha = 16.0 * (std::log(static_cast<double>(kk)) + 2.0);
    py::object centre_idx = seeded[1];
    py::object centres_obj = d["np"].attr("asarray")(seeded[0], "dtype"_a = d["np"].attr("float64"));
    const py::array centres_arr = py::reinterpret_borrow<py::array>(centres_obj);
    const py::ssize_t n_centres = centres_arr.ndim() == 2 ? centres_arr.shape(0) : 0;
    if (centres_arr.ndim() != 2 || centres_arr.shape(1) != cols || n_centres < 1) {
        raise(PyExc_ValueError, format("the seeding returned centres of shape {} for data with {} "
                                       "columns", centres_obj.attr("shape"), cols));
    }
    const Vector<double> centres = vector_arg<double>(centres_obj.attr("ravel")(), "centres");

    const FloatMatrix Xa = dense_float(d, X);
    const Vector<double> wa = vector_arg<double>(w, "w", Cast::SameKind);
    if (wa.size() != n) raise(PyExc_ValueError, "w must hold one weight per row of X");
    auto nearest = new_vector<std::int64_t>(n);
    auto dist = new_vector<double>(n);
    auto sens = new_vector<double>(n);
    std::vector<std::int64_t> count(static_cast<std::size_t>(n_centres));
    std::vector<double> size(static_cast<std::size_t>(n_centres));
    std::vector<double> inertia(static_cast<std::size_t>(n_centres));
    std::int64_t* np_ = nearest.mutable_data();
    double* dp = dist.mutable_data();
    double* sp = sens.mutable_data();
    const double* wp = wa.data();
    const double* cp = centres.data();
    std::vector<double> cluster_size;
    {
        // Only the buffers read above are touched until the GIL is taken back.
        WithoutGil nogil;
        if (n_centres > 0) {
            Xa.visit([&](const auto& view) { k::nearest_centres(view, cp, n_centres, np_, dp); });
        }
        k::cluster_totals(np_, dp, wp, n, n_centres, count.data(), size.data(), inertia.data());
        // Clusters: the centres some row is nearest to, in ascending number.
        double total_inertia = 0, total_weight = 0;
        for (py::ssize_t c = 0; c < n_centres; ++c) {
            if (count[c] == 0) continue;
            cluster_size.push_back(size[c]);
            total_inertia += inertia[c];
            total_weight += size[c];
        }
        const double eps = std::numeric_limits<double>::epsilon();
        if (practical) {
            k::practical_sensitivities(np_, dp, wp, n, size.data(), inertia.data(), alpha,
                                       total_inertia / total_weight, eps, sp);
        } else {
            k::offline_sensitivities(np_, dp, wp, n, size.data(), kk, total_inertia, eps, sp);
        }
    }
    const auto m = static_cast<py::ssize_t>(cluster_size.size());
    py::array_t<double> sizes(m);
    std::copy(cluster_size.begin(), cluster_size.end(), sizes.mutable_data());
    centre_idx = adjust_centers(d, centre_idx, py::int_(m), k_obj, 1);
    return py::make_tuple(sens, centre_idx, sizes, nearest);
}

Signature centre_signature(const char* name) {
    return Signature(name)
        .arg("X")
        .arg("w", py::none())
        .kwonly("k", py::int_(8), "int")
        .kwonly("dtype", py::none(), "Optional[str]")
        .kwonly("random_state", py::none(), "Union[int, Generator]");
}

}  // namespace

void def_centre_sensitivities(py::module_& m, const ImportsPtr& d) {
    def(m, Signature("_sq_distances").arg("X").arg("centres"),
        [d](const Args& a) -> py::object {
            const FloatMatrix Xa = dense_float(*d, a["X"]);
            const Matrix<double> c = matrix_arg<double>(a["centres"], "centres", Cast::SameKind);
            if (c.view.cols != Xa.cols()) {
                raise(PyExc_ValueError, "centres must be a matrix with the columns of X");
            }
            // The kernel reads the centres as one C-ordered block.
            const Vector<double> centres =
                vector_arg<double>(c.array.attr("ravel")("order"_a = "C"), "centres");
            const py::ssize_t k = c.view.rows, n = Xa.rows();
            py::array_t<double> out({k, n});
            double* op = out.mutable_data();
            const double* cp = centres.data();
            {
                WithoutGil nogil;  // plain buffers only
                Xa.visit([&](const auto& view) { k::sq_distances_to_centres(view, cp, k, op); });
            }
            return out;
        },
        "Squared Euclidean distances from every centre (rows of `centres`) to every row of "
        "`X`,\nshape (len(centres), len(X)), each a plain sum of squared differences.");

    def(m,
        Signature("adjust_centers_ind")
            .arg("centers_ind")
            .arg("n_clusters_actual")
            .arg("n_clusters_planned"),
        [d](const Args& a) {
            // A Python caller's frame is one above this call: the warning names
            // the line that called the caller.
            return adjust_centers(*d, a["centers_ind"], a["n_clusters_actual"],
                                  a["n_clusters_planned"], 2);
        },
        "`centers_ind` itself, or, when fewer distinct clusters were found than planned, its "
        "first\n`n_clusters_actual` entries (with a warning).");

    def(m, centre_signature("sensitivity_practical"),
        [d](const Args& a) { return centre_sensitivities(*d, a, true); },
        "Practical k-means sensitivities around `k` centres seeded by weighted k-means++.\n\n"
        "s_i = alpha*w_i*d_i^2/(c+eps) + 2*alpha*CI(c_i)/(CS(c_i)*(c+eps)) + 4*n/CS(c_i), alpha = "
        "16*(ln k + 2),\nd_i the distance to the nearest centre, CS/CI a cluster's weight and "
        "inertia, c = I/W the mean cost\n(I the total inertia, W the total weight).  Scaling X "
        "leaves the sensitivities unchanged.\nReturns (sensitivities, centre row indices, cluster "
        "weights, nearest centre of every row).\n`random_state` (None, an int seed or a Generator) "
        "draws the centres; None leaves them\nto numpy's global generator.");

    def(m, centre_signature("sensitivity_offline"),
        [d](const Args& a) { return centre_sensitivities(*d, a, false); },
        "Offline k-means sensitivities around `k` centres seeded by weighted k-means++.\n\n"
        "s_i = w_i*d_i^2/(2*I+eps) + w_i/(2*k*CS(c_i)): half a share of the total inertia I and "
        "half a\nshare of the cluster's weight CS.  Scaling X leaves the sensitivities unchanged."
        "\nReturns (sensitivities, centre row "
        "indices, cluster weights, nearest centre of every row).\n`random_state` (None, an int "
        "seed or a Generator) draws the centres; None leaves them\nto numpy's global generator.");
}

}  // namespace nimbrel::cluster_coreset
