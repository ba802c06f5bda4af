// Shared declarations of the k-means coreset module.
#pragma once

#include "nimbrel/toolkit.hpp"
#include "nimbrel/kernels/kmeans.hpp"

namespace nimbrel::cluster_coreset {

namespace k = nimbrel::kernels;

// Libraries looked up once when the module loads.
struct Deps {
    py::module_ module;  // this module: functions looked up at call time
    py::object np;
    py::object issparse;
    py::object check_sample_weight;
    py::object slice;
};
using DepsPtr = std::shared_ptr<const Deps>;

// X as a dense float32 or float64 numpy array with element-aligned strides:
// sparse matrices are densified, other dtypes converted to float64.
py::array dense_float(const Deps& d, py::handle X);

// The matrix view the kernels read; `a` comes from dense_float.
template <class T>
k::Dense<T> dense_view(const py::array& a) {
    k::Dense<T> v;
    v.data = static_cast<const T*>(a.data());
    v.rows = a.shape(0);
    v.cols = a.shape(1);
    v.row_stride = a.strides(0) / static_cast<py::ssize_t>(sizeof(T));
    v.col_stride = a.strides(1) / static_cast<py::ssize_t>(sizeof(T));
    return v;
}

// A view of either float type, made while the GIL is held, visited without it.
struct AnyDense {
    bool single = false;
    k::Dense<float> f32;
    k::Dense<double> f64;
};

inline AnyDense any_dense(const py::array& a) {
    AnyDense v;
    v.single = is_dtype(a, "float32");
    if (v.single) {
        v.f32 = dense_view<float>(a);
    } else {
        v.f64 = dense_view<double>(a);
    }
    return v;
}

// Call f(Dense<float>) or f(Dense<double>); touches no Python object.
template <class F>
void with_dense(const AnyDense& v, F&& f) {
    if (v.single) {
        f(v.f32);
    } else {
        f(v.f64);
    }
}

// `_check_sample_weight(w, X, dtype=X.dtype)`.
py::object check_weights(const Deps& d, py::handle w, py::handle X);

// A 1-D float64 C-contiguous copy (or view) of a vector.
using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Registration, in the module's definition order.
void def_lightweight(py::module_& m, const DepsPtr& d);
void def_centre_sensitivities(py::module_& m, const DepsPtr& d);
void def_seeding(py::module_& m, const DepsPtr& d);
void build_coreset_kmeans(py::module_& m, const DepsPtr& d);

}  // namespace nimbrel::cluster_coreset
