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
                               const std::int64_t* codes, const std::int64_t* first) {
    for (index_t i = 0; i < n_rows; ++i) {
        const index_t j = first[codes[i]];
        if (j != i && std::memcmp(data + i * row_bytes, data + j * row_bytes,
                                  static_cast<std::size_t>(row_bytes)) != 0) {
            return false;
        }
    }
    return true;
}

namespace {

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
            const double span = static_cast<double>(hi) - static_cast<double>(lo) + 1.0;
            if (span <= 4.0 * static_cast<double>(n + m) + 1024.0) {
                std::vector<unsigned char> table(static_cast<std::size_t>(span), 0);
                for (index_t j = 0; j < m; ++j) table[static_cast<std::size_t>(test[j] - lo)] = 1;
                for (index_t i = 0; i < n; ++i) {
                    const T v = element[i];
                    const bool hit =
                        v >= lo && v <= hi && table[static_cast<std::size_t>(v - lo)] != 0;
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

void shift_by_rank(const std::int64_t* values, index_t n, const std::int64_t* sorted_unique,
                   index_t m, bool inclusive, std::int64_t step, std::int64_t* out) {
    const std::int64_t* end = sorted_unique + m;
    for (index_t i = 0; i < n; ++i) {
        const std::int64_t v = values[i];
        const auto it = inclusive ? std::upper_bound(sorted_unique, end, v)
                                  : std::lower_bound(sorted_unique, end, v);
        out[i] = v + step * static_cast<std::int64_t>(it - sorted_unique);
    }
}

index_t rows_of_keys(const std::int64_t* keys, index_t n, const std::int64_t* wanted, index_t m,
                     std::int64_t* rows) {
    index_t k = 0;
    if (n == 0) return 0;
    const auto [lo_it, hi_it] = std::minmax_element(keys, keys + n);
    const std::int64_t lo = *lo_it, hi = *hi_it;
    const double span = static_cast<double>(hi) - static_cast<double>(lo) + 1.0;
    if (span <= 4.0 * static_cast<double>(n) + 1024.0) {
        // Few holes: a dense table, -1 marking keys that have no row.
        std::vector<std::int64_t> table(static_cast<std::size_t>(span), -1);
        for (index_t i = 0; i < n; ++i) table[static_cast<std::size_t>(keys[i] - lo)] = i;
        for (index_t j = 0; j < m; ++j) {
            const std::int64_t w = wanted[j];
            if (w < lo || w > hi) continue;
            const std::int64_t r = table[static_cast<std::size_t>(w - lo)];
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
    double sum = 0.0;
    for (index_t i = 0; i < n; ++i) {
        T v = p[i];
        if (std::isinf(v)) {
            v = inf_value;
        } else if (std::isnan(v) || v == 0) {
            v = eps;
        }
        p[i] = v;
        sum += static_cast<double>(v);
    }
    return sum;
}

template double clean_probabilities<double>(double*, index_t, double, double);
template double clean_probabilities<float>(float*, index_t, float, float);

template <class T>
index_t finite_mask(const T* a, index_t n, index_t stride, bool* keep) {
    index_t k = 0;
    for (index_t i = 0; i < n; ++i) {
        keep[i] = std::isfinite(a[i * stride]);
        k += keep[i];
    }
    return k;
}

template index_t finite_mask<double>(const double*, index_t, index_t, bool*);
template index_t finite_mask<float>(const float*, index_t, index_t, bool*);

}  // namespace nimbrel::kernels
