// Shared declarations of the Google Cloud Storage module.
#pragma once

#include "nimbrel/shared/cloud.hpp"

namespace nimbrel::gcs_store {

// Imports: "io", "os", "pathlib", "storage" (google.cloud.storage), "Blob",
// "Credentials", "List", "Union", "NimbrelConfiguration", "helpers", "Storage",
// "add_docs_to_errors".

// StorageGCP: the storage protocol over "gs://bucket/name" paths.
py::object build_storage_gcp(py::module_& m, const ImportsPtr& d);

}  // namespace nimbrel::gcs_store
