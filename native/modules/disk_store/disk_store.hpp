// Shared declarations of the local-disk storage module.
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::disk_store {

// Function bodies reach what the module imported at start-up through Imports:
// "io", "pathlib", "shutil", "os", "List", "Union", "helpers" (nimbrel.data.helpers)
// and "Storage".

// StorageLocal: the storage protocol over paths of the local file system.
py::object build_storage_local(py::module_& m, const ImportsPtr& d);

}  // namespace nimbrel::disk_store
