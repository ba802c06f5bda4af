// Length checks' companions: probability normalisation, conversion to plain
// Python values and dropping missing or infinite entries.
#include "array_ops.hpp"

#include "nimbrel/kernels/array_ops.hpp"

#include <limits>

namespace nimbrel::array_ops {

namespace {

template <class T>
py::object normalize_floats(py::array p) {
    const auto n = p.shape(0);
    const T inf_value = static_cast<T>(
        (static_cast<double>(std::numeric_limits<T>::max()) - 1.0) / (static_cast<double>(n) * 1.01));
    double sum = 0.0;
    T* data = static_cast<T*>(p.mutable_data());
    {
        py::gil_scoped_release nogil;  // the caller's buffer, written in place
        sum = kernels::clean_probabilities<T>(data, n, inf_value, std::numeric_limits<T>::epsilon());
    }
    if (sum < 0) raise(PyExc_ValueError, "Probabilities must not be negative");
    py::array_t<T> out(n);
    T* o = out.mutable_data();
    const T total = static_cast<T>(sum);
    for (py::ssize_t i = 0; i < n; ++i) o[i] = data[i] / total;
    return out;
}

py::object to_python_obj(const Deps& d, py::handle a) {
    py::object np = d.np;
    if (py::isinstance(a, np.attr("ndarray"))) return a.attr("tolist")();
    if (PyList_Check(a.ptr())) {
        py::list out;
        for (py::handle x : a) out.append(to_python_obj(d, x));
        return out;
    }
    if (PyTuple_Check(a.ptr())) {
        py::list out;
        for (py::handle x : a) out.append(to_python_obj(d, x));
        return py::tuple(out);
    }
    if (PyDict_Check(a.ptr())) {
        // Every key moves to the end once, in order, so the order is kept; the
        // caller's dictionary is converted in place.
        py::dict dict = py::reinterpret_borrow<py::dict>(a);
        py::list keys(dict.attr("keys")());
        for (py::handle k : keys) {
            py::object k_ = to_python_obj(d, k);
            py::object v_ = to_python_obj(d, dict[k]);
            dict.attr("pop")(k);
            dict[k_] = v_;
        }
        return dict;
    }
    // PyNumber_* give exact int/float objects (numpy's float64 subclasses float).
    if (py::isinstance(a, np.attr("integer"))) {
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Long(a.ptr()));
        if (!i) throw py::error_already_set();
        return i;
    }
    if (py::isinstance(a, np.attr("floating"))) {
        py::object f = py::reinterpret_steal<py::object>(PyNumber_Float(a.ptr()));
        if (!f) throw py::error_already_set();
        return f;
    }
    return py::reinterpret_borrow<py::object>(a);
}

}  // namespace

void def_normalize_probs(py::module_& m, const DepsPtr& d) {
    def(m,
        Signature("normalize_probs").arg("p", "Iterable").returns("np.ndarray"),
        [d](const Args& a) -> py::object {
            py::object np = d->np;
            py::object p = np.attr("asarray")(a["p"]);
            if (py::len(p) == 0) return np.attr("array")(py::list());
            py::object finfo = np.attr("finfo")(p.attr("dtype"));  // refuses non-float dtypes
            py::array arr = p;
            const bool simple = arr.ndim() == 1 && (arr.flags() & py::array::c_style) &&
                                arr.writeable();
            if (simple && is_dtype(arr, "float64")) return normalize_floats<double>(arr);
            if (simple && is_dtype(arr, "float32")) return normalize_floats<float>(arr);
            // Other float types and layouts: the same steps through numpy.
            if (truthy(p.attr("__lt__")(0).attr("any")())) {
                raise(PyExc_ValueError, "Probabilities must not be negative");
            }
            const double n = static_cast<double>(py::len(p));
            py::object inf = py::float_(std::numeric_limits<double>::infinity());
            py::object big = p.attr("dtype").attr("type")(
                (finfo.attr("max").cast<double>() - 1.0) / (n * 1.01));
            p[p.attr("__eq__")(inf)] = big;
            p[np.attr("isnan")(p)] = finfo.attr("eps");
            p[p.attr("__eq__")(py::int_(0))] = finfo.attr("eps");
            return p.attr("__truediv__")(np.attr("sum")(p));
        },
        "Turn non-negative scores into probabilities with no infinite, missing or zero\n"
        "entry.  +inf, NaN and 0 entries of a float array are replaced in place.");
}

void def_to_python_obj(py::module_& m, const DepsPtr& d) {
    def(m,
        Signature("_to_python_obj").arg("a", "Any").returns("Any"),
        [d](const Args& a) { return to_python_obj(*d, a["a"]); },
        "Turn numpy arrays and scalars, also nested in lists, tuples and dicts, into\n"
        "plain Python values.");
}

void def_filter_missing_and_inf(py::module_& m, const DepsPtr& d) {
    def(m,
        Signature("filter_missing_and_inf").arg("a"),
        [d](const Args& args) -> py::object {
            py::object a = args["a"];
            py::object values = a;
            const bool series = py::isinstance(a, d->pd.attr("Series"));
            if (series) values = a.attr("values");
            if (py::isinstance<py::array>(values) &&
                py::reinterpret_borrow<py::array>(values).ndim() == 1 && is_float_array(values)) {
                py::array_t<double, py::array::forcecast> v(values);
                const auto n = v.shape(0);
                py::array_t<bool> keep(n);
                const auto stride = v.strides(0) / static_cast<py::ssize_t>(sizeof(double));
                {
                    py::gil_scoped_release nogil;  // buffers owned here
                    kernels::finite_mask<double>(v.data(), n, stride, keep.mutable_data());
                }
                return a[keep];
            }
            py::object inf = py::float_(std::numeric_limits<double>::infinity());
            py::object ninf = py::float_(-std::numeric_limits<double>::infinity());
            py::object mask = d->pd.attr("isna")(a).attr("__invert__")();
            mask = mask.attr("__and__")(a.attr("__ne__")(inf));
            mask = mask.attr("__and__")(a.attr("__ne__")(ninf));
            return a[mask];
        },
        "Drop missing (NaN, None, NaT, NA) and infinite entries.");
}

}  // namespace nimbrel::array_ops
