// The one way from a Python value to memory a kernel may read or write.
//
// Kernels run without the GIL and index raw pointers, so what they are given
// must be exactly what their loops assume: the element type asked for, native
// byte order, aligned for that type, and the shape the kernel was told.  Every
// compiled function turns its array arguments into these types first; an
// input that already qualifies is used as it is, anything else is copied once
// (a list, another dtype, big-endian, unaligned, a layout the loop cannot
// stride through).  Values that cannot become numbers of the asked type raise a
// TypeError or ValueError that names the argument.
//
// Reading a caller's array in place is safe for values (another thread writing
// it meanwhile changes results, not memory safety); a kernel that derives an
// index from values checks that index against what it owns.
#pragma once

#include "nimbrel/toolkit.hpp"
#include "nimbrel/kernels/dense.hpp"

#include <pybind11/numpy.h>

namespace nimbrel {

// How far a conversion may go from the input's dtype to the asked one (numpy's
// casting rules); "safe" never loses values.
enum class Cast { Safe, SameKind, Unsafe };

// A 1-D, C-contiguous, aligned, native-order array of T.
template <class T>
struct Vector {
    pybind11::array_t<T> array;  // the caller's array or a private copy
    const T* data() const { return array.data(); }
    std::int64_t size() const { return static_cast<std::int64_t>(array.size()); }
};

// A 2-D array of T seen through element strides (C or Fortran order, strided or
// reversed views read in place).
template <class T>
struct Matrix {
    pybind11::array array;
    kernels::Dense<T> view;
};

// A 2-D float matrix kept in its own precision: float32 stays float32, every
// other number type becomes float64.
struct FloatMatrix {
    pybind11::array array;
    bool single = false;
    kernels::Dense<float> f32;
    kernels::Dense<double> f64;
    std::int64_t rows() const { return single ? f32.rows : f64.rows; }
    std::int64_t cols() const { return single ? f32.cols : f64.cols; }
    // f(Dense<float>) or f(Dense<double>); touches no Python object, so it may
    // run without the GIL.
    template <class F>
    void visit(F&& f) const {
        if (single) {
            f(f32);
        } else {
            f(f64);
        }
    }
};

namespace detail {
pybind11::array to_array(pybind11::handle value, const char* name);
pybind11::array convert(const pybind11::array& a, const pybind11::dtype& dt, const char* name,
                        Cast cast, bool force_copy);
bool kernel_ready(const pybind11::array& a, const pybind11::dtype& dt);
template <class T>
kernels::Dense<T> dense_of(const pybind11::array& a) {
    kernels::Dense<T> v;
    v.data = static_cast<const T*>(a.data());
    v.rows = a.shape(0);
    v.cols = a.shape(1);
    v.row_stride = a.strides(0) / static_cast<pybind11::ssize_t>(sizeof(T));
    v.col_stride = a.strides(1) / static_cast<pybind11::ssize_t>(sizeof(T));
    return v;
}
}  // namespace detail

// `value` as a 1-D vector of T (a 0-d value is refused: ValueError).  With
// `copy`, the result never shares memory with the caller.
template <class T>
Vector<T> vector_arg(pybind11::handle value, const char* name, Cast cast = Cast::Safe,
                     bool copy = false) {
    pybind11::array a = detail::to_array(value, name);
    if (a.ndim() != 1) {
        raise(PyExc_ValueError, format("{} must be one-dimensional, found {} dimensions", name,
                                       a.ndim()));
    }
    Vector<T> v;
    v.array = pybind11::reinterpret_steal<pybind11::array_t<T>>(
        detail::convert(a, pybind11::dtype::of<T>(), name, cast, copy).release());
    return v;
}

// The weights of the rows of `X` under the package's weight rule
// (check_sample_weight with `options`), as float64 for a kernel.
Vector<double> weights_arg(pybind11::handle w, pybind11::handle X, pybind11::kwargs options,
                           const char* name = "w");

// `value` as a 2-D matrix of T; strided layouts are read in place.
template <class T>
Matrix<T> matrix_arg(pybind11::handle value, const char* name, Cast cast = Cast::Safe) {
    pybind11::array a = detail::to_array(value, name);
    if (a.ndim() != 2) {
        raise(PyExc_ValueError, format("{} must be two-dimensional, found {} dimensions", name,
                                       a.ndim()));
    }
    Matrix<T> m;
    const pybind11::dtype dt = pybind11::dtype::of<T>();
    m.array = detail::kernel_ready(a, dt) ? a : detail::convert(a, dt, name, cast, false);
    m.view = detail::dense_of<T>(m.array);
    return m;
}

// `value` as a 2-D float matrix (see FloatMatrix).
FloatMatrix float_matrix_arg(pybind11::handle value, const char* name);

// A caller's 1-D array of T that a function changes in place.  The kernel
// writes data()[0..size()); commit() then puts the values into exactly the
// caller's elements (through the caller's strides when it worked on a copy).
template <class T>
class InPlace {
public:
    InPlace(pybind11::handle target, const char* name);
    T* data() { return static_cast<T*>(work_.mutable_data()); }
    const T* data() const { return static_cast<const T*>(work_.data()); }
    std::int64_t size() const { return static_cast<std::int64_t>(work_.size()); }
    void commit();

private:
    pybind11::array target_;
    pybind11::array work_;
};

// True when `value` is a numpy array that InPlace<T> can take (dtype T in any
// byte order, 1-D, writeable).
template <class T>
bool in_place_ready(pybind11::handle value);

// A new 1-D array of n elements of T, owned by the caller of this function.
template <class T>
pybind11::array_t<T> new_vector(std::int64_t n) {
    return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(n));
}

}  // namespace nimbrel

namespace nimbrel {

// Make this module's kernels run on the process's executor: the pool the first
// module made, else a new one of `num_threads` threads (the configuration's
// setting, NIMBREL_NUM_THREADS in the environment; default: the CPUs the
// process may use), read once per process.  Needs the GIL.
void ensure_executor();

// Release the GIL around a kernel call, its executor made ready first.  Only
// plain buffers taken beforehand may be touched inside the scope.
class WithoutGil {
public:
    WithoutGil() = default;
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    struct Ready {
        Ready() { ensure_executor(); }
    } ready_;
    pybind11::gil_scoped_release release_;
};

}  // namespace nimbrel
