// Kernels behind the logistic-regression coreset: the bounds built from a
// row's squared norm in its class's basis (the norms themselves are
// row_sq_norms of regression.hpp), projections onto a stored basis, and the
// CountSketch of weighted, signed rows.
//
// Matrices are read through element strides (C order, Fortran order and views
// without a copy); every kernel accumulates in double.
#pragma once

#include <cstdint>

#include "nimbrel/kernels/dense.hpp"

namespace nimbrel::kernels {

// out[i] = (a * (2 * w[i] / w_sum + sq[i])) * w_sum, the logistic bound from a
// row's squared norm in its class's basis.
void logistic_bound(const double* sq, const double* w, std::int64_t n, double w_sum, double a,
                    double* out);

// The one-vs-all SVM bound from the squared norms:
//   max(9 w / W, 2 w / Wc) + 13 w / (4 W) + 125 (W + Wc) / (4 lambda) * (sq + w / (W + Wc)),
// W the class's weight and Wc that of all other classes.  A class without a
// complement (Wc == 0) has no other class to be told apart from, so the
// second term of the maximum does not exist for it.
void svm_bound(const double* sq, const double* w, std::int64_t n, double w_sum,
               double w_sum_complement, double reg_lambda, double* out);

// out[i] = ||scale[i] * ([X[i], 1] @ Q)||^2 (the 1 only with `bias`), Q given
// row-major with (cols + bias) rows and k columns; scale null means 1.
template <class T>
void projected_sq_norms(const Dense<T>& X, bool bias, const double* scale, const double* Q,
                        std::int64_t k, double* out);

// CountSketch: sketch[bucket[i]] += sign[i] * scale[i] * [X[i], 1] for every
// row in row order (the 1 only with `bias`; scale null means 1).  `sketch` is
// sketch_rows by (cols + bias), row-major, and is overwritten.  Every bucket
// is checked to lie in [0, sketch_rows) before anything is added; a bucket
// outside returns false and leaves `sketch` zero.
//
// Each sketch row receives its rows in ascending row order, exactly as a plain
// loop adds them, whatever the number of threads: the work is split by
// groups of sketch rows, never by rows of X.
template <class T>
bool count_sketch(const Dense<T>& X, bool bias, const double* scale, const double* sign,
                  const std::int64_t* bucket, std::int64_t sketch_rows, double* sketch);

}  // namespace nimbrel::kernels
