// Shared declarations of nimbrel.services.coreset.algs: the single-coreset
// services, one class per algorithm over the flat service base.  Each build_*
// creates its classes in the module, in the module's order.
#pragma once

#include "nimbrel/toolkit.hpp"
#include "nimbrel/shared/services.hpp"

namespace nimbrel::algs {

// Function bodies reach the names module.cpp's start() binds through Imports.

// `Union[str, os.PathLike]`, the annotation of the directory parameters.
inline const char* const kPathAnnotation = "Union[str, os.PathLike]";

// CoresetServiceClassification, CoresetServiceLG, CoresetServiceDTC.
void build_classification(py::module_& m, const ImportsPtr& d);
// CoresetServiceKMeans.
void build_kmeans(py::module_& m, const ImportsPtr& d);

using service_common::fit_internal_signature;


}  // namespace nimbrel::algs
