// Per-row passes of the regression coreset, read in memory order: row by row
// for C order and other strided layouts, column by column inside a chunk of
// rows for Fortran order (the layout LAPACK's factors often come in).
#include "nimbrel/kernels/regression.hpp"

#include <algorithm>
#include <vector>

#include "nimbrel/kernels/parallel.hpp"

namespace nimbrel::kernels {

// Writes each row's squared Euclidean norm into out[0..n) and returns their total. Each chunk adds
// its own rows into partial[c], and the chunk sums are added in chunk order at the end, so the
// total does not depend on which thread ran which chunk.
template <class T>
double row_sq_norms(const Dense<T>& X, double* out) {
    const std::int64_t n = X.rows;
    const std::int64_t d = X.cols;
    std::vector<double> partial(static_cast<std::size_t>(chunk_count(n)), 0.0);
    // Fortran order is when rows are adjacent within each column. The chunk is then walked column
    // by column so reads stay contiguous; every other layout, including one with col_stride 1,
    // takes the row-by-row branch.
    const bool column_major = X.row_stride == 1 && X.col_stride != 1;
    for_chunks(
        n,
        [&](std::int64_t c, std::int64_t begin, std::int64_t end) {
            if (column_major) {
                // out[i] collects across columns in this branch, so the chunk's entries must start
                // at zero.
                std::fill(out + begin, out + end, 0.0);
                for (std::int64_t j = 0; j < d; ++j) {
                    const T* col = X.data + j * X.col_stride;
                    for (std::int64_t i = begin; i < end; ++i) {
                        const double v = static_cast<double>(col[i]);
                        out[i] += v * v;
                    }
                }
            } else {
                for (std::int64_t i = begin; i < end; ++i) {
                    const T* row = X.data + i * X.row_stride;
                    // Even and odd columns go to separate sums, so consecutive additions do not
                    // wait on each other. For d = 5: columns 0, 2 and 4 go to s0 and columns 1 and
                    // 3 go to s1.
                    double s0 = 0, s1 = 0;
                    std::int64_t j = 0;
                    for (; j + 2 <= d; j += 2) {
                        const double v0 = static_cast<double>(row[j * X.col_stride]);
                        const double v1 = static_cast<double>(row[(j + 1) * X.col_stride]);
                        s0 += v0 * v0;
                        s1 += v1 * v1;
                    }
                    if (j < d) {
                        const double v = static_cast<double>(row[j * X.col_stride]);
                        s0 += v * v;
                    }
                    out[i] = s0 + s1;
                }
            }
            double sum = 0;
            for (std::int64_t i = begin; i < end; ++i) sum += out[i];
            partial[static_cast<std::size_t>(c)] = sum;
        },
        d);
    double total = 0;
    for (const double p : partial) total += p;
    return total;
}

// Gives s[i] = a[i]/(2·a_total) + b[i]/(2·b_total), the mean of the two normalised shares. With
// b_total 0, b is never read and s[i] = a[i]/a_total. For example, a = [1, 3] with a_total 4 and b
// = [2, 2] with b_total 4 gives s = [0.375, 0.625].
void half_shares(const double* a, double a_total, const double* b, double b_total,
                 std::int64_t n, double* s) {
    const bool both = b_total != 0.0;
    const double fa = (both ? 0.5 : 1.0) / a_total;
    const double fb = both ? 0.5 / b_total : 0.0;
    for_chunks(
        n,
        [&](std::int64_t, std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) s[i] = a[i] * fa + (both ? b[i] * fb : 0.0);
        },
        2);
}

// Explicit instantiations let float and double matrices link against the template defined here.
template double row_sq_norms<float>(const Dense<float>&, double*);
template double row_sq_norms<double>(const Dense<double>&, double*);

}  // namespace nimbrel::kernels
