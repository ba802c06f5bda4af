// Array entry and the kernels' executor; see arrays.hpp.
#include "nimbrel/arrays.hpp"

#include "nimbrel/kernels/parallel.hpp"

#include <cstdint>

namespace nimbrel {

namespace py = pybind11;

namespace {

// Passed as from_any's extra flag where the result must be a fresh array even when the input
// already fits, as for force_copy in convert and for InPlace's work copy.
constexpr int kEnsureCopy = 0x0020;  // NPY_ARRAY_ENSURECOPY

// numpy is imported once through Once and handed back as a new reference on each call.
py::object np() {
    static Once<py::object> numpy;
    return numpy.get([] { return py::object(py::module_::import("numpy")); });
}

// Maps Cast to the casting keyword of numpy.can_cast; the final return only covers a value outside
// the enum.
const char* casting_name(Cast cast) {
    switch (cast) {
        case Cast::Safe: return "safe";
        case Cast::SameKind: return "same_kind";
        case Cast::Unsafe: return "unsafe";
    }
    return "safe";
}

// An ndarray is excluded even if it carries such attributes, so it is still taken as dense.
bool is_sparse(py::handle value) {
    // scipy's sparse types all carry these; scipy itself need not be loaded.
    return py::hasattr(value, "nnz") && py::hasattr(value, "toarray") &&
           !py::isinstance<py::array>(value);
}

// Bool, signed, unsigned and floating kinds count as numbers; complex ('c'), object and string
// dtypes do not.
bool numeric_kind(char kind) {
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// Converts a to dtype dt as a C-contiguous, aligned ndarray; FORCECAST lets any cast through, so a
// casting rule has to be checked before this call where one matters.
py::array from_any(const py::array& a, const py::dtype& dt, int extra) {
    auto& api = py::detail::npy_api::get();
    const int flags = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                      py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                      py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ |
                      py::detail::npy_api::NPY_ARRAY_FORCECAST_ | extra;
    // PyArray_FromAny steals the dtype reference.
    PyObject* out = api.PyArray_FromAny_(a.ptr(), dt.inc_ref().ptr(), 0, 0, flags, nullptr);
    // A null result means numpy has set the exception; it is raised unchanged.
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(out);
}

}  // namespace

namespace detail {

// None and sparse matrices are refused with TypeErrors naming the parameter; an ndarray is
// borrowed as it is, and anything else goes through numpy.asarray, whose errors pass unchanged.
py::array to_array(py::handle value, const char* name) {
    if (value.is_none()) {
        raise(PyExc_TypeError, format("{} must be an array of numbers, found None", name));
    }
    if (is_sparse(value)) {
        raise(PyExc_TypeError, format("{} must be a dense array, found a sparse matrix ({})", name,
                                      type_name(value)));
    }
    if (py::isinstance<py::array>(value)) return py::reinterpret_borrow<py::array>(value);
    return np().attr("asarray")(value);
}

// True when kernels can read a directly as dt: an equal dtype, a data pointer aligned to the item
// size and each stride a multiple of it. Contiguity is not tested here. Example: float64 a[::2]
// has stride 16, and 16 % 8 == 0, so it passes here but fails the C-contiguous test in convert.
bool kernel_ready(const py::array& a, const py::dtype& dt) {
    if (!compare(a.dtype(), dt, Py_EQ)) return false;  // byte order included
    const auto item = static_cast<py::ssize_t>(dt.itemsize());
    if (reinterpret_cast<std::uintptr_t>(a.data()) % static_cast<std::uintptr_t>(item) != 0) {
        return false;
    }
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (a.strides(i) % item != 0) return false;
    }
    return true;
}

// The kind is tested before can_cast, so a string array gets the "must hold numbers" text rather
// than the type text. a itself comes back only without force_copy and when it is kernel-ready and
// C-contiguous; otherwise a converted array.
py::array convert(const py::array& a, const py::dtype& dt, const char* name, Cast cast,
                  bool force_copy) {
    const char kind = a.dtype().kind();
    if (!numeric_kind(kind)) {
        raise(PyExc_TypeError,
              format("{} must hold numbers, found dtype {}", name, a.dtype()));
    }
    if (!truthy(np().attr("can_cast")(a.dtype(), dt, "casting"_a = casting_name(cast)))) {
        raise(PyExc_TypeError, format("{} must hold values of type {}, found dtype {}", name, dt,
                                      a.dtype()));
    }
    if (!force_copy && kernel_ready(a, dt) &&
        (a.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) {
        return a;
    }
    return from_any(a, dt, force_copy ? kEnsureCopy : 0);
}

}  // namespace detail

// No casting rule applies here: only 4-byte floats stay single precision and every other numeric
// kind becomes float64. Example: an int32 matrix has kind 'i', so single is false and a float64
// copy is made.
FloatMatrix float_matrix_arg(py::handle value, const char* name) {
    py::array a = detail::to_array(value, name);
    if (a.ndim() != 2) {
        raise(PyExc_ValueError,
              format("{} must be two-dimensional, found {} dimensions", name, a.ndim()));
    }
    const char kind = a.dtype().kind();
    if (kind == 'O') {
        // Python numbers in an object array: numpy's own conversion, its error
        // naming the offending value.
        a = a.attr("astype")(np().attr("float64"));
    } else if (!numeric_kind(kind)) {
        raise(PyExc_TypeError, format("{} must hold numbers, found dtype {}", name, a.dtype()));
    }
    FloatMatrix m;
    // float16 (itemsize 2) is not single and goes to double.
    m.single = kind == 'f' && a.dtype().itemsize() == 4;
    if (m.single) {
        const py::dtype dt = py::dtype::of<float>();
        m.array = detail::kernel_ready(a, dt) ? a : from_any(a, dt, 0);
        m.f32 = detail::dense_of<float>(m.array);
    } else {
        const py::dtype dt = py::dtype::of<double>();
        m.array = detail::kernel_ready(a, dt) ? a : from_any(a, dt, 0);
        m.f64 = detail::dense_of<double>(m.array);
    }
    return m;
}

// Only kind and item size are compared, not byte order or layout; a byte-swapped or strided view
// passes and InPlace then works on a copy.
template <class T>
bool in_place_ready(py::handle value) {
    if (!py::isinstance<py::array>(value)) return false;
    auto a = py::reinterpret_borrow<py::array>(value);
    const py::dtype dt = py::dtype::of<T>();
    return a.ndim() == 1 && a.writeable() && a.dtype().kind() == dt.kind() &&
           a.dtype().itemsize() == dt.itemsize();
}

// The weights are first checked, and possibly rescaled, by check_sample_weight with the caller's
// options, then converted like any vector argument.
Vector<double> weights_arg(py::handle w, py::handle X, py::kwargs options, const char* name) {
    return vector_arg<double>(check_sample_weight(w, X, std::move(options)), name);
}

// work_ is the target itself when kernels can write it directly, else a fresh copy that commit
// must write back.
template <class T>
InPlace<T>::InPlace(py::handle target, const char* name) {
    if (!in_place_ready<T>(target)) {
        raise(PyExc_TypeError, format("{} must be a writeable one-dimensional array of {}", name,
                                      py::dtype::of<T>()));
    }
    target_ = py::reinterpret_borrow<py::array>(target);
    const py::dtype dt = py::dtype::of<T>();
    if (detail::kernel_ready(target_, dt) &&
        (target_.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) {
        work_ = target_;
    } else {
        work_ = from_any(target_, dt, kEnsureCopy);
    }
}

template <class T>
void InPlace<T>::commit() {
    // The kernels already wrote into the caller's array, so nothing is copied.
    if (work_.is(target_)) return;
    // numpy writes through the caller's strides and byte order: exactly the
    // view's elements change.
    np().attr("copyto")(target_, work_, "casting"_a = "unsafe");
}

// InPlace and in_place_ready are defined for these three element types only.
template class InPlace<std::int64_t>;
template class InPlace<double>;
template class InPlace<float>;
template bool in_place_ready<std::int64_t>(py::handle);
template bool in_place_ready<double>(py::handle);
template bool in_place_ready<float>(py::handle);

// ---------------------------------------------------------------------------
// The executor
// ---------------------------------------------------------------------------

namespace {

// Both the dictionary key and the capsule name; PyCapsule_GetPointer needs the same name.
const char* const kExecutorKey = "nimbrel.kernel_executor";

// None means every available CPU. Otherwise get_param_int must give an int from 1 to 4096; its
// ValueError or TypeError is raised again as a ValueError chained to it, and other errors pass
// unchanged.
unsigned configured_threads() {
    py::object config = import_attr("nimbrel.configuration", "NimbrelConfiguration")();
    py::object value = config.attr("get_param")("num_threads");
    if (value.is_none()) return kernels::available_cpus();
    py::object n;
    try {
        n = config.attr("get_param_int")("num_threads");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        raise_in_except(e, PyExc_ValueError,
                        "num_threads must be a positive int, found " + nimbrel::repr(value));
    }
    // Compared as Python ints before cast<unsigned>, so a huge value gets the range message rather
    // than a cast error.
    if (!compare(n, py::int_(1), Py_GE) || !compare(n, py::int_(4096), Py_LE)) {
        raise(PyExc_ValueError,
              "num_threads must be a positive int of at most 4096, found " + nimbrel::repr(value));
    }
    return n.cast<unsigned>();
}

}  // namespace

// Returns at once when this module already has an executor. Otherwise the pool another module
// stored in the interpreter dictionary is reused when its abi matches; when it is absent or its
// abi differs, a new pool sized by configured_threads is made and stored over the entry.
void ensure_executor() {
    if (kernels::executor() != nullptr) return;
    // One pool for the whole process, whichever module asks first: it is kept
    // in the interpreter's own dictionary, where every module finds it.
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) throw py::error_already_set();
    // Borrowed reference; null when no module has stored a pool yet.
    PyObject* found = PyDict_GetItemString(shared, kExecutorKey);  // borrowed
    if (found != nullptr) {
        auto* ex = static_cast<kernels::Executor*>(PyCapsule_GetPointer(found, kExecutorKey));
        if (ex == nullptr) throw py::error_already_set();
        if (ex->abi == kernels::kExecutorAbi) {
            kernels::set_executor(ex);
            return;
        }
    }
    kernels::Executor* ex = kernels::make_pool_executor(configured_threads());
    // The capsule has no destructor, so the pool is never freed by it.
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(ex, kExecutorKey, nullptr));
    if (!capsule) throw py::error_already_set();
    if (PyDict_SetItemString(shared, kExecutorKey, capsule.ptr()) < 0) throw py::error_already_set();
    kernels::set_executor(ex);
}

}  // namespace nimbrel
