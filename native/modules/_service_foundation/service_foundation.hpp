// Shared declarations of nimbrel.services._service_foundation: the abstract
// base of every coreset service.  The class is assembled from one file per
// concern; each add_* adds that concern's members to the class.
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::service_foundation {

// Function bodies reach the names module.cpp's start() binds through Imports.
struct Context {
    ImportsPtr d;
    ClassRef cls;
};

// Construction, properties, default manager, abstract hooks, prediction
// pass-throughs; cache directory and clean-up.
void add_construction(ClassBuilder& b, const Context& c);
// Input normalisation and checks, sequence chunking, frame typing and build
// parameters, the build pipeline from frames, files and arrays.
void add_intake(ClassBuilder& b, const Context& c);
// Tensor, TensorFlow dataset and Databricks query sources.
void add_sources(ClassBuilder& b, const Context& c);
// Model fitting on a coreset.
void add_fit(ClassBuilder& b, const Context& c);
// Saving and loading a service.
void add_persistence(ClassBuilder& b, const Context& c);
// Cleaning-sample argument validation.
void add_cleaning(ClassBuilder& b, const Context& c);

}  // namespace nimbrel::service_foundation
