// nimbrel.data.storage.blob_store: the storage back-end for Azure Blob Storage
// URIs, over the Azure Storage Blob client library, which it imports at load.
#include "blob_store.hpp"

namespace nimbrel::blob_store {

namespace {

void start(py::module_& m) {
    cloud::require_sdk("azure.storage.blob", "azure", "StorageAzureBlob");
    ModuleStart start(m);
    start.import("io")
        .import("os")
        .import("pathlib")
        .from("azure.storage.blob", {"BlobServiceClient", "BlobClient"})
        .from("azure.core", {"MatchConditions"})
        .from("azure.core.exceptions", {"ResourceNotFoundError", "HttpResponseError"})
        .from("typing", {"List", "Tuple", "Union"})
        .from("nimbrel.configuration", {"NimbrelConfiguration"})
        .import("nimbrel.data.helpers", "helpers")
        .from("nimbrel.data.storage.storage", {"Storage", "add_docs_to_errors"});
    build_storage_azure_blob(m, start.imports());
    start.done();
}

}  // namespace

}  // namespace nimbrel::blob_store

PYBIND11_MODULE(blob_store, m) { nimbrel::blob_store::start(m); }
