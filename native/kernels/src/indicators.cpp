#include "nimbrel/kernels/indicators.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace nimbrel::kernels {

namespace {

// indptr's offsets: a start of at least 0, never decreasing, within `stored`.
CsrStatus check_pointers(const std::int64_t* indptr, csr_index_t n, csr_index_t stored) {
    if (indptr[0] < 0) return CsrStatus::BadPointers;
    for (csr_index_t i = 0; i < n; ++i) {
        if (indptr[i + 1] < indptr[i]) return CsrStatus::BadPointers;
    }
    return indptr[n] <= stored ? CsrStatus::Ok : CsrStatus::BadPointers;
}

}  // namespace

CsrStatus csr_indicator_columns(const std::int64_t* indptr, csr_index_t n,
                                const std::int64_t* indices, const double* data,
                                csr_index_t stored, csr_index_t n_cols, bool* good,
                                std::int64_t* counts, std::int64_t* latest) {
    const CsrStatus pointers = check_pointers(indptr, n, stored);
    if (pointers != CsrStatus::Ok) return pointers;
    std::fill(good, good + n_cols, true);
    std::fill(counts, counts + n_cols, 0);
    std::fill(latest, latest + n_cols, -1);
    // Columns checked and in order, the values looked at, in one pass.
    for (csr_index_t i = 0; i < n; ++i) {
        std::int64_t previous = -1;
        for (std::int64_t p = indptr[i]; p < indptr[i + 1]; ++p) {
            const std::int64_t c = indices[p];
            if (c < 0 || c >= n_cols) return CsrStatus::ColumnOutOfRange;
            if (c <= previous) return CsrStatus::Unsorted;
            previous = c;
            const double v = data[p];
            if (v != 0) {
                ++counts[c];
                if (v != 1) good[c] = false;
            }
        }
    }
    // Which good columns share rows, now that every column is known.
    for (csr_index_t i = 0; i < n; ++i) {
        std::int64_t before = -1;
        for (std::int64_t p = indptr[i]; p < indptr[i + 1]; ++p) {
            const std::int64_t c = indices[p];
            if (data[p] == 0 || !good[c]) continue;
            if (before > latest[c]) latest[c] = before;
            before = c;
        }
    }
    return CsrStatus::Ok;
}

CsrStatus csr_category_residual(const std::int64_t* indptr, csr_index_t n,
                                const std::int64_t* indices, const double* data,
                                csr_index_t stored, csr_index_t n_cols,
                                const std::int64_t* category, csr_index_t k,
                                const std::int64_t* place, csr_index_t width,
                                const double* root, double* residual, double* leverage) {
    const CsrStatus pointers = check_pointers(indptr, n, stored);
    if (pointers != CsrStatus::Ok) return pointers;
    for (csr_index_t c = 0; c < n_cols; ++c) {
        if (category[c] < -1 || category[c] >= k || place[c] < -1 || place[c] >= width) {
            return CsrStatus::BadMap;
        }
    }
    const auto w = static_cast<std::size_t>(width);
    std::vector<double> sums(static_cast<std::size_t>(k) * w, 0.0);
    std::vector<double> mass(static_cast<std::size_t>(k), 0.0);
    std::vector<std::int64_t> of_row(static_cast<std::size_t>(n), -1);
    for (csr_index_t i = 0; i < n; ++i) {
        double* row = residual + static_cast<std::size_t>(i) * w;
        std::fill(row, row + w, 0.0);
        std::int64_t j = -1;
        for (std::int64_t p = indptr[i]; p < indptr[i + 1]; ++p) {
            const std::int64_t c = indices[p];
            if (c < 0 || c >= n_cols) return CsrStatus::ColumnOutOfRange;
            if (category[c] >= 0) {
                if (data[p] != 0) j = category[c];
            } else if (place[c] >= 0) {
                row[place[c]] = data[p];
            }
        }
        const double r = root ? root[i] : 1.0;
        for (std::size_t q = 0; q < w; ++q) row[q] *= r;
        of_row[static_cast<std::size_t>(i)] = j;
        if (j < 0) continue;
        double* sum = sums.data() + static_cast<std::size_t>(j) * w;
        for (std::size_t q = 0; q < w; ++q) sum[q] += row[q] * r;
        mass[static_cast<std::size_t>(j)] += r * r;
    }
    // Each category's means (zero where its rows carry no weight).
    for (csr_index_t j = 0; j < k; ++j) {
        const double c = mass[static_cast<std::size_t>(j)];
        double* sum = sums.data() + static_cast<std::size_t>(j) * w;
        for (std::size_t q = 0; q < w; ++q) sum[q] = c > 0 ? sum[q] / c : 0.0;
    }
    for (csr_index_t i = 0; i < n; ++i) {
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
    return CsrStatus::Ok;
}

}  // namespace nimbrel::kernels
