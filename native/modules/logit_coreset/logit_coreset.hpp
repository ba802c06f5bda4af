// Shared declarations of the logistic-regression coreset module.
#pragma once

#include "nimbrel/toolkit.hpp"
#include "nimbrel/coreset.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/logit.hpp"
#include "nimbrel/kernels/regression.hpp"

namespace nimbrel::logit_coreset {

namespace k = nimbrel::kernels;

// Function bodies reach what the module imported at start-up through Imports
// ("np", "CoresetBase", "svd_flip", ...) and the module itself as "module":
// the functions of this module and the frame helpers it imported are looked up
// there at call time, so a replaced one takes effect.

// The logistic bound (32 / reg_lambda) * (2 w / w_sum + ||U_i||^2) * w_sum of
// every row of the 2-D basis coordinates U, float64; `w` is one weight per row
// or a number.  reg_lambda 0 raises ZeroDivisionError "float division".
py::array_t<double> logistic_bound(const Imports& d, py::handle U, py::handle w,
                                   py::handle w_sum, double reg_lambda);

// `w` as one float64 per row of `rows` (a number counts for every row), under
// the package's weight rule.
Vector<double> row_weights(py::handle w, py::handle rows);

// `y` as a 1-D array with one label per row of X (n rows): a ValueError
// otherwise, as scores of rows without a label would silently stay zero.
py::object labels_of(const Imports& d, py::handle y, py::ssize_t n);

// A Python list of the given names, in order.
py::list names(std::initializer_list<const char*> items);

// Registration, in the module's definition order.
void build_coreset_lg(py::module_& m, const ImportsPtr& d);
void def_unified(py::module_& m, const ImportsPtr& d);
void def_union_estimate(py::module_& m, const ImportsPtr& d);
void def_logit(py::module_& m, const ImportsPtr& d);
void build_coreset_lg_binary(py::module_& m, const ImportsPtr& d);

}  // namespace nimbrel::logit_coreset
