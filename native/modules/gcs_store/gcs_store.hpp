// Shared declarations of the Google Cloud Storage module.
#pragma once

#include "nimbrel/shared/cloud.hpp"

namespace nimbrel::gcs_store {

// Function bodies reach the names module.cpp's start() binds through Imports.

// StorageGCP: the storage protocol over "gs://bucket/name" paths.
py::object build_storage_gcp(py::module_& m, const ImportsPtr& d);

}  // namespace nimbrel::gcs_store
