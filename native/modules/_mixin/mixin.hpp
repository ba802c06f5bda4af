// nimbrel.services.coreset_tree._mixin: the mixins the tree services list
// ahead of CoresetTreeService.  One file per concept: the supervised build
// entry points, the classifier operations, resampling, refinement and the node
// selection both of these share, the estimators; module.cpp creates the classes.
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::mixin {

// The public entry points: Signature, body, telemetry, in class-body order.
void add_supervised_builds(ClassBuilder& b, const ImportsPtr& d);
void add_classifier_operations(ClassBuilder& b, const ImportsPtr& d);
// The private operations of ResampleMixin and RefinementMixin.
void add_resample_operations(ClassBuilder& b, const ImportsPtr& d);
void add_refinement_operations(ClassBuilder& b, const ImportsPtr& d);

// `summary` followed by the entries of the parameters of `sig` after its
// first (`self`), from the list the base's operations are documented from.
std::string operation_doc(const ImportsPtr& d, const char* summary, const Signature& sig);

// The fit parameter that restricts training to the data under some nodes.
inline constexpr const char* kNodesKey = "training_nodes_levels_indexes";

// --- node selection shared by resampling and refinement (nodes.cpp) --------

// The nodes under the addresses (level, position) of "training_nodes_levels_indexes":
// each address stands for its descendants at the larger of `floor_level` and its
// own level.  The collected addresses are taken once each, in (level, position)
// order, so repeated or unordered addresses select the same nodes.  An address
// the tree does not hold is refused with ValueError.
py::list addressed_nodes(const Imports& d, py::handle tree, py::handle addresses,
                         std::int64_t floor_level);

// The service's tree `tree_idx`; an index the service has no tree for is
// refused with ValueError (a negative one would silently count from the end).
py::object tree_at(py::handle self, py::handle tree_idx);

// `level` as a level number of `tree`, or ValueError naming the levels it has.
std::int64_t level_in(py::handle tree, py::handle level);

// The nodes of generalised `level`, the buffer (when there is one) last.
py::list level_nodes_with_buffer(py::handle tree, std::int64_t level);

// A budget of samples split over `nodes` by each node's share of their summed
// `n_represents_total`, each part rounded half to even (the parts need not add
// up to the budget).  Nodes that together represent no row cannot share
// anything: ValueError naming `purpose`.
py::list budget_shares(py::handle nodes, py::handle budget, const char* purpose);

// The check of budget_shares alone: ValueError naming `purpose` when `nodes`
// (at least one) together represent no row.
void check_represented(py::handle nodes, py::handle budget, const char* purpose);
void add_estimation_operations(ClassBuilder& b, const ImportsPtr& d);

}  // namespace nimbrel::mixin
