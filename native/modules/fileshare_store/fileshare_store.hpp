// Shared declarations of the Azure File Share module.
#pragma once

#include "nimbrel/shared/cloud.hpp"

namespace nimbrel::fileshare_store {

// Function bodies reach the names module.cpp's start() binds through Imports.

// StorageAzureFile: the storage protocol over the file shares of one account.
py::object build_storage_azure_file(py::module_& m, const ImportsPtr& d);

}  // namespace nimbrel::fileshare_store
