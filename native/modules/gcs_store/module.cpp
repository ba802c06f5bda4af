// nimbrel.data.storage.gcs_store: the storage back-end for "gs://" paths, over the
// Google Cloud Storage client library, which it imports at load.
#include "gcs_store.hpp"

namespace nimbrel::gcs_store {

namespace {

void start(py::module_& m) {
    cloud::require_sdk("google.cloud.storage", "gcp", "StorageGCP");
    ModuleStart start(m);
    start.import("io")
        .import("os")
        .import("pathlib")
        .import("google.cloud.storage", "storage")
        .from("google.api_core.exceptions", {"NotFound"})
        .from("google.cloud.storage.blob", {"Blob"})
        .from("google.oauth2.credentials", {"Credentials"})
        .from("typing", {"List", "Union"})
        .from("nimbrel.configuration", {"NimbrelConfiguration"})
        .import("nimbrel.data.helpers", "helpers")
        .from("nimbrel.data.storage.storage", {"Storage", "add_docs_to_errors"});
    build_storage_gcp(m, start.imports());
    start.done();
}

}  // namespace

}  // namespace nimbrel::gcs_store

PYBIND11_MODULE(gcs_store, m) { nimbrel::gcs_store::start(m); }
