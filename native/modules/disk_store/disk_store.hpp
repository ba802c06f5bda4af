// Shared declarations of the local-disk storage module.
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::disk_store {

// Function bodies reach the names module.cpp's start() binds through Imports.

// StorageLocal: the storage protocol over paths of the local file system.
py::object build_storage_local(py::module_& m, const ImportsPtr& d);

}  // namespace nimbrel::disk_store
