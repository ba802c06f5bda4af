// One centre of weighted k-means++ seeding in one pass over the matrix.
//
// Every candidate's squared distances are computed while a block of rows is
// in cache, and each distance sums its columns in column order whatever the
// layout, so C order, Fortran order and strided views give the same bits.
// The per-candidate distances are kept until the best candidate is known; a
// second, light pass then copies the chosen ones into `closest` and forms the
// cumulative mass.
#include "nimbrel/kernels/seeding.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "nimbrel/kernels/parallel.hpp"
#include "nimbrel/kernels/wide_vectors.hpp"

namespace nimbrel::kernels {

namespace {

// Four candidates side by side, held in vector registers of whatever width
// the target offers.  Each lane is a separate distance, so the width changes
// no result.
constexpr std::int64_t kLanes = 4;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

// Where the CPU has wider vectors, the block pass runs in a copy compiled for
// them (see wide_vectors.hpp).

// Rows computed side by side, so the additions into one distance do not wait
// on one another.
constexpr int kRowsTogether = 4;
// Rows whose distances to all candidates stay in cache between their
// computation and their reduction.
constexpr std::int64_t kBlockRows = 256;
// The hardware prefetcher alone leaves the pass waiting on memory: the lines
// of rows this far ahead are requested while the current ones are computed.
constexpr std::int64_t kPrefetchRows = 8;
constexpr std::int64_t kPrefetchColumnRows = 64;  // in a column-major matrix
constexpr std::int64_t kLineBytes = 64;

inline void prefetch(const void* begin, std::int64_t bytes) {
    const char* p = static_cast<const char*>(begin);
    for (std::int64_t b = 0; b < bytes; b += kLineBytes) __builtin_prefetch(p + b);
}

struct Candidates {
    std::int64_t t = 0;
    std::int64_t groups = 0;      // lane groups: t rounded up to kLanes, / kLanes
    const double* rows = nullptr;  // (groups * kLanes) x d, row by row
    // d x groups x kLanes: column j of candidates 4g..4g+3.  Plain doubles,
    // read with memcpy: a vector type's alignment differs between targets.
    const double* columns = nullptr;
};

// dist[c * ld + r] = ||X[i + r] - candidate c||^2 for R rows from row i, the
// columns summed in order.
template <int R, class T>
inline void row_distances(const Dense<T>& X, std::int64_t i, const Candidates& cand,
                          double* dist, std::int64_t ld) {
    const std::int64_t d = X.cols, cs = X.col_stride;
    const T* rows[R];
    for (int r = 0; r < R; ++r) rows[r] = X.data + (i + r) * X.row_stride;
    for (std::int64_t g = 0; g < cand.groups; ++g) {
        Lanes acc[R] = {};
        for (std::int64_t j = 0; j < d; ++j) {
            Lanes c;
            std::memcpy(&c, cand.columns + (j * cand.groups + g) * kLanes, sizeof c);
            for (int r = 0; r < R; ++r) {
                const Lanes u = static_cast<double>(rows[r][j * cs]) - c;
                acc[r] += u * u;
            }
        }
        for (std::int64_t l = 0; l < kLanes && g * kLanes + l < cand.t; ++l) {
            for (int r = 0; r < R; ++r) dist[(g * kLanes + l) * ld + r] = acc[r][l];
        }
    }
}

// The same for rows i..i+3 of a column-major matrix, where those rows lie
// side by side in every column: here the lanes are rows, and the candidates
// go four at a time.
template <class T>
inline void column_distances(const Dense<T>& X, std::int64_t i, const Candidates& cand,
                             double* dist, std::int64_t ld) {
    const std::int64_t d = X.cols;
    const bool fetch = i + kPrefetchColumnRows < X.rows;
    for (std::int64_t g = 0; g < cand.groups; ++g) {
        const double* cg = cand.rows + g * kLanes * d;
        Lanes acc[kLanes] = {};
        for (std::int64_t j = 0; j < d; ++j) {
            const T* col = X.data + j * X.col_stride + i;
            if (fetch && g == 0) __builtin_prefetch(col + kPrefetchColumnRows);
            Lanes x;
            for (int l = 0; l < kLanes; ++l) x[l] = static_cast<double>(col[l]);
            for (int c = 0; c < kLanes; ++c) {
                const Lanes u = x - cg[c * d + j];
                acc[c] += u * u;
            }
        }
        for (std::int64_t c = 0; c < kLanes && g * kLanes + c < cand.t; ++c) {
            std::memcpy(dist + (g * kLanes + c) * ld, &acc[c], sizeof acc[c]);
        }
    }
}

// Rows [i0, i1): kept[c * ld + (i - i0)] = min(closest[i], distance to
// candidate c), and sums[c] += w[i] * that, row by row.
template <class T>
NIMBREL_WIDE_VECTORS void block_step(const Dense<T>& X, std::int64_t i0, std::int64_t i1,
                                     const Candidates& cand, const double* w,
                                     const double* closest, double* kept, std::int64_t ld,
                                     double* sums) {
    if (X.row_stride == 1 && X.col_stride != 1) {
        std::int64_t i = i0;
        for (; i + kLanes <= i1; i += kLanes) column_distances(X, i, cand, kept + (i - i0), ld);
        for (; i < i1; ++i) row_distances<1>(X, i, cand, kept + (i - i0), ld);
    } else {
        const bool rows_contiguous = X.col_stride == 1;
        const auto row_bytes = X.cols * static_cast<std::int64_t>(sizeof(T));
        std::int64_t i = i0;
        for (; i + kRowsTogether <= i1; i += kRowsTogether) {
            if (rows_contiguous && i + kPrefetchRows + kRowsTogether <= X.rows) {
                for (int r = 0; r < kRowsTogether; ++r) {
                    prefetch(X.data + (i + kPrefetchRows + r) * X.row_stride, row_bytes);
                }
            }
            row_distances<kRowsTogether>(X, i, cand, kept + (i - i0), ld);
        }
        for (; i < i1; ++i) row_distances<1>(X, i, cand, kept + (i - i0), ld);
    }
    for (std::int64_t c = 0; c < cand.t; ++c) {
        double* m = kept + c * ld;
        double s = sums[c];
        for (std::int64_t i = i0; i < i1; ++i) {
            const double v = m[i - i0] < closest[i] ? m[i - i0] : closest[i];
            m[i - i0] = v;
            s += w[i] * v;
        }
        sums[c] = s;
    }
}

// Lowest value, first on ties; a NaN is taken as lowest, the first one wins.
std::int64_t lowest(const double* values, std::int64_t t) {
    std::int64_t best = 0;
    for (std::int64_t c = 1; c < t && !std::isnan(values[best]); ++c) {
        if (std::isnan(values[c]) || values[c] < values[best]) best = c;
    }
    return best;
}

}  // namespace

template <class T>
std::int64_t seeding_step(const Dense<T>& X, const double* w, double* closest,
                          const std::int64_t* candidates, std::int64_t t, double* kept,
                          double* potentials, double* cum_mass) {
    const std::int64_t n = X.rows, d = X.cols;
    // The candidate rows in double, padded with copies of the first to whole
    // lane groups: row by row, and column by column.
    const std::int64_t groups = (t + kLanes - 1) / kLanes;
    std::vector<double> by_row(static_cast<std::size_t>(groups * kLanes * d));
    std::vector<double> by_column(static_cast<std::size_t>(d * groups * kLanes));
    for (std::int64_t c = 0; c < t; ++c) {
        const T* row = X.data + candidates[c] * X.row_stride;
        for (std::int64_t j = 0; j < d; ++j) {
            by_row[c * d + j] = static_cast<double>(row[j * X.col_stride]);
        }
    }
    for (std::int64_t c = t; c < groups * kLanes; ++c) {
        std::copy(by_row.begin(), by_row.begin() + d, by_row.begin() + c * d);
    }
    for (std::int64_t j = 0; j < d; ++j) {
        for (std::int64_t l = 0; l < groups * kLanes; ++l) {
            by_column[j * groups * kLanes + l] = by_row[l * d + j];
        }
    }
    Candidates cand;
    cand.t = t;
    cand.groups = groups;
    cand.rows = by_row.data();
    cand.columns = by_column.data();

    // Per chunk: min(closest, distance) for every candidate into `kept`, and
    // each candidate's sum of w * that.
    const std::int64_t chunks = chunk_count(n);
    std::vector<double> partial(static_cast<std::size_t>(chunks * t), 0.0);
    for_chunks(n, [&](std::int64_t ch, std::int64_t b, std::int64_t e) {
        for (std::int64_t i0 = b; i0 < e; i0 += kBlockRows) {
            block_step(X, i0, std::min(e, i0 + kBlockRows), cand, w, closest, kept + i0, n,
                       partial.data() + ch * t);
        }
    }, X.cols * t);

    for (std::int64_t c = 0; c < t; ++c) {
        double p = 0;
        for (std::int64_t ch = 0; ch < chunks; ++ch) p += partial[ch * t + c];
        potentials[c] = p;
    }
    const std::int64_t best = lowest(potentials, t);

    // Each chunk's cumulative mass starts where the chunks before it end, so
    // the last entry is the chosen potential to the bit.
    std::vector<double> offset(static_cast<std::size_t>(chunks));
    double run = 0;
    for (std::int64_t ch = 0; ch < chunks; ++ch) {
        offset[ch] = run;
        run += partial[ch * t + best];
    }
    for_chunks(n, [&](std::int64_t ch, std::int64_t b, std::int64_t e) {
        std::copy(kept + best * n + b, kept + best * n + e, closest + b);
        if (cum_mass == nullptr) return;
        double s = 0;
        for (std::int64_t i = b; i < e; ++i) {
            s += w[i] * closest[i];
            cum_mass[i] = offset[ch] + s;
        }
    });
    return best;
}

template std::int64_t seeding_step<float>(const Dense<float>&, const double*, double*,
                                          const std::int64_t*, std::int64_t, double*, double*,
                                          double*);
template std::int64_t seeding_step<double>(const Dense<double>&, const double*, double*,
                                           const std::int64_t*, std::int64_t, double*, double*,
                                           double*);

}  // namespace nimbrel::kernels
