// Shared declarations of the k-means coreset module.
#pragma once

#include "nimbrel/toolkit.hpp"
#include "nimbrel/coreset.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/kmeans.hpp"

namespace nimbrel::cluster_coreset {

namespace k = nimbrel::kernels;

// Function bodies reach what the module imported at start-up through Imports
// ("np", "CoresetBase", "kmeans_plusplus_w", ...) and the module itself as
// "module" (functions looked up at call time, so a replaced one takes effect).

// X as a float matrix for the kernels: a sparse matrix is densified first (the
// distances to a mean or a centre are dense anyway).
FloatMatrix dense_float(const Imports& d, py::handle X, const char* name = "X");

// The weights in X's dtype (a frame has no single dtype: float64), through the
// package's weight rule; `options` are its further keywords.
py::object check_weights(py::handle w, py::handle X, py::dict options = py::dict());

// The largest magnitude among the values of a float array or a sparse
// matrix's stored values (NaN when one is NaN; 0 for none), and the exponent
// of the power of two that brings such a magnitude to [0.5, 1) (0 when it is
// not finite or is 0).
double largest_magnitude(const Imports& d, py::handle values);
int scale_exponent(double largest);

// Registration, in the module's definition order.
void def_lightweight(py::module_& m, const ImportsPtr& d);
void def_centre_sensitivities(py::module_& m, const ImportsPtr& d);
void build_coreset_kmeans(py::module_& m, const ImportsPtr& d);

}  // namespace nimbrel::cluster_coreset
