/*
 * Adds two per-row value arrays and counts rows for each leaf index, checking every index against
 * [0, n_leaves). Each chunk of rows fills its own partial totals, and these are added in chunk
 * order, so the sums do not depend on thread count. When chunks times leaves exceeds
 * kMaxPartialEntries, the chunks run one after another through one reused buffer. The second array
 * may be null, and then sum_b is left untouched.
 */
#include "nimbrel/kernels/leaves.hpp"

#include <algorithm>
#include <vector>

#include "nimbrel/kernels/parallel.hpp"

namespace nimbrel::kernels {

namespace {

// Per-chunk partial totals beyond this many entries are not kept side by side:
// the chunks then run one after another through a single buffer, which adds
// them in the same order and so gives the same bits.
constexpr std::int64_t kMaxPartialEntries = std::int64_t{1} << 22;

// Points at one chunk's slice of the totals. b is null when there is no second array.
struct Partial {
    double* a;
    double* b;
    std::int64_t* rows;
};

// One chunk's totals; returns the first row out of range or -1.
std::int64_t chunk_totals(const std::int64_t* leaf, std::int64_t begin, std::int64_t end,
                          std::int64_t n_leaves, const double* a, const double* b, Partial p) {
    std::fill(p.a, p.a + n_leaves, 0.0);
    if (b != nullptr) std::fill(p.b, p.b + n_leaves, 0.0);
    std::fill(p.rows, p.rows + n_leaves, std::int64_t{0});
    for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t l = leaf[i];
        // Returns at the first index outside [0, n_leaves). This chunk's totals are then
        // incomplete, and the caller stops before adding them.
        if (l < 0 || l >= n_leaves) return i;
        p.a[l] += a[i];
        if (b != nullptr) p.b[l] += b[i];
        ++p.rows[l];
    }
    return -1;
}

void add(const Partial& p, std::int64_t n_leaves, bool with_b, double* sum_a, double* sum_b,
         std::int64_t* rows) {
    for (std::int64_t l = 0; l < n_leaves; ++l) {
        sum_a[l] += p.a[l];
        if (with_b) sum_b[l] += p.b[l];
        rows[l] += p.rows[l];
    }
}

}  // namespace

std::int64_t leaf_totals(const std::int64_t* leaf, std::int64_t n, std::int64_t n_leaves,
                         const double* a, const double* b, double* sum_a, double* sum_b,
                         std::int64_t* rows) {
    std::fill(sum_a, sum_a + n_leaves, 0.0);
    if (b != nullptr) std::fill(sum_b, sum_b + n_leaves, 0.0);
    std::fill(rows, rows + n_leaves, std::int64_t{0});
    const std::int64_t chunks = chunk_count(n);
    // With no chunks, the zeroed outputs are the result.
    if (chunks == 0) return -1;
    const bool with_b = b != nullptr;

    if (chunks * n_leaves > kMaxPartialEntries) {
        std::vector<double> pa(static_cast<std::size_t>(n_leaves));
        std::vector<double> pb(with_b ? static_cast<std::size_t>(n_leaves) : 0);
        std::vector<std::int64_t> pr(static_cast<std::size_t>(n_leaves));
        const Partial p{pa.data(), pb.data(), pr.data()};
        for (std::int64_t c = 0; c < chunks; ++c) {
            // These bounds mirror the chunk split used by the parallel path, so each chunk sums
            // the same rows in the same order.
            const std::int64_t bad = chunk_totals(leaf, c * kChunkRows,
                                                  std::min(n, (c + 1) * kChunkRows), n_leaves, a,
                                                  b, p);
            if (bad >= 0) return bad;
            add(p, n_leaves, with_b, sum_a, sum_b, rows);
        }
        return -1;
    }

    const auto size = static_cast<std::size_t>(chunks * n_leaves);
    std::vector<double> pa(size);
    std::vector<double> pb(with_b ? size : 0);
    std::vector<std::int64_t> pr(size);
    // Each chunk records its own first bad row. Scanning in chunk order returns the lowest bad row
    // overall, as the sequential path does. The sums then hold only the chunks before it.
    std::vector<std::int64_t> bad(static_cast<std::size_t>(chunks), -1);
    for_chunks(
        n,
        [&](std::int64_t c, std::int64_t begin, std::int64_t end) {
            const Partial p{pa.data() + c * n_leaves, with_b ? pb.data() + c * n_leaves : nullptr,
                            pr.data() + c * n_leaves};
            bad[static_cast<std::size_t>(c)] =
                chunk_totals(leaf, begin, end, n_leaves, a, b, p);
        },
        2);
    for (std::int64_t c = 0; c < chunks; ++c) {
        if (bad[static_cast<std::size_t>(c)] >= 0) return bad[static_cast<std::size_t>(c)];
        const Partial p{pa.data() + c * n_leaves, with_b ? pb.data() + c * n_leaves : nullptr,
                        pr.data() + c * n_leaves};
        add(p, n_leaves, with_b, sum_a, sum_b, rows);
    }
    return -1;
}

}  // namespace nimbrel::kernels
