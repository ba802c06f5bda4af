// nimbrel.data.storage.fileshare_store: the storage back-end for Azure file share
// URIs, over the Azure Storage File Share client library, which it imports at load.
#include "fileshare_store.hpp"

namespace nimbrel::fileshare_store {

namespace {

void start(py::module_& m) {
    cloud::require_sdk("azure.storage.fileshare", "azure", "StorageAzureFile");
    ModuleStart start(m);
    start.import("io")
        .import("os")
        .import("pathlib")
        .from("typing", {"List", "Tuple", "Union"})
        .from("urllib.parse", {"urlparse"})
        .from("azure.storage.fileshare", {"ShareServiceClient", "ShareFileClient", "ShareDirectoryClient"})
        .from("azure.core.exceptions", {"ResourceNotFoundError"})
        .from("nimbrel.configuration", {"NimbrelConfiguration"})
        .import("nimbrel.data.helpers", "helpers")
        .from("nimbrel.data.storage.storage", {"Storage", "add_docs_to_errors"});
    build_storage_azure_file(m, start.imports());
    start.done();
}

}  // namespace

}  // namespace nimbrel::fileshare_store

PYBIND11_MODULE(fileshare_store, m) { nimbrel::fileshare_store::start(m); }
