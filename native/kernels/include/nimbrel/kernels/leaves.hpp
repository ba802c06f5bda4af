// Per-leaf totals of a fitted tree: rows grouped by the leaf they reached,
// the building block of refitting leaf values from data.
#pragma once

#include <cstdint>

namespace nimbrel::kernels {

// For every row i of [0, n) with leaf l = leaf[i]:
//   sum_a[l] += a[i];  sum_b[l] += b[i] (when b is not null);  rows[l] += 1.
// The outputs hold n_leaves entries each and are overwritten.  Rows are summed
// per fixed chunk and the chunks added in order, so the totals do not depend on
// the number of threads.  Returns -1, or the first row whose leaf lies outside
// [0, n_leaves) (the outputs are then unspecified).
std::int64_t leaf_totals(const std::int64_t* leaf, std::int64_t n, std::int64_t n_leaves,
                         const double* a, const double* b, double* sum_a, double* sum_b,
                         std::int64_t* rows);

}  // namespace nimbrel::kernels
