// Shared declarations of nimbrel.services.coreset.algs: the single-coreset
// services, one class per algorithm over the flat service base.  Each build_*
// creates its classes in the module, in the module's order.
#pragma once

#include "nimbrel/toolkit.hpp"
#include "nimbrel/shared/services.hpp"

namespace nimbrel::algs {

// Function bodies reach the names module.cpp's start() binds through Imports.

// What every single-coreset service's documentation ends with: its
// constructor's keywords and its operations.
inline const char* const kFlatUsage =
    "\n\nOne coreset over all the data of a single build (build, build_from_df or\n"
    "build_from_file); then get_coreset, fit, predict, save and load.\n\n"
    "Parameters (keyword-only; all optional), as for CoresetService\n"
    "----------\n"
    "data_manager : where the coreset rows are kept (HDF5 by default).\n"
    "data_params : DataParams or dict: \"target\", \"features\", \"index\", ... (see\n"
    "    CoresetService).\n"
    "data_tuning_params : sampling parameters; the first combination is used.\n"
    "coreset_size : rows to draw: an int, a share of the rows (float), or for\n"
    "    classification a dict of rows per label; None: from the data's shape.\n"
    "coreset_params : CoresetParams or dict: \"algorithm\", \"random_state\", ...\n"
    "sample_all : labels all of whose rows are taken (classification).\n"
    "working_directory : where save writes by default.\n"
    "cache_dir : for internal use when a saved service is loaded.";

// `Union[str, os.PathLike]`, the annotation of the directory parameters.
inline const char* const kPathAnnotation = "Union[str, os.PathLike]";

// CoresetServiceClassification, CoresetServiceLG, CoresetServiceDTC.
void build_classification(py::module_& m, const ImportsPtr& d);
// CoresetServiceKMeans.
void build_kmeans(py::module_& m, const ImportsPtr& d);

using service_common::fit_internal_signature;


}  // namespace nimbrel::algs
