// Kernels behind the k-means coreset: per-row passes over a dense matrix.
//
// The matrix is read through element strides, so C order, Fortran order and
// strided views all work without a copy; every kernel accumulates in double.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nimbrel/kernels/dense.hpp"

namespace nimbrel::kernels {

// mu[j] = sum_i w[i] * X[i, j] / sum_i w[i].
template <class T>
void weighted_column_mean(const Dense<T>& X, const double* w, double* mu);

// di[i] = w[i] * ||X[i] - mu||^2; returns sum_i di[i].
template <class T>
double weighted_sq_distances(const Dense<T>& X, const double* w, const double* mu, double* di);

// col_sums[j] = sum_i (w[i] * (X[i, j] - mu[j]))^2.
template <class T>
void weighted_sq_deviation_sums(const Dense<T>& X, const double* w, const double* mu,
                                double* col_sums);

// out[i] += sum_j (w[i] * (X[i, j] - mu[j]))^2 * scale[j].
template <class T>
void add_weighted_sq_deviations(const Dense<T>& X, const double* w, const double* mu,
                                const double* scale, double* out);

// For every row, the nearest of k centres (k x d, C order) by Euclidean
// distance, the lowest number on ties: nearest[i] and its distance dist[i]
// (not squared).
template <class T>
void nearest_centres(const Dense<T>& X, const double* centres, std::int64_t k,
                     std::int64_t* nearest, double* dist);

// out[c * n + i] = ||X[i] - centre c||^2 for k centres (k x d, C order).
template <class T>
void sq_distances_to_centres(const Dense<T>& X, const double* centres, std::int64_t k,
                             double* out);

// Per centre c: count[c] rows, size[c] = sum of w, inertia[c] = sum of
// dist^2 * w over the rows whose nearest centre is c.
void cluster_totals(const std::int64_t* nearest, const double* dist, const double* w,
                    std::int64_t n, std::int64_t k, std::int64_t* count, double* size,
                    double* inertia);

// s[i] = alpha*w[i]*dist[i]^2/(M+eps) + 2*alpha*CI(c)/(CS(c)*(M+eps)) + 4n/CS(c),
// c = nearest[i], M the mean cost (total inertia over total weight).  Both
// distance terms are squared distances over a mean of squared distances, so
// the bound does not change with the unit of the data.  A cluster of weight 0
// adds nothing for its rows.
void practical_sensitivities(const std::int64_t* nearest, const double* dist, const double* w,
                             std::int64_t n, const double* size, const double* inertia,
                             double alpha, double mean_cost, double eps, double* s);

// s[i] = w[i]*dist[i]^2/(2*I+eps) + w[i]/(2*k*CS(c)), c = nearest[i]: half a
// share of the total inertia and half a share of the cluster's weight.  A
// cluster of weight 0 adds nothing for its rows.
void offline_sensitivities(const std::int64_t* nearest, const double* dist, const double* w,
                           std::int64_t n, const double* size, std::int64_t k,
                           double total_inertia, double eps, double* s);

}  // namespace nimbrel::kernels
