// Length checks' companions: probability normalisation, conversion to plain
// Python values and dropping missing or infinite entries.
#include "array_ops.hpp"

#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/array_ops.hpp"

#include <limits>

namespace nimbrel::array_ops {

namespace {

// The caller's float array is cleaned in place (only its own elements, through
// its strides); the probabilities are a new array.
template <class T>
py::object normalize_floats(py::handle p_in) {
    InPlace<T> p(p_in, "p");
    const auto n = p.size();
    const T inf_value = static_cast<T>(
        (static_cast<double>(std::numeric_limits<T>::max()) - 1.0) / (static_cast<double>(n) * 1.01));
    auto out = new_vector<T>(n);
    T* data = p.data();
    T* o = out.mutable_data();
    double sum = 0.0;
    {
        WithoutGil nogil;  // private buffers, or the caller's own n contiguous elements
        sum = kernels::clean_probabilities<T>(data, n, inf_value, std::numeric_limits<T>::epsilon());
        if (sum >= 0) kernels::divide_by_total<T>(data, n, sum, o);
    }
    if (sum < 0) raise(PyExc_ValueError, "Probabilities must not be negative");
    p.commit();
    return out;
}

// a converted as the caller's interpreted code would: nesting deeper than the
// recursion limit (a list that holds itself) raises RecursionError.
class Nesting {
public:
    Nesting() {
        if (Py_EnterRecursiveCall(" while converting to Python objects") != 0) {
            throw py::error_already_set();
        }
    }
    ~Nesting() { Py_LeaveRecursiveCall(); }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
};

py::object to_python_obj(const Imports& d, py::handle a) {
    const Nesting depth;
    py::object np = d["np"];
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

void def_normalize_probs(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("normalize_probs").arg("p", "Iterable").returns("np.ndarray"),
        [d](const Args& a) -> py::object {
            py::object np = (*d)["np"];
            py::object p = np.attr("asarray")(a["p"]);
            if (py::len(p) == 0) return np.attr("array")(py::list());
            py::object finfo = np.attr("finfo")(p.attr("dtype"));  // refuses non-float dtypes
            if (in_place_ready<double>(p)) return normalize_floats<double>(p);
            if (in_place_ready<float>(p)) return normalize_floats<float>(p);
            // Other float types and shapes: the same steps through numpy.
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
            py::object total = np.attr("sum")(p);
            if (!truthy(np.attr("isfinite")(total))) {
                // The total overflows the type: scale by the largest entry first.
                py::object scaled = p.attr("__truediv__")(np.attr("max")(p));
                return scaled.attr("__truediv__")(np.attr("sum")(scaled));
            }
            return p.attr("__truediv__")(total);
        },
        "Turn non-negative scores into probabilities with no infinite, missing or zero\n"
        "entry.  +inf, NaN and 0 entries of a float array are replaced in place.");
}

void def_to_python_obj(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("_to_python_obj").arg("a", "Any").returns("Any"),
        [d](const Args& a) { return to_python_obj(*d, a["a"]); },
        "Turn numpy arrays and scalars, also nested in lists, tuples and dicts, into\n"
        "plain Python values.");
}

void def_filter_missing_and_inf(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("filter_missing_and_inf").arg("a"),
        [d](const Args& args) -> py::object {
            py::object a = args["a"];
            py::object values = a;
            if (py::isinstance(a, (*d)["pd"].attr("Series"))) values = a.attr("values");
            if (py::isinstance<py::array>(values) &&
                py::reinterpret_borrow<py::array>(values).ndim() == 1) {
                const char kind = py::reinterpret_borrow<py::array>(values).dtype().kind();
                const auto item = py::reinterpret_borrow<py::array>(values).dtype().itemsize();
                if (kind == 'f' && item <= 8) {
                    const Vector<double> v = vector_arg<double>(values, "a");
                    const auto n = v.size();
                    auto keep = new_vector<bool>(n);
                    bool* kp = keep.mutable_data();
                    {
                        WithoutGil nogil;  // a private or kernel-ready buffer, read only
                        kernels::finite_mask<double>(v.data(), n, kp);
                    }
                    return a[keep];
                }
            }
            // Anything else as interpreted code would do it: not isna(a), != inf,
            // != -inf, then a[mask] (errors are the ones numpy or pandas raise).
            auto checked = [](PyObject* r) {
                if (r == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(r);
            };
            py::object inf = py::float_(std::numeric_limits<double>::infinity());
            py::object ninf = py::float_(-std::numeric_limits<double>::infinity());
            py::object mask = checked(PyNumber_Invert((*d)["pd"].attr("isna")(a).ptr()));
            mask = checked(PyNumber_And(mask.ptr(), checked(PyObject_RichCompare(a.ptr(), inf.ptr(), Py_NE)).ptr()));
            mask = checked(PyNumber_And(mask.ptr(), checked(PyObject_RichCompare(a.ptr(), ninf.ptr(), Py_NE)).ptr()));
            return checked(PyObject_GetItem(a.ptr(), mask.ptr()));
        },
        "Drop missing (NaN, None, NaT, NA) and infinite entries.");
}

}  // namespace nimbrel::array_ops
