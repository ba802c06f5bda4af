#include "nimbrel/kernels/array_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <numeric>
#include <utility>
#include <vector>

namespace nimbrel::kernels {

void hash_rows(const unsigned char* data, index_t n_rows, index_t row_bytes, BytesHash hash,
               std::int64_t* keys) {
    for (index_t i = 0; i < n_rows; ++i) keys[i] = hash(data + i * row_bytes, row_bytes);
}

bool rows_equal_first_of_group(const unsigned char* data, index_t n_rows, index_t row_bytes,
                               const std::int64_t* codes, const std::int64_t* first,
                               index_t n_groups) {
    for (index_t i = 0; i < n_rows; ++i) {
        const index_t c = codes[i];
        if (c < 0 || c >= n_groups) return false;
        const index_t j = first[c];
        if (j < 0 || j >= n_rows) return false;
        if (j != i && std::memcmp(data + i * row_bytes, data + j * row_bytes,
                                  static_cast<std::size_t>(row_bytes)) != 0) {
            return false;
        }
    }
    return true;
}

namespace {

// hi - lo for lo <= hi, exact for any two values of T.
template <class T>
std::uint64_t span_of(T lo, T hi) {
    return static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
}

// A dense table is used when the keys' span is below this (a few bytes per key).
inline std::uint64_t dense_limit(index_t count) {
    return 4 * static_cast<std::uint64_t>(count) + 1024;
}

template <class T>
bool is_nan(T v) {
    if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
    return false;
}

}  // namespace

template <class T>
index_t positions_in(const T* element, index_t n, const T* test, index_t m, bool invert,
                     index_t* out) {
    index_t k = 0;
    if constexpr (std::is_integral_v<T>) {
        // Dense bitmap over the tests' span when it is small: one pass, no search.
        if (m > 0) {
            const auto [lo_it, hi_it] = std::minmax_element(test, test + m);
            const T lo = *lo_it, hi = *hi_it;
            // The span in exact unsigned arithmetic: hi - lo may not fit in T.
            const std::uint64_t span = span_of(lo, hi);
            if (span < dense_limit(n + m)) {
                std::vector<unsigned char> table(static_cast<std::size_t>(span) + 1, 0);
                for (index_t j = 0; j < m; ++j) {
                    // Read once, checked against the table: the caller's buffer
                    // may change under us (no GIL), the table may not overflow.
                    const T t = test[j];
                    if (t >= lo && t <= hi) table[static_cast<std::size_t>(span_of(lo, t))] = 1;
                }
                for (index_t i = 0; i < n; ++i) {
                    const T v = element[i];
                    const bool hit =
                        v >= lo && v <= hi && table[static_cast<std::size_t>(span_of(lo, v))] != 0;
                    if (hit != invert) out[k++] = i;
                }
                return k;
            }
        }
    }
    std::vector<T> sorted;
    sorted.reserve(static_cast<std::size_t>(m));
    for (index_t j = 0; j < m; ++j) {
        if (!is_nan(test[j])) sorted.push_back(test[j]);
    }
    std::sort(sorted.begin(), sorted.end());
    for (index_t i = 0; i < n; ++i) {
        const T v = element[i];
        const bool hit = !is_nan(v) && std::binary_search(sorted.begin(), sorted.end(), v);
        if (hit != invert) out[k++] = i;
    }
    return k;
}

template index_t positions_in<std::int64_t>(const std::int64_t*, index_t, const std::int64_t*,
                                            index_t, bool, index_t*);
template index_t positions_in<std::int32_t>(const std::int32_t*, index_t, const std::int32_t*,
                                            index_t, bool, index_t*);
template index_t positions_in<double>(const double*, index_t, const double*, index_t, bool,
                                      index_t*);
template index_t positions_in<float>(const float*, index_t, const float*, index_t, bool,
                                     index_t*);

bool shift_by_rank(const std::int64_t* values, index_t n, const std::int64_t* sorted_unique,
                   index_t m, bool inclusive, std::int64_t step, std::int64_t* out) {
    const std::int64_t* end = sorted_unique + m;
    bool ok = true;
    for (index_t i = 0; i < n; ++i) {
        const std::int64_t v = values[i];
        const auto it = inclusive ? std::upper_bound(sorted_unique, end, v)
                                  : std::lower_bound(sorted_unique, end, v);
        std::int64_t delta = 0, shifted = 0;
        if (__builtin_mul_overflow(step, static_cast<std::int64_t>(it - sorted_unique), &delta) ||
            __builtin_add_overflow(v, delta, &shifted)) {
            ok = false;
            shifted = v;  // left unchanged; the caller raises
        }
        out[i] = shifted;
    }
    return ok;
}

index_t rows_of_keys(const std::int64_t* keys, index_t n, const std::int64_t* wanted, index_t m,
                     std::int64_t* rows) {
    index_t k = 0;
    if (n == 0) return 0;
    const auto [lo_it, hi_it] = std::minmax_element(keys, keys + n);
    const std::int64_t lo = *lo_it, hi = *hi_it;
    const std::uint64_t span = span_of(lo, hi);
    if (span < dense_limit(n)) {
        // Few holes: a dense table, -1 marking keys that have no row.  Every
        // index into it is checked: the key buffers are read without the GIL.
        std::vector<std::int64_t> table(static_cast<std::size_t>(span) + 1, -1);
        for (index_t i = 0; i < n; ++i) {
            const std::int64_t key = keys[i];
            if (key >= lo && key <= hi) table[static_cast<std::size_t>(span_of(lo, key))] = i;
        }
        for (index_t j = 0; j < m; ++j) {
            const std::int64_t w = wanted[j];
            if (w < lo || w > hi) continue;
            const std::int64_t r = table[static_cast<std::size_t>(span_of(lo, w))];
            if (r >= 0) rows[k++] = r;
        }
        return k;
    }
    // Sparse keys: sort (key, row) pairs and search; memory follows n only.
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs(static_cast<std::size_t>(n));
    for (index_t i = 0; i < n; ++i) pairs[static_cast<std::size_t>(i)] = {keys[i], i};
    std::sort(pairs.begin(), pairs.end());
    for (index_t j = 0; j < m; ++j) {
        const std::int64_t w = wanted[j];
        auto it = std::upper_bound(pairs.begin(), pairs.end(),
                                   std::make_pair(w, std::numeric_limits<std::int64_t>::max()));
        if (it == pairs.begin()) continue;
        --it;
        if (it->first == w) rows[k++] = it->second;
    }
    return k;
}

template <class T>
double clean_probabilities(T* p, index_t n, T inf_value, T eps) {
    for (index_t i = 0; i < n; ++i) {
        if (p[i] < 0) return -1.0;
    }
    long double sum = 0.0;
    for (index_t i = 0; i < n; ++i) {
        T v = p[i];
        if (std::isinf(v)) {
            v = inf_value;
        } else if (std::isnan(v) || v == 0) {
            v = eps;
        }
        p[i] = v;
        sum += static_cast<long double>(v);
    }
    return static_cast<double>(sum);
}

template <class T>
void divide_by_total(const T* p, index_t n, double total, T* out) {
    if (std::isfinite(total)) {
        const T t = static_cast<T>(total);
        for (index_t i = 0; i < n; ++i) out[i] = p[i] / t;
        return;
    }
    // The total overflows the type: scale by the largest entry first, so that
    // the shares come out right (two entries of 1e308 give one half each).
    T top = 0;
    for (index_t i = 0; i < n; ++i) top = std::max(top, p[i]);
    long double scaled = 0.0;
    for (index_t i = 0; i < n; ++i) scaled += static_cast<long double>(p[i] / top);
    const T s = static_cast<T>(scaled);
    for (index_t i = 0; i < n; ++i) out[i] = (p[i] / top) / s;
}

template void divide_by_total<double>(const double*, index_t, double, double*);
template void divide_by_total<float>(const float*, index_t, double, float*);

template double clean_probabilities<double>(double*, index_t, double, double);
template double clean_probabilities<float>(float*, index_t, float, float);

template <class T>
index_t finite_mask(const T* a, index_t n, bool* keep) {
    index_t k = 0;
    for (index_t i = 0; i < n; ++i) {
        keep[i] = std::isfinite(a[i]);
        k += keep[i];
    }
    return k;
}

template index_t finite_mask<double>(const double*, index_t, bool*);
template index_t finite_mask<float>(const float*, index_t, bool*);

template <class T>
bool take_rows(const Dense<T>& M, const std::int64_t* index, index_t n, const double* scale,
               bool with_intercept, double intercept, double* out, index_t out_stride) {
    const index_t cols = M.cols;
    for (index_t i = 0; i < n; ++i) {
        const index_t r = index == nullptr ? i : index[i];
        if (r < 0 || r >= M.rows) return false;
        const T* src = M.data + r * M.row_stride;
        double* dst = out + i * out_stride;
        if (scale == nullptr) {
            if (M.col_stride == 1) {
                for (index_t j = 0; j < cols; ++j) dst[j] = static_cast<double>(src[j]);
            } else {
                for (index_t j = 0; j < cols; ++j) dst[j] = static_cast<double>(src[j * M.col_stride]);
            }
            if (with_intercept) dst[cols] = intercept;
        } else {
            const double s = scale[i];
            if (M.col_stride == 1) {
                for (index_t j = 0; j < cols; ++j) dst[j] = static_cast<double>(src[j]) * s;
            } else {
                for (index_t j = 0; j < cols; ++j) {
                    dst[j] = static_cast<double>(src[j * M.col_stride]) * s;
                }
            }
            if (with_intercept) dst[cols] = intercept * s;
        }
    }
    return true;
}

template bool take_rows<float>(const Dense<float>&, const std::int64_t*, index_t, const double*,
                               bool, double, double*, index_t);
template bool take_rows<double>(const Dense<double>&, const std::int64_t*, index_t, const double*,
                                bool, double, double*, index_t);

namespace {

// double(float(x)), with the values beyond float's range (those that round
// past its largest finite value) as +-inf, as numpy's conversion gives them:
// the conversion itself is only defined for values float can hold.
constexpr double kRoundsToInfinity = 0x1.ffffffp+127;

inline double rounded_to_single(double x) {
    if (!(std::fabs(x) >= kRoundsToInfinity)) return static_cast<double>(static_cast<float>(x));
    return std::copysign(std::numeric_limits<double>::infinity(), x);
}

// The sum of |v[j]|, in four running sums: with a NaN it is NaN, with an
// entry at or beyond a bound it is at or beyond it too.
inline double sum_of_magnitudes(const double* __restrict v, index_t n) {
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    index_t j = 0;
    for (; j + 4 <= n; j += 4) {
        for (int l = 0; l < 4; ++l) part[l] += std::fabs(v[j + l]);
    }
    double total = (part[0] + part[1]) + (part[2] + part[3]);
    for (; j < n; ++j) total += std::fabs(v[j]);
    return total;
}

// Row i of M as working values into dst. The loops over contiguous rows are
// written so that the compiler vectorises them: a row rounded to float is
// converted plainly when the sum of its magnitudes stays below where
// rounding reaches infinity (a NaN converts as it is), else value by value.
template <class T>
inline void read_row(const Dense<T>& M, index_t i, bool single, double* __restrict dst) {
    const T* __restrict src = M.data + i * M.row_stride;
    const index_t cols = M.cols;
    if constexpr (std::is_same_v<T, double>) {
        if (single) {
            if (M.col_stride == 1 && !(sum_of_magnitudes(src, cols) >= kRoundsToInfinity)) {
                for (index_t j = 0; j < cols; ++j) {
                    dst[j] = static_cast<double>(static_cast<float>(src[j]));
                }
            } else {
                for (index_t j = 0; j < cols; ++j) dst[j] = rounded_to_single(src[j * M.col_stride]);
            }
            return;
        }
    }
    // float values are single precision already.
    if (M.col_stride == 1) {
        for (index_t j = 0; j < cols; ++j) dst[j] = static_cast<double>(src[j]);
    } else {
        for (index_t j = 0; j < cols; ++j) dst[j] = static_cast<double>(src[j * M.col_stride]);
    }
}

// The sum of (v[j] * scale)^2, in four running sums (always the same order).
inline double sum_of_squares(const double* __restrict v, index_t n, double scale) {
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    index_t j = 0;
    for (; j + 4 <= n; j += 4) {
        for (int l = 0; l < 4; ++l) {
            const double x = v[j + l] * scale;
            part[l] += x * x;
        }
    }
    double total = (part[0] + part[1]) + (part[2] + part[3]);
    for (; j < n; ++j) {
        const double x = v[j] * scale;
        total += x * x;
    }
    return total;
}

// A value as the working float64: rounded to float first when `Round` (only
// for rows whose conversion is defined, see `plain_row`).
template <bool Round, class T>
inline double read_value(T v) {
    if constexpr (Round) return static_cast<double>(static_cast<float>(v));
    return static_cast<double>(v);
}

// One contiguous row of values, in one loop: dst[j]
// = v * inv_scale, the columns' largest magnitudes and weighted sums updated,
// and the row's sum of (v * inv_scale)^2 returned in the order of
// `sum_of_squares` (four running sums, then the tail), so that the numbers
// are those of reading, squaring and scaling the row in separate loops.
template <bool Round, class T>
inline double scale_row_and_add(const T* __restrict src, index_t cols, double inv_scale,
                                double w, double* __restrict dst, double* __restrict top,
                                double* __restrict sums) {
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    index_t j = 0;
    for (; j + 4 <= cols; j += 4) {
        for (int l = 0; l < 4; ++l) {
            const double v = read_value<Round>(src[j + l]);
            const double a = std::fabs(v);
            top[j + l] = a > top[j + l] ? a : top[j + l];
            const double x = v * inv_scale;
            part[l] += x * x;
            dst[j + l] = x;
            sums[j + l] += w * x;
        }
    }
    double total = (part[0] + part[1]) + (part[2] + part[3]);
    for (; j < cols; ++j) {
        const double v = read_value<Round>(src[j]);
        const double a = std::fabs(v);
        top[j] = a > top[j] ? a : top[j];
        const double x = v * inv_scale;
        total += x * x;
        dst[j] = x;
        sums[j] += w * x;
    }
    return total;
}

// The rows of a column-major M (unit row stride) into out, a column at a
// time, as the values `read_row` gives: each column is read where it is
// stored, instead of one value per column for every row.
template <class T>
inline void read_columns(const Dense<T>& M, bool single, double* out, index_t out_stride) {
    for (index_t j = 0; j < M.cols; ++j) {
        const T* __restrict src = M.data + j * M.col_stride;
        double* __restrict dst = out + j;
        if constexpr (std::is_same_v<T, double>) {
            if (single) {
                for (index_t i = 0; i < M.rows; ++i) dst[i * out_stride] = rounded_to_single(src[i]);
                continue;
            }
        }
        for (index_t i = 0; i < M.rows; ++i) dst[i * out_stride] = static_cast<double>(src[i]);
    }
}

// Whether M is read a column at a time (see `read_columns`).
template <class T>
inline bool by_columns(const Dense<T>& M) {
    return M.row_stride == 1 && M.col_stride != 1 && M.rows > 1;
}

// Whether row i of M is read in one loop: contiguous values, and when they
// are rounded to float, the sum of their magnitudes below where rounding
// reaches infinity (a NaN converts as it is); other rows are read by
// `read_row`, value by value.
template <class T>
inline bool plain_row(const Dense<T>& M, index_t i, bool round) {
    if (M.col_stride != 1) return false;
    if constexpr (std::is_same_v<T, double>) {
        if (round) return !(sum_of_magnitudes(M.data + i * M.row_stride, M.cols) >= kRoundsToInfinity);
    }
    return true;
}

}  // namespace

template <class T>
BlockMoments centre_rows_own_mean(const Dense<T>& M, bool single, double inv_scale,
                                  const double* root, double* mean, double* out,
                                  index_t out_stride) {
    const index_t cols = M.cols;
    BlockMoments result;
    // The largest entry of each column: an elementwise maximum, which
    // vectorises where a running maximum of the whole row does not.
    std::vector<double> top(static_cast<std::size_t>(cols), 0.0);
    double* __restrict tp = top.data();
    double* __restrict sums = mean;
    std::fill(sums, sums + cols, 0.0);
    bool nan = false;
    // Only float64 values are rounded: float values are float already.
    const bool round = single && std::is_same_v<T, double>;
    const bool columns = by_columns(M);
    if (columns) read_columns(M, single, out, out_stride);
    for (index_t i = 0; i < M.rows; ++i) {
        double* __restrict dst = out + i * out_stride;
        const double w = root == nullptr ? 1.0 : root[i] * root[i];
        if (!columns && plain_row(M, i, round)) {
            const T* src = M.data + i * M.row_stride;
            const double square =
                round ? scale_row_and_add<true>(src, cols, inv_scale, w, dst, tp, sums)
                      : scale_row_and_add<false>(src, cols, inv_scale, w, dst, tp, sums);
            nan = nan || square != square;
            result.largest_square = square > result.largest_square ? square : result.largest_square;
            result.weight += w;
            continue;
        }
        if (!columns) read_row(M, i, single, dst);
        for (index_t j = 0; j < cols; ++j) {
            const double a = std::fabs(dst[j]);
            tp[j] = a > tp[j] ? a : tp[j];
        }
        const double square = sum_of_squares(dst, cols, inv_scale);
        // A NaN value makes its row's square NaN (inf squares are inf).
        nan = nan || square != square;
        result.largest_square = square > result.largest_square ? square : result.largest_square;
        for (index_t j = 0; j < cols; ++j) {
            const double v = dst[j] * inv_scale;
            dst[j] = v;
            sums[j] += w * v;
        }
        result.weight += w;
    }
    double largest = 0.0;
    for (index_t j = 0; j < cols; ++j) largest = tp[j] > largest ? tp[j] : largest;
    // NaN makes both NaN, as numpy's maxima of the same values would be.
    if (nan) result.largest = result.largest_square = std::numeric_limits<double>::quiet_NaN();
    else result.largest = largest;
    if (result.weight > 0) {
        for (index_t j = 0; j < cols; ++j) sums[j] /= result.weight;
    } else {
        std::fill(sums, sums + cols, 0.0);
    }
    for (index_t i = 0; i < M.rows; ++i) {
        double* __restrict dst = out + i * out_stride;
        if (root == nullptr) {
            for (index_t j = 0; j < cols; ++j) dst[j] -= sums[j];
        } else {
            const double r = root[i];
            for (index_t j = 0; j < cols; ++j) dst[j] = (dst[j] - sums[j]) * r;
        }
    }
    return result;
}

template BlockMoments centre_rows_own_mean<float>(const Dense<float>&, bool, double,
                                                  const double*, double*, double*, index_t);
template BlockMoments centre_rows_own_mean<double>(const Dense<double>&, bool, double,
                                                   const double*, double*, double*, index_t);

// One contiguous row centred and scaled in one loop, as `centre_rows` makes it
// step by step: dst[j] = ((v - mean[j]) * inv_scale) (* r when `scaled`),
// and, when `square`, the sum of (v * inv_scale)^2 in `sum_of_squares`'s order.
template <bool Round, class T>
inline double centre_row(const T* __restrict src, index_t cols, const double* __restrict mean,
                         double inv_scale, bool scaled, double r, double* __restrict dst,
                         bool square) {
    if (!square) {
        if (!scaled) {
            for (index_t j = 0; j < cols; ++j) {
                dst[j] = (read_value<Round>(src[j]) - mean[j]) * inv_scale;
            }
        } else {
            for (index_t j = 0; j < cols; ++j) {
                dst[j] = ((read_value<Round>(src[j]) - mean[j]) * inv_scale) * r;
            }
        }
        return 0.0;
    }
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    index_t j = 0;
    for (; j + 4 <= cols; j += 4) {
        for (int l = 0; l < 4; ++l) {
            const double v = read_value<Round>(src[j + l]);
            const double x = v * inv_scale;
            part[l] += x * x;
            const double c = (v - mean[j + l]) * inv_scale;
            dst[j + l] = scaled ? c * r : c;
        }
    }
    double total = (part[0] + part[1]) + (part[2] + part[3]);
    for (; j < cols; ++j) {
        const double v = read_value<Round>(src[j]);
        const double x = v * inv_scale;
        total += x * x;
        const double c = (v - mean[j]) * inv_scale;
        dst[j] = scaled ? c * r : c;
    }
    return total;
}

template <class T>
void centre_rows(const Dense<T>& M, bool single, const double* mean, double inv_scale,
                 const double* root, bool with_intercept, double intercept, double* out,
                 index_t out_stride, double* squares) {
    const index_t cols = M.cols;
    const double* __restrict mp = mean;
    const bool round = single && std::is_same_v<T, double>;
    const bool columns = by_columns(M);
    if (columns) read_columns(M, single, out, out_stride);
    for (index_t i = 0; i < M.rows; ++i) {
        double* __restrict dst = out + i * out_stride;
        if (!columns && plain_row(M, i, round)) {
            // Read, centred and scaled in one loop: the same numbers, one pass.
            const T* src = M.data + i * M.row_stride;
            const double r = root == nullptr ? 1.0 : root[i];
            const bool scaled = root != nullptr;
            const bool square = squares != nullptr;
            const double total =
                round ? centre_row<true>(src, cols, mp, inv_scale, scaled, r, dst, square)
                      : centre_row<false>(src, cols, mp, inv_scale, scaled, r, dst, square);
            if (square) squares[i] = total;
            if (with_intercept) dst[cols] = scaled ? intercept * r : intercept;
            continue;
        }
        if (!columns) read_row(M, i, single, dst);
        if (squares != nullptr) squares[i] = sum_of_squares(dst, cols, inv_scale);
        if (root == nullptr) {
            for (index_t j = 0; j < cols; ++j) dst[j] = (dst[j] - mp[j]) * inv_scale;
            if (with_intercept) dst[cols] = intercept;
        } else {
            const double r = root[i];
            for (index_t j = 0; j < cols; ++j) dst[j] = ((dst[j] - mp[j]) * inv_scale) * r;
            if (with_intercept) dst[cols] = intercept * r;
        }
    }
}

template void centre_rows<float>(const Dense<float>&, bool, const double*, double, const double*,
                                 bool, double, double*, index_t, double*);
template void centre_rows<double>(const Dense<double>&, bool, const double*, double,
                                  const double*, bool, double, double*, index_t, double*);

}  // namespace nimbrel::kernels
