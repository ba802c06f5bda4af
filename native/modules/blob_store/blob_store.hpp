// Shared declarations of the Azure Blob Storage module.
#pragma once

#include "nimbrel/shared/cloud.hpp"

namespace nimbrel::blob_store {

// Function bodies reach the names module.cpp's start() binds through Imports.

// StorageAzureBlob: the storage protocol over blob URIs of one storage account.
py::object build_storage_azure_blob(py::module_& m, const ImportsPtr& d);

// Most sub-requests one blob batch may carry.
constexpr std::size_t kMaxDeleteBatch = 256;

}  // namespace nimbrel::blob_store
