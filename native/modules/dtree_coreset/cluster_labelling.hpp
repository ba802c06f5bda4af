// Target labelling by clustering: the cluster scorer, the class-labelling
// heuristic with its search for the number of clusters, and the sensitivity
// flavours that label a regression target before taking classification-tree
// sensitivities.
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::dtree_coreset {

// Each registration adds the imports it needs to `start` (after the module's
// own) and defines its functions and classes in the module, in this order.
void def_cluster_scorer(ModuleStart& start);
void def_labeling_heuristic(ModuleStart& start);
void def_labelled_sensitivities(ModuleStart& start);

// The distinct rows of X in order of first appearance, each as a tuple of its
// elements (a row holding NaN equals no other row), and their number.  Numeric
// numpy matrices are compared by value in compiled code, so counting them
// builds no tuple.
py::list fast_ndim_unique(py::handle X);
std::int64_t count_distinct_rows(py::handle X);

// Refuses a heuristic whose k-means coreset is not drawn yet.
void check_coreset_prepared(py::handle self);

// The optimal-k search of the labelling heuristic: adds `approximate_optimal_k`
// and `_optimal_k_approximation` to the heuristic's class.
void add_optimal_k_search(ClassBuilder& b, const ImportsPtr& d);

}  // namespace nimbrel::dtree_coreset
