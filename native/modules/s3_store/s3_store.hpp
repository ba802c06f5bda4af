// Shared declarations of the S3 storage module.
#pragma once

#include "nimbrel/shared/cloud.hpp"

namespace nimbrel::s3_store {

// Function bodies reach the names module.cpp's start() binds through Imports.

// StorageAWS: the storage protocol over "s3://bucket/key" paths.
py::object build_storage_aws(py::module_& m, const ImportsPtr& d);

// Most keys one delete_objects request may carry.
constexpr std::size_t kMaxDeleteBatch = 1000;

}  // namespace nimbrel::s3_store
