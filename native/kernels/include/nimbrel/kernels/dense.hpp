// A read-only view of a dense matrix for the kernels.
#pragma once

#include <cstdint>

namespace nimbrel::kernels {

// Element (i, j) lies at data[i * row_stride + j * col_stride].  Strides are
// in elements and may be negative; the data is aligned for T (the toolkit's
// array entry guarantees both).
template <class T>
struct Dense {
    const T* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 0;
};

}  // namespace nimbrel::kernels
