// Per-row passes of the logistic-regression coreset.  Rows are processed in
// fixed chunks on several threads (see parallel.hpp); no pass sums across
// rows except the CountSketch, which keeps the plain loop's order per sketch
// row, so results never depend on the number of threads.
#include "nimbrel/kernels/logit.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "nimbrel/kernels/parallel.hpp"
#include "nimbrel/kernels/wide_vectors.hpp"

namespace nimbrel::kernels {

namespace {

// Rows of the sketch handled together by one task: enough groups to keep
// every thread busy, few enough that each reads a useful share of X.
constexpr std::int64_t kSketchGroups = 64;

// Rows ahead whose memory a sketch task requests before it reaches them.
constexpr std::int64_t kSketchPrefetch = 16;

// Request the cache lines of row i (rows stored contiguously only).
template <class T>
inline void prefetch_row(const Dense<T>& X, std::int64_t i) {
    if (X.col_stride != 1) return;
    const char* p = reinterpret_cast<const char*>(X.data + i * X.row_stride);
    const std::int64_t bytes = X.cols * static_cast<std::int64_t>(sizeof(T));
    for (std::int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
}

// One row as doubles, with the implicit bias entry appended.
template <class T>
void load_row(const Dense<T>& X, std::int64_t i, bool bias, double* row) {
    const T* p = X.data + i * X.row_stride;
    const std::int64_t m = X.cols;
    for (std::int64_t j = 0; j < m; ++j) row[j] = static_cast<double>(p[j * X.col_stride]);
    if (bias) row[m] = 1.0;
}

}  // namespace

void logistic_bound(const double* sq, const double* w, std::int64_t n, double w_sum, double a,
                    double* out) {
    for_chunks(n, [&](std::int64_t, std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) out[i] = (a * ((2.0 * w[i]) / w_sum + sq[i])) * w_sum;
    });
}

void svm_bound(const double* sq, const double* w, std::int64_t n, double w_sum,
               double w_sum_complement, double reg_lambda, double* out) {
    const double total = w_sum + w_sum_complement;
    const double t3 = (125.0 * total) / (4.0 * reg_lambda);
    const bool has_complement = w_sum_complement != 0.0;
    for_chunks(n, [&](std::int64_t, std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
            double t1 = (9.0 * w[i]) / w_sum;
            if (has_complement) t1 = std::max(t1, (2.0 * w[i]) / w_sum_complement);
            const double t2 = (13.0 * w[i]) / (4.0 * w_sum);
            const double t4 = sq[i] + w[i] / total;
            out[i] = (t1 + t2) + t3 * t4;
        }
    });
}

// Rows projected together, so each row of Q is loaded once for all of them.
constexpr std::int64_t kProjectTogether = 4;
// Rows converted to double and projected as one block (they stay in cache).
constexpr std::int64_t kProjectBlock = 256;

// out[r] = ||scale[r] * (rows[r] @ Q)||^2 for `count` rows of d doubles
// (row-major), Q d by k row-major; `acc` holds kProjectTogether * k doubles.
NIMBREL_WIDE_VECTORS
void project_rows(const double* __restrict rows, std::int64_t count, std::int64_t d,
                  const double* __restrict Q, std::int64_t k, const double* scale,
                  double* __restrict acc, double* out) {
    std::int64_t r0 = 0;
    for (; r0 < count; r0 += kProjectTogether) {
        const std::int64_t together = std::min(kProjectTogether, count - r0);
        std::fill(acc, acc + kProjectTogether * k, 0.0);
        for (std::int64_t j = 0; j < d; ++j) {
            const double* __restrict q = Q + j * k;
            for (std::int64_t r = 0; r < together; ++r) {
                const double x = rows[(r0 + r) * d + j];
                double* __restrict a = acc + r * k;
                for (std::int64_t t = 0; t < k; ++t) a[t] += x * q[t];
            }
        }
        for (std::int64_t r = 0; r < together; ++r) {
            const double s = scale ? scale[r0 + r] : 1.0;
            double total = 0;
            for (std::int64_t t = 0; t < k; ++t) {
                const double v = s * acc[r * k + t];
                total += v * v;
            }
            out[r0 + r] = total;
        }
    }
}

template <class T>
void projected_sq_norms(const Dense<T>& X, bool bias, const double* scale, const double* Q,
                        std::int64_t k, double* out) {
    const std::int64_t n = X.rows;
    const std::int64_t d = X.cols + (bias ? 1 : 0);
    for_chunks(
        n,
        [&](std::int64_t, std::int64_t b, std::int64_t e) {
            std::vector<double> block(static_cast<std::size_t>(kProjectBlock * d));
            std::vector<double> acc(static_cast<std::size_t>(kProjectTogether * k));
            for (std::int64_t i0 = b; i0 < e; i0 += kProjectBlock) {
                const std::int64_t count = std::min(kProjectBlock, e - i0);
                for (std::int64_t r = 0; r < count; ++r) {
                    load_row(X, i0 + r, bias, block.data() + r * d);
                }
                project_rows(block.data(), count, d, Q, k, scale ? scale + i0 : nullptr,
                             acc.data(), out + i0);
            }
        },
        d * k);
}

// sketch[bucket[i]] += sign[i] * scale[i] * row i, for the rows order[p],
// p in [begin, end), in that order.
template <class T>
void add_rows(const Dense<T>& X, bool bias, const double* scale, const double* sign,
              const std::int64_t* bucket, const std::int64_t* order, std::int64_t begin,
              std::int64_t end, double* sketch) {
    const std::int64_t d = X.cols + (bias ? 1 : 0);
    std::vector<double> row(static_cast<std::size_t>(d));
    for (std::int64_t p = begin; p < end; ++p) {
        // Rows taken out of order lie far apart in X: ask for the lines of a
        // later one while this one is added.
        if (order && p + kSketchPrefetch < end) prefetch_row(X, order[p + kSketchPrefetch]);
        const std::int64_t i = order ? order[p] : p;
        load_row(X, i, bias, row.data());
        const double f = sign[i] * (scale ? scale[i] : 1.0);
        double* target = sketch + bucket[i] * d;
        for (std::int64_t j = 0; j < d; ++j) target[j] += f * row[j];
    }
}

template <class T>
bool count_sketch(const Dense<T>& X, bool bias, const double* scale, const double* sign,
                  const std::int64_t* bucket, std::int64_t sketch_rows, double* sketch) {
    const std::int64_t n = X.rows;
    const std::int64_t d = X.cols + (bias ? 1 : 0);
    std::fill(sketch, sketch + sketch_rows * d, 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        if (bucket[i] < 0 || bucket[i] >= sketch_rows) return false;
    }
    if (sketch_rows <= 0 || n == 0) return true;
    const Executor* ex = executor();
    if (ex == nullptr || ex->threads <= 1 || n * d < kMinParallelWork) {
        // One thread: the plain loop reads X in memory order.
        add_rows(X, bias, scale, sign, bucket, nullptr, 0, n, sketch);
        return true;
    }
    // Group the rows by the group of their sketch row, ascending within a
    // group (a counting sort, stable): each task then adds its rows in row
    // order into sketch rows that no other task touches, so every sketch row
    // receives exactly the additions of the plain loop, in its order.
    const std::int64_t groups = std::min(kSketchGroups, sketch_rows);
    std::vector<std::int32_t> group_of(static_cast<std::size_t>(sketch_rows));
    for (std::int64_t b = 0; b < sketch_rows; ++b) {
        group_of[b] = static_cast<std::int32_t>(b * groups / sketch_rows);
    }
    std::vector<std::int64_t> start(static_cast<std::size_t>(groups + 1), 0);
    for (std::int64_t i = 0; i < n; ++i) ++start[group_of[bucket[i]] + 1];
    for (std::int64_t g = 0; g < groups; ++g) start[g + 1] += start[g];
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    {
        std::vector<std::int64_t> next(start.begin(), start.end() - 1);
        for (std::int64_t i = 0; i < n; ++i) order[next[group_of[bucket[i]]]++] = i;
    }
    // One fixed chunk per group: the chunk number names the group.
    const std::int64_t work = (n * d) / (groups * kChunkRows) + 1;
    for_chunks(
        groups * kChunkRows,
        [&](std::int64_t g, std::int64_t, std::int64_t) {
            add_rows(X, bias, scale, sign, bucket, order.data(), start[g], start[g + 1], sketch);
        },
        work);
    return true;
}

template void projected_sq_norms<float>(const Dense<float>&, bool, const double*, const double*,
                                        std::int64_t, double*);
template void projected_sq_norms<double>(const Dense<double>&, bool, const double*,
                                         const double*, std::int64_t, double*);
template bool count_sketch<float>(const Dense<float>&, bool, const double*, const double*,
                                  const std::int64_t*, std::int64_t, double*);
template bool count_sketch<double>(const Dense<double>&, bool, const double*, const double*,
                                   const std::int64_t*, std::int64_t, double*);

}  // namespace nimbrel::kernels
