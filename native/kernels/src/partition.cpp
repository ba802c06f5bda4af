#include "nimbrel/kernels/partition.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "nimbrel/kernels/parallel.hpp"

namespace nimbrel::kernels {

namespace {

// The largest order-bound term of every row of one leaf, and its squared
// distance to the leaf's mean target.  `rows` holds the leaf's row numbers
// ascending.
template <class T>
void leaf_terms(const Dense<T>& X, const double* y, const double* w, const std::int64_t* rows,
                std::int64_t m, double* bound, double* dist) {
    double total = 0.0;
    for (std::int64_t k = 0; k < m; ++k) total += y[rows[k]];
    const double mu = total / static_cast<double>(m);
    for (std::int64_t k = 0; k < m; ++k) {
        const double e = y[rows[k]] - mu;
        dist[rows[k]] = e * e;
        bound[rows[k]] = 0.0;
    }
    // Each feature's order sorts (value, row) pairs held side by side: rows
    // come in ascending, so breaking ties by row gives the stable order.  NaN
    // sorts last (as numpy's argsort puts it), which keeps the comparison a
    // strict weak order.
    struct Key {
        T value;
        std::int64_t row;
    };
    std::vector<Key> keys(static_cast<std::size_t>(m));
    std::vector<double> suffix(static_cast<std::size_t>(m));
    const auto before_in_order = [](const Key& a, const Key& b) {
        const bool a_nan = std::isnan(a.value);
        const bool b_nan = std::isnan(b.value);
        if (a_nan != b_nan) return b_nan;
        if (!a_nan && a.value != b.value) return a.value < b.value;
        return a.row < b.row;
    };
    for (std::int64_t j = 0; j < X.cols; ++j) {
        const T* col = X.data + j * X.col_stride;
        for (std::int64_t k = 0; k < m; ++k) keys[k] = Key{col[rows[k] * X.row_stride], rows[k]};
        std::sort(keys.begin(), keys.end(), before_in_order);
        double after = 0.0;
        for (std::int64_t k = m - 1; k >= 0; --k) {
            after += w[keys[k].row];
            suffix[k] = after;
        }
        double before = 0.0;
        for (std::int64_t k = 0; k < m; ++k) {
            const std::int64_t r = keys[k].row;
            before += w[r];
            // Both totals include the row's own weight, so they are only 0 for
            // a row without weight, whose sensitivity is 0 whatever its bound.
            double b = bound[r];
            if (before > 0.0 && 1.0 / before > b) b = 1.0 / before;
            if (suffix[k] > 0.0 && 1.0 / suffix[k] > b) b = 1.0 / suffix[k];
            bound[r] = b;
        }
    }
}

// Sum of v[0..n) added per fixed chunk, chunks in order.
double chunked_sum(const double* v, std::int64_t n) {
    std::vector<double> partial(static_cast<std::size_t>(chunk_count(n)), 0.0);
    for_chunks(n, [&](std::int64_t c, std::int64_t b, std::int64_t e) {
        double s = 0.0;
        for (std::int64_t i = b; i < e; ++i) s += v[i];
        partial[c] = s;
    });
    double total = 0.0;
    for (const double s : partial) total += s;
    return total;
}

}  // namespace

template <class T>
std::int64_t partition_sensitivity(const Dense<T>& X, const double* y, const double* w,
                                   const std::int64_t* leaf, std::int64_t n_leaves, double* out) {
    const std::int64_t n = X.rows;
    for (std::int64_t i = 0; i < n; ++i) {
        if (leaf[i] < 0 || leaf[i] >= n_leaves) return i;
    }
    if (n == 0) return -1;
    // The rows of every leaf side by side, ascending within a leaf (a counting
    // sort, stable).
    std::vector<std::int64_t> start(static_cast<std::size_t>(n_leaves + 1), 0);
    for (std::int64_t i = 0; i < n; ++i) ++start[leaf[i] + 1];
    for (std::int64_t l = 0; l < n_leaves; ++l) start[l + 1] += start[l];
    std::vector<std::int64_t> rows(static_cast<std::size_t>(n));
    {
        std::vector<std::int64_t> next(start.begin(), start.end() - 1);
        for (std::int64_t i = 0; i < n; ++i) rows[next[leaf[i]]++] = i;
    }

    std::vector<double> bound(static_cast<std::size_t>(n));
    std::vector<double> dist(static_cast<std::size_t>(n));
    // One fixed chunk per leaf: the chunk number names the leaf, and a leaf
    // writes only its own rows.
    const std::int64_t work = (n * std::max<std::int64_t>(X.cols, 1) * 16) /
                                  (n_leaves * kChunkRows) + 1;
    for_chunks(
        n_leaves * kChunkRows,
        [&](std::int64_t l, std::int64_t, std::int64_t) {
            const std::int64_t m = start[l + 1] - start[l];
            if (m > 0) {
                leaf_terms(X, y, w, rows.data() + start[l], m, bound.data(), dist.data());
            }
        },
        work);

    const double dist_total = chunked_sum(dist.data(), n);
    const double weight_total = chunked_sum(w, n);
    for_chunks(
        n,
        [&](std::int64_t, std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) {
                if (w[i] == 0.0) {
                    out[i] = 0.0;
                    continue;
                }
                const double d = dist_total > 0.0 ? dist[i] / dist_total : 0.0;
                out[i] = w[i] * std::max({4.0 * bound[i], d, w[i] / weight_total});
            }
        },
        4);
    return -1;
}

template std::int64_t partition_sensitivity<float>(const Dense<float>&, const double*,
                                                   const double*, const std::int64_t*,
                                                   std::int64_t, double*);
template std::int64_t partition_sensitivity<double>(const Dense<double>&, const double*,
                                                    const double*, const std::int64_t*,
                                                    std::int64_t, double*);

}  // namespace nimbrel::kernels
