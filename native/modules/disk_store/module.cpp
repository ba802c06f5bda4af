// nimbrel.data.storage.disk_store: the storage back-end for local paths.  It reads
// no configuration and does no work at import.
#include "disk_store.hpp"

namespace nimbrel::disk_store {

namespace {

void start(py::module_& m) {
    ModuleStart start(m);
    start.import("io")
        .import("pathlib")
        .import("shutil")
        .import("os")
        .from("typing", {"List", "Union"})
        .import("nimbrel.data.helpers", "helpers")
        .from("nimbrel.data.storage.storage", {"Storage"});
    build_storage_local(m, start.imports());
    start.done();
}

}  // namespace

}  // namespace nimbrel::disk_store

PYBIND11_MODULE(disk_store, m) { nimbrel::disk_store::start(m); }
