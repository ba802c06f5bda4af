// Sensitivities of rows grouped by the leaves of a regression tree: inside
// its leaf, a row matters when little weight lies beyond it in the order of
// some feature, or when its target lies far from the leaf's mean.
#pragma once

#include <cstdint>

#include "nimbrel/kernels/dense.hpp"

namespace nimbrel::kernels {

// For the n = X.rows rows, leaf[i] in [0, n_leaves) naming the leaf of row i,
// targets y and non-negative weights w (n entries each), writes out[i] =
//   0                                            when w[i] == 0, else
//   w[i] * max(4 * b[i], d[i] / D, w[i] / W)     where
// b[i] is the largest of 1 / P and 1 / S over every feature of the rows of
// i's leaf ordered by that feature (ascending, NaN last, ties in row order),
// P the weight up to and including i in that order and S the weight from i
// on; d[i] is (y[i] - mean of y over the leaf)^2, D the sum of all d (d / D
// taken as 0 when D is 0) and W the sum of all w.  A row without weight
// carries nothing to sample: its sensitivity is 0 (not 0 * 1 / 0).
//
// Leaves are independent and each writes only its own rows, and the two
// totals are added per fixed chunk in chunk order: the result does not depend
// on the number of threads.  Returns -1, or the first row whose leaf lies
// outside [0, n_leaves) (out is then unspecified).
template <class T>
std::int64_t partition_sensitivity(const Dense<T>& X, const double* y, const double* w,
                                   const std::int64_t* leaf, std::int64_t n_leaves, double* out);

}  // namespace nimbrel::kernels
