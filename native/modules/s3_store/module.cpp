// nimbrel.data.storage.s3_store: the storage back-end for "s3://" paths, over the
// AWS SDK (boto3), which it imports at load.
#include "s3_store.hpp"

namespace nimbrel::s3_store {

namespace {

void start(py::module_& m) {
    cloud::require_sdk("boto3", "aws", "StorageAWS");
    ModuleStart start(m);
    start.import("io")
        .import("os")
        .import("pathlib")
        .import("shutil")
        .import("tempfile")
        .import("boto3")
        .from("botocore.config", {"Config"})
        .from("typing", {"List", "Union"})
        .from("nimbrel.configuration", {"NimbrelConfiguration"})
        .import("nimbrel.data.helpers", "helpers")
        .from("nimbrel.data.storage.storage", {"Storage", "add_docs_to_errors"});
    build_storage_aws(m, start.imports());
    start.done();
}

}  // namespace

}  // namespace nimbrel::s3_store

PYBIND11_MODULE(s3_store, m) { nimbrel::s3_store::start(m); }
