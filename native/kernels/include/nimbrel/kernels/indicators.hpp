// Kernels behind the leverage of rows that hold one-hot encoded categories:
// passes over the stored entries of a CSR matrix, no Python.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel::kernels {

using csr_index_t = std::int64_t;

// What a pass over a CSR matrix's arrays found wrong, first met first.
enum class CsrStatus {
    Ok,
    BadPointers,     // indptr decreasing, negative or past the stored entries
    ColumnOutOfRange,
    Unsorted,        // a row's column numbers not strictly increasing
    BadMap,          // a category or place outside its range
    RowOutOfRange,
};

// Rows of a CSR matrix as a kernel reads them: the matrix (indptr holds
// `source_rows` + 1 offsets into indices and data, each of which holds
// `stored` entries; `source_cols` columns), the rows taken (`rows`, n
// numbers below source_rows; every row in order when null, n = source_rows),
// and with `intercept` a column of ones after the matrix's own (column
// number source_cols).  The view has cols() columns.  The kernels check the
// offsets and rows once and then index by them: they must be memory no other
// thread writes (the binding's own copies).
struct CsrRows {
    const std::int64_t* indptr = nullptr;
    csr_index_t source_rows = 0;
    const std::int64_t* indices = nullptr;
    const double* data = nullptr;
    csr_index_t stored = 0;
    csr_index_t source_cols = 0;
    const std::int64_t* rows = nullptr;
    csr_index_t n = 0;
    bool intercept = false;
    csr_index_t cols() const { return source_cols + (intercept ? 1 : 0); }
};

// The columns of the view (cols() of them) that may be one-hot indicators.
// good[c]: every stored nonzero of column c is 1; counts[c]: its stored
// nonzeros; latest[c]: the largest good column before c that has a nonzero in
// a row where c has one (-1: none), looking at the nonzeros of good columns
// only.  A row's column numbers must increase strictly (Unsorted otherwise:
// the caller sorts and sums duplicates first).
// Which of them form the group taken apart, and which columns the residual
// keeps, is the caller's decision (`_indicator_plan` in Python), handed to
// the passes below as `category` and `place`.
CsrStatus csr_indicator_columns(const CsrRows& m, bool* good, std::int64_t* counts,
                                std::int64_t* latest);

// The rows of the view split into one group of category columns and the
// rest.  category[c] (c < cols()): the category (0 <= category < k) that a
// nonzero in column c gives its row, -1 for columns outside the group;
// place[c]: the column of `residual` that column c's values go to
// (0 <= place < width), -1 for columns left out.  With r_i = root[i] (1 when
// root is null):
//   residual[i, place[c]] = M[i, c] * r_i;
//   for each category j, mean_j = sum over its rows of (residual row * r_i)
//   over c_j = sum over its rows of r_i * r_i (row order; 0 when c_j is not
//   positive), and residual row i -= r_i * mean_j(i);
//   leverage[i] = r_i * r_i / c_j(i) (c_j(i) taken as 1 when not positive), 0
//   for a row of no category.
//   squares = the sum of the squares of the residual's values before the
//   means are taken off, plus the sum of r_i * r_i over the rows of a
//   category (the squared Frobenius norm of the group's columns and the
//   others': the whole matrix's scale, that tells rounding in the residual).
// A row with nonzeros in several category columns takes the last.
// `residual` has room for n rows of `width`, `leverage` for n entries.
CsrStatus csr_category_residual(const CsrRows& m, const std::int64_t* category, csr_index_t k,
                                const std::int64_t* place, csr_index_t width, const double* root,
                                double* residual, double* leverage, double* squares);

// The residual of csr_category_residual (the same maps and numbers) held by
// its nonzeros, for residuals of further groups of indicators, whose rows
// are nonzero only on the columns their category's rows hold.  One pass over
// the caller's entries copies each row's values times r (of columns with a
// place, stored zeros left out) into `values`/`columns` (row i's from
// offsets[i]), and its category into of_row; the rest reads only these.
// Each category's mean is kept on the columns its rows hold (`support`,
// sorted, category j's from support_start[j]; the sums made in row order,
// as csr_category_residual makes them).  A row of a category holds one entry
// per column of the category's support (its value less r times the mean), a
// row of none its own entries: `nonzeros` counts them, for the caller to
// size the arrays (or to take the dense residual instead).  A root that is
// no number makes squares NaN, as the dense residual's cells 0 * r would be.
struct CategoryResidual {
    std::vector<std::int64_t> of_row;
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> columns;
    std::vector<double> values;
    std::vector<std::int64_t> support_start;
    std::vector<std::int64_t> support;
    std::vector<double> means;
    std::int64_t width = 0;
    std::int64_t nonzeros = 0;
    double squares = 0.0;
};
CsrStatus csr_category_means(const CsrRows& m, const std::int64_t* category, csr_index_t k,
                             const std::int64_t* place, csr_index_t width, const double* root,
                             CategoryResidual& out, double* leverage);

// Writes the residual `made` (of n rows, by csr_category_means) as CSR:
// indptr (n + 1 offsets), indices and data (made.nonzeros entries each);
// column numbers increase along each row.
void write_category_residual(const CategoryResidual& made, const double* root, csr_index_t n,
                             std::int64_t* indptr, std::int64_t* indices, double* data);

}  // namespace nimbrel::kernels
