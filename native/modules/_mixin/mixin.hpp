// nimbrel.services.coreset_tree._mixin: the mixins the tree services list
// ahead of CoresetTreeService.  One file per concept: the supervised build
// entry points, the classifier operations, the estimators; module.cpp creates
// the classes.
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::mixin {

// The public entry points: Signature, body, telemetry, in class-body order.
void add_supervised_builds(ClassBuilder& b, const ImportsPtr& d);
void add_classifier_operations(ClassBuilder& b, const ImportsPtr& d);
void add_estimation_operations(ClassBuilder& b, const ImportsPtr& d);

}  // namespace nimbrel::mixin
