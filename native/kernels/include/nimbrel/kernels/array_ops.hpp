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

}  // namespace nimbrel::kernels
