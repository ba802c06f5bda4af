#include "nimbrel/kernels/indicators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstddef>
#include <vector>

namespace nimbrel::kernels {

namespace {

// indptr's offsets: a start of at least 0, never decreasing, within `stored`;
// the rows taken within the matrix.
CsrStatus check_view(const CsrRows& m) {
    if (m.indptr[0] < 0) return CsrStatus::BadPointers;
    for (csr_index_t i = 0; i < m.source_rows; ++i) {
        if (m.indptr[i + 1] < m.indptr[i]) return CsrStatus::BadPointers;
    }
    if (m.indptr[m.source_rows] > m.stored) return CsrStatus::BadPointers;
    if (m.rows) {
        for (csr_index_t i = 0; i < m.n; ++i) {
            if (m.rows[i] < 0 || m.rows[i] >= m.source_rows) return CsrStatus::RowOutOfRange;
        }
    }
    return CsrStatus::Ok;
}

// check_view, and each column's category (-1: none, else below `k`) and
// place in the residual (-1: none, else below `width`) within range: the
// residual passes index their own arrays by them.
CsrStatus check_view_and_map(const CsrRows& m, const std::int64_t* category, csr_index_t k,
                             const std::int64_t* place, csr_index_t width) {
    const CsrStatus view = check_view(m);
    if (view != CsrStatus::Ok) return view;
    const csr_index_t cols = m.cols();
    for (csr_index_t c = 0; c < cols; ++c) {
        if (category[c] < -1 || category[c] >= k || place[c] < -1 || place[c] >= width) {
            return CsrStatus::BadMap;
        }
    }
    return CsrStatus::Ok;
}

// Calls f(column, value) for each stored entry of row i of the view, in
// order, then the intercept's; stops at the first column number outside the
// matrix or out of order and says which. The offsets and rows are the
// caller's checked copies (check_view); each column number is checked as it
// is read.
template <class F>
CsrStatus each_entry(const CsrRows& m, csr_index_t i, F&& f) {
    const std::int64_t source = m.rows ? m.rows[i] : i;
    std::int64_t previous = -1;
    const std::int64_t end = m.indptr[source + 1];
    for (std::int64_t p = m.indptr[source]; p < end; ++p) {
        const std::int64_t c = m.indices[p];
        if (c < 0 || c >= m.source_cols) return CsrStatus::ColumnOutOfRange;
        if (c <= previous) return CsrStatus::Unsorted;
        previous = c;
        f(c, m.data[p]);
    }
    if (m.intercept) f(m.source_cols, 1.0);
    return CsrStatus::Ok;
}

}  // namespace

CsrStatus csr_indicator_columns(const CsrRows& m, bool* good, std::int64_t* counts,
                                std::int64_t* latest) {
    const CsrStatus view = check_view(m);
    if (view != CsrStatus::Ok) return view;
    const csr_index_t cols = m.cols();
    std::fill(good, good + cols, true);
    std::fill(counts, counts + cols, 0);
    std::fill(latest, latest + cols, -1);
    for (csr_index_t i = 0; i < m.n; ++i) {
        const CsrStatus row = each_entry(m, i, [&](std::int64_t c, double v) {
            if (v != 0) {
                ++counts[c];
                if (v != 1) good[c] = false;
            }
        });
        if (row != CsrStatus::Ok) return row;
    }
    // Which good columns share rows, now that every column is known.
    for (csr_index_t i = 0; i < m.n; ++i) {
        std::int64_t before = -1;
        const CsrStatus row = each_entry(m, i, [&](std::int64_t c, double v) {
            if (v == 0 || !good[c]) return;
            if (before > latest[c]) latest[c] = before;
            before = c;
        });
        if (row != CsrStatus::Ok) return row;
    }
    return CsrStatus::Ok;
}

CsrStatus csr_category_residual(const CsrRows& m, const std::int64_t* category, csr_index_t k,
                                const std::int64_t* place, csr_index_t width, const double* root,
                                double* residual, double* leverage, double* squares) {
    const CsrStatus view = check_view_and_map(m, category, k, place, width);
    if (view != CsrStatus::Ok) return view;
    const auto w = static_cast<std::size_t>(width);
    std::vector<double> sums(static_cast<std::size_t>(k) * w, 0.0);
    std::vector<double> mass(static_cast<std::size_t>(k), 0.0);
    std::vector<std::int64_t> of_row(static_cast<std::size_t>(m.n), -1);
    // Each row's values times r written once (zeros as 0 * r: what scaling
    // the whole row gives), and its category.
    for (csr_index_t i = 0; i < m.n; ++i) {
        double* row = residual + static_cast<std::size_t>(i) * w;
        const double r = root ? root[i] : 1.0;
        const double zero = 0.0 * r;
        for (std::size_t q = 0; q < w; ++q) row[q] = zero;
        std::int64_t j = -1;
        const CsrStatus status = each_entry(m, i, [&](std::int64_t c, double v) {
            if (category[c] >= 0) {
                if (v != 0) j = category[c];
            } else if (place[c] >= 0) {
                row[place[c]] = v * r;
            }
        });
        if (status != CsrStatus::Ok) return status;
        of_row[static_cast<std::size_t>(i)] = j;
    }
    // The sums, in a pass of their own: reading a row right after its
    // entries were stored one by one would wait on each store.
    double total = 0.0;
    for (csr_index_t i = 0; i < m.n; ++i) {
        const double* row = residual + static_cast<std::size_t>(i) * w;
        for (std::size_t q = 0; q < w; ++q) total += row[q] * row[q];
        const std::int64_t j = of_row[static_cast<std::size_t>(i)];
        if (j < 0) continue;
        const double r = root ? root[i] : 1.0;
        double* sum = sums.data() + static_cast<std::size_t>(j) * w;
        for (std::size_t q = 0; q < w; ++q) sum[q] += row[q] * r;
        mass[static_cast<std::size_t>(j)] += r * r;
    }
    // Each category's means (zero where its rows carry no weight).
    for (csr_index_t j = 0; j < k; ++j) {
        const double c = mass[static_cast<std::size_t>(j)];
        total += c;
        double* sum = sums.data() + static_cast<std::size_t>(j) * w;
        for (std::size_t q = 0; q < w; ++q) sum[q] = c > 0 ? sum[q] / c : 0.0;
    }
    for (csr_index_t i = 0; i < m.n; ++i) {
        const std::int64_t j = of_row[static_cast<std::size_t>(i)];
        if (j < 0) {
            leverage[i] = 0.0;
            continue;
        }
        const double r = root ? root[i] : 1.0;
        const double* mean = sums.data() + static_cast<std::size_t>(j) * w;
        double* row = residual + static_cast<std::size_t>(i) * w;
        for (std::size_t q = 0; q < w; ++q) row[q] -= r * mean[q];
        const double c = mass[static_cast<std::size_t>(j)];
        leverage[i] = r * r / (c > 0 ? c : 1.0);
    }
    *squares = total;
    return CsrStatus::Ok;
}

CsrStatus csr_category_means(const CsrRows& m, const std::int64_t* category, csr_index_t k,
                             const std::int64_t* place, csr_index_t width, const double* root,
                             CategoryResidual& out, double* leverage) {
    const CsrStatus view = check_view_and_map(m, category, k, place, width);
    if (view != CsrStatus::Ok) return view;
    const auto n = static_cast<std::size_t>(m.n);
    out.width = width;
    out.of_row.assign(n, -1);
    out.offsets.assign(n + 1, 0);
    out.columns.clear();
    out.values.clear();
    // The rows' own entries, copied once: nothing after this reads the
    // caller's arrays.
    bool finite_roots = true;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = root ? root[i] : 1.0;
        if (!std::isfinite(r)) finite_roots = false;
        std::int64_t j = -1;
        const CsrStatus status =
            each_entry(m, static_cast<csr_index_t>(i), [&](std::int64_t c, double v) {
                if (category[c] >= 0) {
                    if (v != 0) j = category[c];
                } else if (place[c] >= 0 && v != 0) {
                    const double x = v * r;
                    out.columns.push_back(place[c]);
                    out.values.push_back(x);
                    total += x * x;
                }
            });
        if (status != CsrStatus::Ok) return status;
        out.of_row[i] = j;
        out.offsets[i + 1] = static_cast<std::int64_t>(out.columns.size());
    }
    // The rows of each category, in row order (a counting sort), and the
    // sums of their r r.
    const auto kk = static_cast<std::size_t>(k);
    std::vector<std::int64_t> first(kk + 1, 0);
    std::vector<double> mass(kk, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t j = out.of_row[i];
        if (j < 0) continue;
        const double r = root ? root[i] : 1.0;
        ++first[static_cast<std::size_t>(j) + 1];
        mass[static_cast<std::size_t>(j)] += r * r;
    }
    for (std::size_t j = 0; j < kk; ++j) first[j + 1] += first[j];
    std::vector<std::int64_t> by_category(static_cast<std::size_t>(first[kk]));
    {
        std::vector<std::int64_t> next(first.begin(), first.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t j = out.of_row[i];
            if (j >= 0) by_category[static_cast<std::size_t>(next[static_cast<std::size_t>(j)]++)] =
                static_cast<std::int64_t>(i);
        }
    }
    // Each category's sums on the columns its rows hold (a scratch row of
    // `width` marked by category), in row order as the dense pass adds them.
    const auto w = static_cast<std::size_t>(width);
    std::vector<std::int64_t> mark(w, -1);
    std::vector<double> sum(w, 0.0);
    out.support_start.assign(kk + 1, 0);
    out.support.clear();
    out.means.clear();
    std::int64_t nonzeros = 0;
    for (std::size_t j = 0; j < kk; ++j) {
        const auto begin = out.support.size();
        for (std::int64_t t = first[j]; t < first[j + 1]; ++t) {
            const auto i = static_cast<std::size_t>(by_category[static_cast<std::size_t>(t)]);
            const double r = root ? root[i] : 1.0;
            for (std::int64_t p = out.offsets[i]; p < out.offsets[i + 1]; ++p) {
                const auto q = static_cast<std::size_t>(out.columns[static_cast<std::size_t>(p)]);
                if (mark[q] != static_cast<std::int64_t>(j)) {
                    mark[q] = static_cast<std::int64_t>(j);
                    sum[q] = 0.0;
                    out.support.push_back(static_cast<std::int64_t>(q));
                }
                sum[q] += out.values[static_cast<std::size_t>(p)] * r;
            }
        }
        std::sort(out.support.begin() + static_cast<std::ptrdiff_t>(begin), out.support.end());
        const double c = mass[j];
        total += c;
        for (std::size_t s = begin; s < out.support.size(); ++s) {
            const auto q = static_cast<std::size_t>(out.support[s]);
            out.means.push_back(c > 0 ? sum[q] / c : 0.0);
        }
        out.support_start[j + 1] = static_cast<std::int64_t>(out.support.size());
        nonzeros += (first[j + 1] - first[j]) * static_cast<std::int64_t>(out.support.size() - begin);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t j = out.of_row[i];
        if (j < 0) {
            leverage[i] = 0.0;
            nonzeros += out.offsets[i + 1] - out.offsets[i];
            continue;
        }
        const double r = root ? root[i] : 1.0;
        const double c = mass[static_cast<std::size_t>(j)];
        leverage[i] = r * r / (c > 0 ? c : 1.0);
    }
    out.nonzeros = nonzeros;
    out.squares = finite_roots ? total : std::numeric_limits<double>::quiet_NaN();
    return CsrStatus::Ok;
}

void write_category_residual(const CategoryResidual& made, const double* root, csr_index_t n,
                             std::int64_t* indptr, std::int64_t* indices, double* data) {
    // A row's own values spread on a scratch row, read on its category's
    // columns, then cleared (its own columns are among them).
    std::vector<double> scratch(static_cast<std::size_t>(made.width), 0.0);
    std::int64_t at = 0;
    indptr[0] = 0;
    for (csr_index_t i = 0; i < n; ++i) {
        const auto row = static_cast<std::size_t>(i);
        const std::int64_t j = made.of_row[row];
        const std::int64_t own_begin = made.offsets[row];
        const std::int64_t own_end = made.offsets[row + 1];
        if (j < 0) {
            for (std::int64_t p = own_begin; p < own_end; ++p, ++at) {
                indices[at] = made.columns[static_cast<std::size_t>(p)];
                data[at] = made.values[static_cast<std::size_t>(p)];
            }
        } else {
            const double r = root ? root[i] : 1.0;
            for (std::int64_t p = own_begin; p < own_end; ++p) {
                scratch[static_cast<std::size_t>(made.columns[static_cast<std::size_t>(p)])] =
                    made.values[static_cast<std::size_t>(p)];
            }
            const auto jj = static_cast<std::size_t>(j);
            for (std::int64_t s = made.support_start[jj]; s < made.support_start[jj + 1]; ++s, ++at) {
                const std::int64_t q = made.support[static_cast<std::size_t>(s)];
                indices[at] = q;
                data[at] = scratch[static_cast<std::size_t>(q)] -
                           r * made.means[static_cast<std::size_t>(s)];
            }
            for (std::int64_t p = own_begin; p < own_end; ++p) {
                scratch[static_cast<std::size_t>(made.columns[static_cast<std::size_t>(p)])] = 0.0;
            }
        }
        indptr[i + 1] = at;
    }
}

}  // namespace nimbrel::kernels
