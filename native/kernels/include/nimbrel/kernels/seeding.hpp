// Weighted k-means++ seeding: choosing one centre among drawn candidate rows
// in a single pass over a dense matrix.
#pragma once

#include <cstdint>

#include "nimbrel/kernels/kmeans.hpp"

namespace nimbrel::kernels {

// One centre of weighted k-means++ seeding.
//
// For every candidate c (row numbers `candidates[0..t)`, each in
// [0, X.rows): the caller checks them), with d_ic = ||X[i] - X[cand c]||^2 a
// plain sum of squared differences (exactly 0 where the rows are equal):
//   potentials[c] = sum_i w[i] * min(closest[i], d_ic),
// summed per fixed chunk of rows and the chunks added in order, so the sums do
// not depend on the number of threads (a NaN distance leaves closest[i] the
// minimum).  The chosen candidate is the one of lowest potential, the first
// one on ties; a NaN potential counts as lowest, the first NaN wins.  Then
// closest[i] = min(closest[i], d_i,chosen) and, when `cum_mass` is not null,
// cum_mass[i] = w[0]*closest[0] + ... + w[i]*closest[i] (its last entry
// equals the chosen potential).  Start with closest = +inf.
//
// `kept` is scratch of t * X.rows doubles, given by the caller so that a
// seeding run reuses one buffer for all its centres.  Returns the chosen
// position in `candidates`; t must be at least 1.
template <class T>
std::int64_t seeding_step(const Dense<T>& X, const double* w, double* closest,
                          const std::int64_t* candidates, std::int64_t t, double* kept,
                          double* potentials, double* cum_mass);

}  // namespace nimbrel::kernels
