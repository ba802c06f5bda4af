// Kernels behind the leverage of rows that hold one-hot encoded categories:
// passes over the stored entries of a CSR matrix, no Python.
#pragma once

#include <cstdint>

namespace nimbrel::kernels {

using csr_index_t = std::int64_t;

// What a pass over a CSR matrix's arrays found wrong, first met first.
enum class CsrStatus {
    Ok,
    BadPointers,     // indptr decreasing, negative or past the stored entries
    ColumnOutOfRange,
    Unsorted,        // a row's column numbers not strictly increasing
    BadMap,          // a category or place outside its range
};

// The columns of a CSR matrix (n rows; indptr holds n + 1 offsets into
// indices and data, each of which holds `stored` entries; n_cols columns) that
// may be one-hot indicators.  good[c]: every stored nonzero of column c is 1;
// counts[c]: its stored nonzeros; latest[c]: the largest good column before c
// that has a nonzero in a row where c has one (-1: none), looking at the
// nonzeros of good columns only.  A row's column numbers must increase
// strictly (Unsorted otherwise: the caller sorts and sums duplicates first).
CsrStatus csr_indicator_columns(const std::int64_t* indptr, csr_index_t n,
                                const std::int64_t* indices, const double* data,
                                csr_index_t stored, csr_index_t n_cols, bool* good,
                                std::int64_t* counts, std::int64_t* latest);

// The rows of a CSR matrix as in csr_indicator_columns, split into one group
// of category columns and the rest.  category[c] (c < n_cols): the category
// (0 <= category < k) that a nonzero in column c gives its row, -1 for columns
// outside the group; place[c]: the column of `residual` that column c's values
// go to (0 <= place < width), -1 for columns left out.  With r_i = root[i] (1
// when root is null):
//   residual[i, place[c]] = M[i, c] * r_i;
//   for each category j, mean_j = sum over its rows of (residual row * r_i)
//   over c_j = sum over its rows of r_i * r_i (row order; 0 when c_j is not
//   positive), and residual row i -= r_i * mean_j(i);
//   leverage[i] = r_i * r_i / c_j(i) (c_j(i) taken as 1 when not positive), 0
//   for a row of no category.
// A row with nonzeros in several category columns takes the last.
// `residual` has room for n rows of `width`, `leverage` for n entries.
CsrStatus csr_category_residual(const std::int64_t* indptr, csr_index_t n,
                                const std::int64_t* indices, const double* data,
                                csr_index_t stored, csr_index_t n_cols,
                                const std::int64_t* category, csr_index_t k,
                                const std::int64_t* place, csr_index_t width,
                                const double* root, double* residual, double* leverage);

}  // namespace nimbrel::kernels
