// Shared declarations of nimbrel.services._service_foundation: the abstract
// base of every coreset service.  The class is assembled from one file per
// concern; each add_* adds that concern's members to the class.
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::service_foundation {

// Function bodies reach the module's start-up imports through Imports (the
// names bound at start-up: "np", "pd", "joblib", "json", "os", "pathlib", "re",
// "shutil", "uuid", "datetime", "inspect", "itertools", "abc", "StorageManager",
// "CoresetParams", "PreprocessingParams", "DataTuningParams", "JSONEncoderExtra",
// "DataManagerBase", "DataParams", "Dataset", "TargetField",
// "get_working_directory", "resolve_manager_cls", "data_helpers",
// "DefaultDataManager", "DataManagerSqlite", "DataManagerHDF5",
// "NimbrelConfiguration", "deserialize_function", "DatabricksConnection",
// "user_warning", "EncodedDataMixin", "MODEL_DIGEST_KEY", "Pipeline",
// "two_dimensional_message", "missing_column_message", "frame_source") and "module" (this
// module).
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
