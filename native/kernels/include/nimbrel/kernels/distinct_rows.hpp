// Distinct rows of a numeric matrix by value, in order of first appearance.
#pragma once

#include <cstdint>

#include "nimbrel/kernels/dense.hpp"

namespace nimbrel::kernels {

// Writes to out (room for X.rows entries), ascending, the position of the first
// row of every group of equal rows and returns how many it wrote.  Rows are
// equal when every element compares equal, as numbers compare (so -0.0 equals
// 0.0); a row holding NaN equals no row, itself included, and always starts a
// group of its own.  Instantiated for double and int64.
template <class T>
std::int64_t first_distinct_rows(const Dense<T>& X, std::int64_t* out);

}  // namespace nimbrel::kernels
