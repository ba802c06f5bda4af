// StorageAzureBlob: the storage protocol over the blobs of one Azure Storage
// account.  A URI is {protocol}://{account}.blob.{suffix}/{container}/{blob name};
// a directory is a blob-name prefix ending in "/", made visible by an empty marker
// blob.  Operations built on other operations call them through the instance.
#include "blob_store.hpp"

namespace nimbrel::blob_store {

namespace {

// Given to cloud::init_azure_client as the hint for failures while the BlobServiceClient is
// created.
const char* const kClientHint =
    "Exception while creating Azure Blob Storage client. Check Nimbrel config file or use the "
    "`nimbrel-init` command to configure credentials for Azure Blob Storage.";

// Builds the instance method that turns (container, blob name) into a URI, ordered container then
// key, with these parameter names.
const cloud::UrlBuilder kBuilder{"_blobname_to_azureuri", cloud::BuilderOrder::ContainerThenKey,
                                 "blob_name", "container_name"};

// The (container, blob name) pair that _parse_url returns.
struct Parsed {
    py::object container;
    py::object name;
};

// Called through the instance, so the class's own _parse_url decides how the path splits.
Parsed parse(py::handle self, py::handle path) {
    const py::tuple t = self.attr("_parse_url")(path);
    return {t[0], t[1]};
}

py::object container_client(py::handle self, py::handle container) {
    return self.attr("client").attr("get_container_client")(container);
}

// (size, ETag) of the blob stored under exactly the path's name, or None.
py::object stat(const Imports& d, const Args& a) {
    const Parsed p = parse(a["self"], a["path"]);
    // A path that names no file is answered with None, without any request.
    if (!cloud::names_a_file(p.container, p.name)) return py::none();
    try {
        // A missing blob raises ResourceNotFoundError, which becomes None; any other error
        // propagates.
        const py::object props =
            container_client(a["self"], p.container).attr("get_blob_client")(p.name).attr("get_blob_properties")();
        return py::make_tuple(props.attr("size"), props.attr("etag"));
    } catch (py::error_already_set& e) {
        if (e.matches(d["ResourceNotFoundError"])) return py::none();
        throw;
    }
}

// Write the whole blob into the local file `target`; with an ETag, only that
// version of the blob (a blob changed since fails instead of mixing versions).
void download_to(const Imports& d, py::handle blob, py::handle target, py::handle etag) {
    // With an ETag the download carries IfNotModified, so the service refuses it if the blob
    // changed after that ETag was read.
    const py::object stream = etag.is_none()
        ? blob.attr("download_blob")()
        : blob.attr("download_blob")("etag"_a = etag,
                                     "match_condition"_a = d["MatchConditions"].attr("IfNotModified"));
    // The file is closed whether readinto succeeds or raises; an error is re-raised after the
    // close.
    const py::object file = py::module_::import("builtins").attr("open")(target, "wb");
    try {
        stream.attr("readinto")(file);
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// The first callback stores the _stat result in version and the second reads its ETag, so this
// relies on cloud::local_copy calling the stat callback before the download.
py::object local_copy(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    const Parsed p = parse(self, path);
    py::object version;
    return cloud::local_copy(
        path, a["local_copy_dir"], py::str("blob.") + self.attr("account_name") + py::str("/") + p.container,
        p.name, [&] { return version = self.attr("_stat")(path); },
        [&](py::handle tmp) { download_to(d, self.attr("_get_blob")(path), tmp, version[py::int_(1)]); });
}

py::object read_bytes(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    const py::object copy_dir = a["local_copy_dir"];
    // A non-empty local_copy_dir reads through a local copy; None or an empty value reads the blob
    // directly.
    if (!copy_dir.is_none() && py::len(copy_dir) > 0) return cloud::read_through_copy(self, path, copy_dir);
    const Parsed p = parse(self, path);
    if (!cloud::names_a_file(p.container, p.name)) cloud::raise_not_a_file(path);
    py::object data;
    try {
        // readall downloads the whole blob into memory before it is wrapped as a stream.
        data = self.attr("_get_blob")(path).attr("download_blob")().attr("readall")();
    } catch (py::error_already_set& e) {
        // A missing blob is missing as it is on the other stores.
        if (!e.matches(d["ResourceNotFoundError"])) throw;
        // A missing blob raises the same not-a-file error as a path that names no file.
        cloud::raise_not_a_file(path);
    }
    return d["helpers"].attr("bytes_to_bytestream")(data);
}

py::object storage_to_local(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    // is_file is called through the instance, so a missing blob fails here before anything changes
    // locally.
    if (!truthy(self.attr("is_file")(path))) cloud::raise_not_a_file(path);
    const py::object local = d["pathlib"].attr("Path")(d["os"].attr("fspath")(a["local_path"]));
    // Whatever is already at the local path stays as it is.
    if (!truthy(local.attr("exists")())) {
        // Parent directories are created first so the download target can be written.
        local.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        const py::object blob = self.attr("_get_blob")(path);
        // cloud::download_beside hands the callback its target; this download passes no ETag, so
        // it takes whatever version is current.
        cloud::download_beside(local, [&](py::handle tmp) { download_to(d, blob, tmp, py::none()); });
    }
    return py::str(local);
}

// Uploads with overwrite, so an existing blob is replaced; the local file is closed on success and
// on failure.
py::object local_to_storage(const Imports& d, const Args& a) {
    const py::object blob = a["self"].attr("_get_blob")(a["storage_path"]);
    const py::object file = py::module_::import("builtins").attr("open")(d["os"].attr("fspath")(a["local_path"]), "rb");
    try {
        blob.attr("upload_blob")(file, "overwrite"_a = true);
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return a["storage_path"];
}

// Whether some blob name begins with `prefix`: the first name of the listing.
bool has_prefix(py::handle self, py::handle container, const std::string& prefix) {
    // Only whether the listing yields a first name matters; no further names are read.
    const py::iterator names =
        py::iter(container_client(self, container).attr("list_blob_names")("name_starts_with"_a = prefix));
    return names != py::iterator::sentinel();
}

// Every blob name starting with the prefix, listed to the end; with a directory prefix this
// includes the marker blob and everything in sub-directories.
py::list names_below(py::handle self, py::handle container, const std::string& prefix) {
    // The listing fetches every page.
    return py::list(container_client(self, container).attr("list_blob_names")("name_starts_with"_a = prefix));
}

py::object remove_dir(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["dir_path"];
    // is_dir goes through the instance; a path that is not a directory raises before anything is
    // listed.
    if (!truthy(self.attr("is_dir")(path))) cloud::raise_not_a_dir(path);
    const Parsed p = parse(self, path);
    // The blob name is checked so that a container root is refused before any listing.
    cloud::refuse_root_removal(path, p.name);
    const py::list names = names_below(self, p.container, cloud::as_dir(p.name));
    const py::object container = container_client(self, p.container);
    const std::size_t n = names.size();
    // A batch carries at most 256 deletions, and some endpoints (emulators behind
    // another host name, some proxies) refuse batches: the blobs of a refused
    // batch are then deleted one by one.
    for (std::size_t start = 0; start < n; start += kMaxDeleteBatch) {
        // Example: 600 names give the chunks [0, 256), [256, 512) and [512, 600).
        const py::list chunk = names[py::slice(start, std::min(n, start + kMaxDeleteBatch), 1)];
        try {
            // Names are passed as separate positional arguments, one sub-request each.
            container.attr("delete_blobs")(*chunk);
        } catch (py::error_already_set& e) {
            // Only HttpResponseError falls back to single deletions; any other error stops the
            // removal.
            if (!e.matches(d["HttpResponseError"])) throw;
            for (py::handle name : chunk) {
                try {
                    // Names the batch already deleted raise ResourceNotFoundError and are skipped.
                    container.attr("delete_blob")(name);
                } catch (py::error_already_set& missing) {
                    // Deleted by the part of the batch that went through.
                    if (!missing.matches(d["ResourceNotFoundError"])) throw;
                }
            }
        }
    }
    return py::none();
}

}  // namespace

py::object build_storage_azure_blob(py::module_& m, const ImportsPtr& d) {
    // cloud::build_store_class creates the class from these method specs; parse_url and url_of
    // only get their docs here.
    cloud::StoreClass spec;
    spec.name = "StorageAzureBlob";
    spec.doc = "The storage protocol over the blobs of one Azure Storage account, addressed "
               "{protocol}://{account}.blob.{suffix}/{container}/{blob name}.  The account "
               "and its credentials come from the connection string in the \"azure\" section "
               "of the nimbrel configuration (storage_connection_string).";
    spec.url = kBuilder;
    cloud::set_azure_account(spec, "blob");
    spec.containers = cloud::azure_containers(d, "container", "ContainerNotFound");
    // A copy of the container helper is captured by the iterdir and exists lambdas.
    const cloud::Containers containers = spec.containers;
    spec.init = {[d](const Args& a) { return cloud::init_azure_client(*d, a, "BlobServiceClient", kClientHint); },
                 "Create the blob service client."};
    spec.read_bytes = {[d](const Args& a) { return read_bytes(*d, a); },
                       "The whole blob as an in-memory byte stream.  With a non-empty "
                       "``local_copy_dir`` it is read through a local copy, reused while the blob is "
                       "unchanged.", true};
    // Writes data as the whole blob, replacing any existing one, and returns None.
    spec.dump_bytes = {[](const Args& a) -> py::object {
                           a["self"].attr("_get_blob")(a["path"]).attr("upload_blob")(a["data"], "overwrite"_a = true);
                           return py::none();
                       },
                       "Write ``data`` as the blob at ``path``, replacing it.", true};
    spec.storage_to_local = {[d](const Args& a) { return storage_to_local(*d, a); },
                             "Download the blob to ``local_path`` unless something is there already; "
                             "return the local path as text."};
    spec.local_copy = {[d](const Args& a) { return local_copy(*d, a); }, cloud::kLocalCopyDoc, true};
    spec.local_to_storage = {[d](const Args& a) { return local_to_storage(*d, a); },
                             "Upload the local file as the blob; return ``storage_path``.", true};
    // cloud::object_store_iterdir lists with names_below and turns the names back into URIs with
    // kBuilder.
    spec.iterdir = {[containers](const Args& a) {
                        return cloud::object_store_iterdir(a, kBuilder, names_below, containers);
                    },
                    "URIs of the directory's entries, one level; sub-directories only with "
                    "``include_dirs``.  A file lists itself.", true};
    // exists uses has_prefix, which needs only one listed name.
    spec.exists = {[containers](const Args& a) { return cloud::object_store_exists(a, has_prefix, containers); },
                   "Whether a blob is stored at ``path`` or it is a directory.", true};
    spec.remove_dir = {[d](const Args& a) { return remove_dir(*d, a); },
                       "Delete every blob below the directory (a container root is refused).", true};
    spec.parse_url.doc = "(container, blob name) of a blob URI of the configured account.";
    spec.url_of.doc = "The URI of a blob name in a container of the account.";
    spec.stat = {[d](const Args& a) { return stat(*d, a); },
                 "(size, ETag) of the blob stored under exactly the path's name, or None."};
    // _get_blob is the client lookup that the other methods reach through the instance.
    spec.helpers.emplace_back(Signature("_get_blob").arg("self").arg("path", "str").returns("BlobClient"),
                              cloud::StoreMethod{[](const Args& a) -> py::object {
                                                     const Parsed p = parse(a["self"], a["path"]);
                                                     return container_client(a["self"], p.container).attr("get_blob_client")(p.name);
                                                 },
                                                 "The blob client of ``path``.", true});
    return cloud::build_store_class(m, d, spec);
}

}  // namespace nimbrel::blob_store
