// Kernels behind the array helpers: one pass over raw buffers each, no Python.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nimbrel/kernels/dense.hpp"

namespace nimbrel::kernels {

using index_t = std::int64_t;

// Hash of a byte range; the caller supplies the interpreter's bytes hash so
// keys equal hash(row.tobytes()).
using BytesHash = std::int64_t (*)(const void* data, std::ptrdiff_t size);

// keys[i] = hash(bytes of row i) for n rows of row_bytes contiguous bytes each.
void hash_rows(const unsigned char* data, index_t n_rows, index_t row_bytes, BytesHash hash,
               std::int64_t* keys);

// True when every row's bytes equal those of the first row of its group
// (first[codes[i]]): a key collision between different rows makes it false, and
// so does a group code or first row out of range.
bool rows_equal_first_of_group(const unsigned char* data, index_t n_rows, index_t row_bytes,
                               const std::int64_t* codes, const std::int64_t* first,
                               index_t n_groups);

// Positions i (ascending) where element[i] is (or, with invert, is not) among
// test[0..m); returns how many were written to out (room for n).  NaN matches nothing.
template <class T>
index_t positions_in(const T* element, index_t n, const T* test, index_t m, bool invert,
                     index_t* out);

// out[i] = values[i] + step * (number of entries of sorted_unique below
// values[i], or at or below it when inclusive).  Returns false when a result
// does not fit in int64 (that entry is left as it was).
bool shift_by_rank(const std::int64_t* values, index_t n, const std::int64_t* sorted_unique,
                   index_t m, bool inclusive, std::int64_t step, std::int64_t* out);

// For each wanted key, the row whose key it is (the last such row when a key
// repeats); wanted keys with no row are skipped.  Returns the number written to
// rows (room for m).  Memory grows with the number of keys, not their span.
index_t rows_of_keys(const std::int64_t* keys, index_t n, const std::int64_t* wanted, index_t m,
                     std::int64_t* rows);

// Replace +inf by inf_value, NaN and 0 by eps in place; return the sum in
// double precision (+inf when it overflows a double).  Returns -1 (nothing
// written) when an entry is negative.
template <class T>
double clean_probabilities(T* p, index_t n, T inf_value, T eps);

// out[i] = p[i] / total for the non-negative entries p and their sum `total`;
// a total too large for T is handled by scaling with the largest entry first.
template <class T>
void divide_by_total(const T* p, index_t n, double total, T* out);

// keep[i] = entry i is finite (not NaN, not +-inf); returns the number kept.
template <class T>
index_t finite_mask(const T* a, index_t n, bool* keep);

// Rows of a matrix, put one after the other into a row-major float64 block:
// out[i * out_stride + j] = double(M[r_i, j]) (times scale[i] when scale is
// not null), r_i = index[i] (i itself when index is null), and with
// `with_intercept` out[i * out_stride + M.cols] = intercept (times scale[i]).
// The products are those of converting the rows first and scaling them
// afterwards.  The caller gives out_stride >= M.cols + with_intercept and room
// for n rows of it; without an index, n <= M.rows.  Returns false at the first
// index outside [0, M.rows) (rows before it are written).
template <class T>
bool take_rows(const Dense<T>& M, const std::int64_t* index, index_t n, const double* scale,
               bool with_intercept, double intercept, double* out, index_t out_stride);

// The rows of a block of M centred for a Gram matrix, written row-major into
// out (out_stride >= M.cols, room for M.rows rows): each value v = double(M[i,
// j]), rounded first to float when `single`, times inv_scale; then, with w_i =
// root[i]^2 (1 when root is null), mean = sum_i w_i v_i / sum_i w_i (zeros
// when that weight is not positive) and out row i = (v_i - mean) * root[i].
// `mean` receives the M.cols means.  The returned largest entry is that of the
// values before inv_scale (NaN when one is NaN); largest_square is the largest
// squared row norm of the scaled values.
struct BlockMoments {
    double weight = 0.0;
    double largest = 0.0;
    double largest_square = 0.0;
};

template <class T>
BlockMoments centre_rows_own_mean(const Dense<T>& M, bool single, double inv_scale,
                                  const double* root, double* mean, double* out,
                                  index_t out_stride);

// The rows of a block of M centred on a given mean, written row-major into out
// (out_stride >= M.cols + with_intercept, room for M.rows rows): out[i, j] =
// ((v - mean[j]) * inv_scale) * root[i], v = double(M[i, j]) rounded first to
// float when `single`, then with `with_intercept` out[i, M.cols] = intercept *
// root[i] (root null: no factor).  The numbers are those of making the same
// steps one after the other with numpy.  When squares is not null, squares[i]
// = the sum over j of (v * inv_scale)^2, the row's squared norm before centring.
template <class T>
void centre_rows(const Dense<T>& M, bool single, const double* mean, double inv_scale,
                 const double* root, bool with_intercept, double intercept, double* out,
                 index_t out_stride, double* squares);

}  // namespace nimbrel::kernels
