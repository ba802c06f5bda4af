// Per-row passes of the k-means coreset.  Each layout gets the loop order
// that reads the matrix once in memory order: row by row for C order (and
// any other strided layout), column by column within a chunk of rows for
// Fortran order.  Rows are processed in chunks on several threads; sums are
// formed per chunk and added in chunk order (see parallel.hpp).
#include "nimbrel/kernels/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "nimbrel/kernels/parallel.hpp"

namespace nimbrel::kernels {

namespace {

// Each column is contiguous only when row_stride is 1 and col_stride is not, so the
// column-by-column loops read memory in order. If both strides are 1 (a single row or a single
// column), this is false and the row path is taken.
template <class T>
bool column_major(const Dense<T>& X) {
    return X.row_stride == 1 && X.col_stride != 1;
}

// sum_j (row[j] - c[j])^2 with four partial sums, so the additions do not
// wait on one another.
template <class T>
double sq_distance(const T* row, std::int64_t stride, const double* c, std::int64_t d) {
    // The unit-stride loop spreads terms over four sums. The tail, and every term of a strided
    // row, goes into s0 alone. The final pairing is fixed, so a given row and centre always give
    // the same bits.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::int64_t j = 0;
    if (stride == 1) {
        for (; j + 4 <= d; j += 4) {
            const double t0 = static_cast<double>(row[j]) - c[j];
            const double t1 = static_cast<double>(row[j + 1]) - c[j + 1];
            const double t2 = static_cast<double>(row[j + 2]) - c[j + 2];
            const double t3 = static_cast<double>(row[j + 3]) - c[j + 3];
            s0 += t0 * t0;
            s1 += t1 * t1;
            s2 += t2 * t2;
            s3 += t3 * t3;
        }
    }
    // Handles the d mod 4 leftover terms, or all d terms when stride is not 1. For d = 6 with
    // stride 1, j = 0..3 go through the four sums and j = 4, 5 land here in s0.
    for (; j < d; ++j) {
        const double t = static_cast<double>(row[j * stride]) - c[j];
        s0 += t * t;
    }
    return (s0 + s1) + (s2 + s3);
}

// Sum of per-chunk partial vectors (chunk-major, `width` each), in chunk order.
void add_partials(const std::vector<double>& partials, std::int64_t chunks, std::int64_t width,
                  double* out) {
    // out is overwritten, not added to. Chunks are added from 0 upward whatever order the threads
    // finished in, so the total does not depend on scheduling.
    std::fill(out, out + width, 0.0);
    for (std::int64_t c = 0; c < chunks; ++c) {
        const double* p = partials.data() + c * width;
        for (std::int64_t j = 0; j < width; ++j) out[j] += p[j];
    }
}

}  // namespace

// Gives mu[j] = sum_i w[i]*X[i][j] / sum_i w[i]. Each chunk fills its own slot of d+1 values, so
// threads never write the same memory. If the total weight is zero, the division gives NaN or
// infinity.
template <class T>
void weighted_column_mean(const Dense<T>& X, const double* w, double* mu) {
    const std::int64_t n = X.rows, d = X.cols;
    const std::int64_t chunks = chunk_count(n);
    // Per chunk: the d weighted column sums, then the chunk's total weight.
    std::vector<double> partial(static_cast<std::size_t>(chunks * (d + 1)), 0.0);
    for_chunks(n, [&](std::int64_t c, std::int64_t b, std::int64_t e) {
        double* acc = partial.data() + c * (d + 1);
        double total = 0;
        // The chunk's weight is summed in row order and kept in slot d, after the d column sums,
        // so one add_partials call reduces both.
        for (std::int64_t i = b; i < e; ++i) total += w[i];
        acc[d] = total;
        // The column path assigns acc[j] outright. It uses two sums over alternating rows, and a
        // lone last row goes into s0.
        if (column_major(X)) {
            for (std::int64_t j = 0; j < d; ++j) {
                const T* col = X.data + j * X.col_stride;
                double s0 = 0, s1 = 0;
                std::int64_t i = b;
                for (; i + 2 <= e; i += 2) {
                    s0 += w[i] * static_cast<double>(col[i]);
                    s1 += w[i + 1] * static_cast<double>(col[i + 1]);
                }
                for (; i < e; ++i) s0 += w[i] * static_cast<double>(col[i]);
                acc[j] = s0 + s1;
            }
        } else {
            // The row path adds into acc, which relies on the zero fill of partial.
            for (std::int64_t i = b; i < e; ++i) {
                const T* row = X.data + i * X.row_stride;
                const double wi = w[i];
                for (std::int64_t j = 0; j < d; ++j) {
                    acc[j] += wi * static_cast<double>(row[j * X.col_stride]);
                }
            }
        }
    }, d);
    std::vector<double> sums(static_cast<std::size_t>(d + 1));
    add_partials(partial, chunks, d + 1, sums.data());
    for (std::int64_t j = 0; j < d; ++j) mu[j] = sums[j] / sums[d];
}

// Writes di[i] = w[i] * ||X[i] - mu||^2 for every row and returns the sum of di, formed per chunk
// in row order and then across chunks in chunk order.
template <class T>
double weighted_sq_distances(const Dense<T>& X, const double* w, const double* mu, double* di) {
    const std::int64_t n = X.rows, d = X.cols;
    const std::int64_t chunks = chunk_count(n);
    std::vector<double> partial(static_cast<std::size_t>(chunks), 0.0);
    for_chunks(n, [&](std::int64_t c, std::int64_t b, std::int64_t e) {
        if (column_major(X)) {
            // The column loop below adds into di, so this chunk's slice is cleared first. Only
            // rows [b, e) are touched, so chunks do not overlap.
            std::fill(di + b, di + e, 0.0);
            for (std::int64_t j = 0; j < d; ++j) {
                const T* col = X.data + j * X.col_stride;
                const double m = mu[j];
                for (std::int64_t i = b; i < e; ++i) {
                    const double t = static_cast<double>(col[i]) - m;
                    di[i] += t * t;
                }
            }
            // The weight multiplies the finished squared distance, which gives the same product as
            // the row path.
            for (std::int64_t i = b; i < e; ++i) di[i] *= w[i];
        } else {
            for (std::int64_t i = b; i < e; ++i) {
                di[i] = w[i] * sq_distance(X.data + i * X.row_stride, X.col_stride, mu, d);
            }
        }
        double total = 0;
        for (std::int64_t i = b; i < e; ++i) total += di[i];
        partial[c] = total;
    }, d);
    double total = 0;
    add_partials(partial, chunks, 1, &total);
    return total;
}

// Gives col_sums[j] = sum_i (w[i]*(X[i][j] - mu[j]))^2. The weight is inside the square: for w =
// 2, x = 3, mu = 1, the term is (2*2)^2 = 16, that is w^2 times (x-mu)^2.
template <class T>
void weighted_sq_deviation_sums(const Dense<T>& X, const double* w, const double* mu,
                                double* col_sums) {
    const std::int64_t n = X.rows, d = X.cols;
    const std::int64_t chunks = chunk_count(n);
    std::vector<double> partial(static_cast<std::size_t>(chunks * d), 0.0);
    for_chunks(n, [&](std::int64_t c, std::int64_t b, std::int64_t e) {
        double* acc = partial.data() + c * d;
        if (column_major(X)) {
            for (std::int64_t j = 0; j < d; ++j) {
                const T* col = X.data + j * X.col_stride;
                const double m = mu[j];
                double s0 = 0, s1 = 0;
                std::int64_t i = b;
                for (; i + 2 <= e; i += 2) {
                    const double t0 = w[i] * (static_cast<double>(col[i]) - m);
                    const double t1 = w[i + 1] * (static_cast<double>(col[i + 1]) - m);
                    s0 += t0 * t0;
                    s1 += t1 * t1;
                }
                for (; i < e; ++i) {
                    const double t = w[i] * (static_cast<double>(col[i]) - m);
                    s0 += t * t;
                }
                acc[j] = s0 + s1;
            }
        } else {
            for (std::int64_t i = b; i < e; ++i) {
                const T* row = X.data + i * X.row_stride;
                const double wi = w[i];
                for (std::int64_t j = 0; j < d; ++j) {
                    const double t = wi * (static_cast<double>(row[j * X.col_stride]) - mu[j]);
                    acc[j] += t * t;
                }
            }
        }
    }, d);
    add_partials(partial, chunks, d, col_sums);
}

// Adds sum_j (w[i]*(X[i][j]-mu[j]))^2 * scale[j] onto out[i], so out must already hold its
// starting values. Each row belongs to one chunk, so no partials or ordered reduction are needed.
template <class T>
void add_weighted_sq_deviations(const Dense<T>& X, const double* w, const double* mu,
                                const double* scale, double* out) {
    const std::int64_t d = X.cols;
    for_chunks(X.rows, [&](std::int64_t, std::int64_t b, std::int64_t e) {
        if (column_major(X)) {
            for (std::int64_t j = 0; j < d; ++j) {
                const T* col = X.data + j * X.col_stride;
                const double m = mu[j], sc = scale[j];
                for (std::int64_t i = b; i < e; ++i) {
                    const double t = w[i] * (static_cast<double>(col[i]) - m);
                    out[i] += t * t * sc;
                }
            }
        } else {
            for (std::int64_t i = b; i < e; ++i) {
                const T* row = X.data + i * X.row_stride;
                const double wi = w[i];
                double s = 0;
                for (std::int64_t j = 0; j < d; ++j) {
                    const double t = wi * (static_cast<double>(row[j * X.col_stride]) - mu[j]);
                    s += t * t * scale[j];
                }
                out[i] += s;
            }
        }
    }, d);
}

// Writes an n-wide row of out for each centre: out[c*n + i] is the squared distance from row i to
// centre c, with centres stored k by d. For example, with n = 3, row 1 to centre 1 is at out[4].
template <class T>
void sq_distances_to_centres(const Dense<T>& X, const double* centres, std::int64_t k,
                             double* out) {
    const std::int64_t n = X.rows, d = X.cols;
    for_chunks(n, [&](std::int64_t, std::int64_t b, std::int64_t e) {
        if (column_major(X)) {
            // The column path accumulates per column, so each centre's slice [b, e) is cleared
            // first. Other chunks' slices are left alone.
            for (std::int64_t c = 0; c < k; ++c) std::fill(out + c * n + b, out + c * n + e, 0.0);
            for (std::int64_t j = 0; j < d; ++j) {
                const T* col = X.data + j * X.col_stride;
                for (std::int64_t c = 0; c < k; ++c) {
                    const double cj = centres[c * d + j];
                    double* o = out + c * n;
                    for (std::int64_t i = b; i < e; ++i) {
                        const double t = static_cast<double>(col[i]) - cj;
                        o[i] += t * t;
                    }
                }
            }
        } else {
            for (std::int64_t i = b; i < e; ++i) {
                const T* row = X.data + i * X.row_stride;
                for (std::int64_t c = 0; c < k; ++c) {
                    out[c * n + i] = sq_distance(row, X.col_stride, centres + c * d, d);
                }
            }
        }
    }, d * k);
}

// Sets nearest[i] to the closest centre's index and dist[i] to the Euclidean distance, not its
// square. With k = 0, every row gets index 0 and distance infinity.
template <class T>
void nearest_centres(const Dense<T>& X, const double* centres, std::int64_t k,
                     std::int64_t* nearest, double* dist) {
    const std::int64_t d = X.cols;
    // The distance itself (not its square) is compared, as an argmin over the
    // distance matrix would compare it; the first centre wins a tie.
    auto pick = [k](auto&& sq_of, std::int64_t* arg_out, double* dist_out) {
        double best = std::numeric_limits<double>::infinity();
        std::int64_t arg = 0;
        for (std::int64_t c = 0; c < k; ++c) {
            const double dc = std::sqrt(sq_of(c));
            // Centre 0 is always taken first, even if its distance is NaN. After that, only a
            // strictly smaller value replaces it. For distances 2, 1, 1, centre 1 is chosen.
            if (dc < best || c == 0) {
                best = dc;
                arg = c;
            }
        }
        *arg_out = arg;
        *dist_out = best;
    };
    for_chunks(X.rows, [&](std::int64_t, std::int64_t b, std::int64_t e) {
        if (column_major(X)) {
            const std::int64_t rows = e - b;
            // A per-chunk scratch of k runs of `rows` sums, indexed from the chunk's first row. It
            // is local, so threads share nothing.
            std::vector<double> acc(static_cast<std::size_t>(rows * k), 0.0);
            for (std::int64_t j = 0; j < d; ++j) {
                // The column pointer is offset by b, so i counts from 0 within the chunk and
                // matches acc's layout.
                const T* col = X.data + j * X.col_stride + b;
                for (std::int64_t c = 0; c < k; ++c) {
                    const double cj = centres[c * d + j];
                    double* a = acc.data() + c * rows;
                    for (std::int64_t i = 0; i < rows; ++i) {
                        const double t = static_cast<double>(col[i]) - cj;
                        a[i] += t * t;
                    }
                }
            }
            for (std::int64_t i = 0; i < rows; ++i) {
                pick([&](std::int64_t c) { return acc[c * rows + i]; }, nearest + b + i,
                     dist + b + i);
            }
        } else {
            for (std::int64_t i = b; i < e; ++i) {
                const T* row = X.data + i * X.row_stride;
                pick([&](std::int64_t c) {
                    return sq_distance(row, X.col_stride, centres + c * d, d);
                }, nearest + i, dist + i);
            }
        }
    }, d * k);
}

// Per cluster, counts rows, adds weights into size, and adds weight times squared distance into
// inertia. It runs in one row-order pass. Every nearest[i] must lie in [0, k); the indices are
// used unchecked.
void cluster_totals(const std::int64_t* nearest, const double* dist, const double* w,
                    std::int64_t n, std::int64_t k, std::int64_t* count, double* size,
                    double* inertia) {
    std::fill(count, count + k, 0);
    std::fill(size, size + k, 0.0);
    std::fill(inertia, inertia + k, 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = nearest[i];
        count[c] += 1;
        size[c] += w[i];
        // dist holds plain distances from nearest_centres, so the square is taken again here.
        inertia[c] += dist[i] * dist[i] * w[i];
    }
}

// s[i] = alpha*w*dist^2/(mean_cost+eps) + 2*alpha*inertia[c]/(size[c]*(mean_cost+eps)) +
// 4n/size[c]. For alpha = 1, w = 1, dist = 2, mean_cost = 3, eps = 1, size = 2, inertia = 8, n =
// 10: 1 + 2 + 20 = 23.
void practical_sensitivities(const std::int64_t* nearest, const double* dist, const double* w,
                             std::int64_t n, const double* size, const double* inertia,
                             double alpha, double mean_cost, double eps, double* s) {
    const double denom = mean_cost + eps;
    const double rows4 = 4.0 * static_cast<double>(n);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = nearest[i];
        double v = ((alpha * w[i]) * (dist[i] * dist[i])) / denom;
        // A cluster with no weight skips both per-cluster terms, which would otherwise divide by
        // zero. Its rows keep only the distance term.
        if (size[c] > 0) {
            v += ((2.0 * alpha) * inertia[c]) / (size[c] * denom);
            v += rows4 / size[c];
        }
        s[i] = v;
    }
}

// s[i] = w*dist^2/(2*total_inertia+eps) + w/(2k*size[c]). For w = 1, dist = 1, total_inertia = 2,
// eps = 0, k = 2, size = 4: 0.25 + 0.0625 = 0.3125.
void offline_sensitivities(const std::int64_t* nearest, const double* dist, const double* w,
                           std::int64_t n, const double* size, std::int64_t k,
                           double total_inertia, double eps, double* s) {
    const double denom = 2.0 * total_inertia + eps;
    const double k2 = 2.0 * static_cast<double>(k);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = nearest[i];
        double v = (w[i] * (dist[i] * dist[i])) / denom;
        if (size[c] > 0) v += w[i] / (k2 * size[c]);
        s[i] = v;
    }
}

// These are explicit instantiations, so callers that see only the header declarations can link to
// the float and double versions defined here.
#define NIMBREL_KMEANS_KERNELS(T)                                                              \
    template void weighted_column_mean<T>(const Dense<T>&, const double*, double*);            \
    template double weighted_sq_distances<T>(const Dense<T>&, const double*, const double*,    \
                                             double*);                                         \
    template void weighted_sq_deviation_sums<T>(const Dense<T>&, const double*, const double*, \
                                                double*);                                      \
    template void add_weighted_sq_deviations<T>(const Dense<T>&, const double*, const double*, \
                                                const double*, double*);                       \
    template void nearest_centres<T>(const Dense<T>&, const double*, std::int64_t,             \
                                     std::int64_t*, double*);                                  \
    template void sq_distances_to_centres<T>(const Dense<T>&, const double*, std::int64_t,     \
                                             double*);

NIMBREL_KMEANS_KERNELS(float)
NIMBREL_KMEANS_KERNELS(double)

}  // namespace nimbrel::kernels
