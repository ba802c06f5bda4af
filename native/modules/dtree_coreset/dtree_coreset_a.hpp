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

// Refuses a heuristic whose k-means coreset is not drawn yet.
void check_coreset_prepared(py::handle self);

// The optimal-k search of the labelling heuristic: adds `approximate_optimal_k`
// and `_optimal_k_approximation` to the heuristic's class.
void add_optimal_k_search(ClassBuilder& b, const ImportsPtr& d);

}  // namespace nimbrel::dtree_coreset
