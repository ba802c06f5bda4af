#include "nimbrel/kernels/indicators.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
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

IndicatorPlan plan_indicators(const CsrRows& m, csr_index_t min_group) {
    IndicatorPlan plan;
    const csr_index_t cols = m.cols();
    const auto d = static_cast<std::size_t>(cols);
    std::vector<std::uint8_t> good_bytes(d);
    std::vector<std::int64_t> counts_all(d), latest_all(d);
    // bool* over a vector of bytes: std::vector<bool> packs its bits.
    static_assert(sizeof(bool) == sizeof(std::uint8_t));
    plan.status = csr_indicator_columns(m, reinterpret_cast<bool*>(good_bytes.data()),
                                        counts_all.data(), latest_all.data());
    if (plan.status != CsrStatus::Ok || m.n == 0) return plan;
    // The indicators, numbered among themselves.
    std::vector<std::int64_t> columns, position(d, -1);
    for (std::size_t c = 0; c < d; ++c) {
        if (good_bytes[c]) {
            position[c] = static_cast<std::int64_t>(columns.size());
            columns.push_back(static_cast<std::int64_t>(c));
        }
    }
    const auto n_ind = columns.size();
    if (static_cast<csr_index_t>(n_ind) < min_group) return plan;
    std::vector<std::int64_t> counts(n_ind), latest(n_ind);
    for (std::size_t t = 0; t < n_ind; ++t) {
        const auto c = static_cast<std::size_t>(columns[t]);
        counts[t] = counts_all[c];
        latest[t] = latest_all[c] >= 0 ? position[static_cast<std::size_t>(latest_all[c])] : -1;
    }
    // Runs [start, stop): each ends before the first column that shares a
    // row with a column of it.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t start = 0, t = 0; start < n_ind; start = t) {
        t = start + 1;
        while (t < n_ind && latest[t] < static_cast<std::int64_t>(start)) ++t;
        runs.emplace_back(start, t);
    }
    std::size_t widest = 0;
    csr_index_t most = -1;
    std::vector<std::int64_t> totals(runs.size(), 0);
    for (std::size_t g = 0; g < runs.size(); ++g) {
        csr_index_t present = 0;
        for (std::size_t t = runs[g].first; t < runs[g].second; ++t) {
            present += counts[t] > 0;
            totals[g] += counts[t];
        }
        if (present > most) {
            most = present;
            widest = g;
        }
    }
    if (most < min_group) return plan;
    const auto [start, stop] = runs[widest];
    std::vector<std::uint8_t> drop(d, 0);
    plan.category.assign(d, -1);
    for (std::size_t t = start; t < stop; ++t) {
        drop[static_cast<std::size_t>(columns[t])] = 1;
        plan.category[static_cast<std::size_t>(columns[t])] = static_cast<std::int64_t>(t - start);
    }
    for (std::size_t t = 0; t < n_ind; ++t) {
        if (counts[t] == 0) drop[static_cast<std::size_t>(columns[t])] = 1;
    }
    // A row holds at most one nonzero of a run: a run holds every row where
    // its nonzeros number the rows.
    bool holds_ones = totals[widest] == m.n;
    for (std::size_t g = 0; g < runs.size(); ++g) {
        if (g == widest || totals[g] != m.n) continue;
        if (holds_ones) {
            std::size_t last = runs[g].first;
            for (std::size_t t = runs[g].first; t < runs[g].second; ++t) {
                if (counts[t] > 0) last = t;
            }
            drop[static_cast<std::size_t>(columns[last])] = 1;
        }
        holds_ones = true;
    }
    plan.place.assign(d, -1);
    for (std::size_t c = 0; c < d; ++c) {
        if (!drop[c]) plan.place[c] = plan.width++;
    }
    plan.k = static_cast<csr_index_t>(stop - start);
    plan.found = true;
    return plan;
}

CsrStatus csr_category_residual(const CsrRows& m, const std::int64_t* category, csr_index_t k,
                                const std::int64_t* place, csr_index_t width, const double* root,
                                double* residual, double* leverage, double* squares) {
    const CsrStatus view = check_view(m);
    if (view != CsrStatus::Ok) return view;
    const csr_index_t cols = m.cols();
    for (csr_index_t c = 0; c < cols; ++c) {
        if (category[c] < -1 || category[c] >= k || place[c] < -1 || place[c] >= width) {
            return CsrStatus::BadMap;
        }
    }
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

}  // namespace nimbrel::kernels
