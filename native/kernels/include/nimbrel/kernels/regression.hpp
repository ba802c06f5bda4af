// Kernels behind the regression coreset: per-row passes over the factors of a
// decomposition.
#pragma once

#include <cstdint>

#include "nimbrel/kernels/dense.hpp"

namespace nimbrel::kernels {

// out[i] = sum_j X[i, j]^2; returns sum_i out[i], summed per chunk of rows and
// the chunks in order, so the total does not depend on the thread count.
template <class T>
double row_sq_norms(const Dense<T>& X, double* out);

// s[i] = a[i] / a_total / 2 + b[i] / b_total / 2.  When b_total is zero the
// second share is undefined and the first one is taken whole: s[i] = a[i] /
// a_total.  s may alias a or b.
void half_shares(const double* a, double a_total, const double* b, double b_total,
                 std::int64_t n, double* s);

}  // namespace nimbrel::kernels
