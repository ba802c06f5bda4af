// Shared declarations of the S3 storage module.
#pragma once

#include "nimbrel/shared/cloud.hpp"

namespace nimbrel::s3_store {

// Imports: "io", "os", "pathlib", "shutil", "tempfile", "boto3", "List", "Union",
// "NimbrelConfiguration", "helpers", "Storage", "add_docs_to_errors".

// StorageAWS: the storage protocol over "s3://bucket/key" paths.
py::object build_storage_aws(py::module_& m, const ImportsPtr& d);

// Most keys one delete_objects request may carry.
constexpr std::size_t kMaxDeleteBatch = 1000;

}  // namespace nimbrel::s3_store
