// StorageAzureFile: the storage protocol over the file shares of one Azure Storage
// account.  A URI is {protocol}://{account}.file.{suffix}/{share}/{path}; shares
// have real directories, so existence is asked of the service for exactly the
// path.  Operations built on other operations call them through the instance.
#include "fileshare_store.hpp"

namespace nimbrel::fileshare_store {

namespace {

const char* const kClientHint =
    "Exception while creating Azure File Storage client. Check Nimbrel config file or use the "
    "`nimbrel-init` command to configure credentials for Azure File Storage.";

// Registers _filename_to_azureuri with the share before the file name, which is the order iterdir
// passes them in.
const cloud::UrlBuilder kBuilder{"_filename_to_azureuri", cloud::BuilderOrder::ContainerThenKey,
                                 "file_name", "share_name"};

struct Parsed {
    py::object share;
    py::object name;
};

// Leading and trailing slashes are stripped from the in-share path, so "a/b/" and "a/b" name the
// same client. An empty name means the share's root.
Parsed parse(py::handle self, py::handle path) {
    const py::tuple t = self.attr("_parse_url")(path);
    return {t[0], t[1].attr("strip")("/")};
}

// Python's built-in open, so the result is an ordinary Python file object.
py::object open_file(py::handle path, const char* mode) {
    return py::module_::import("builtins").attr("open")(path, mode);
}

// (size, ETag) of the file at exactly the path, or None.
py::object stat(const Imports& d, const Args& a) {
    const py::object path = a["path"];
    const py::tuple parsed = a["self"].attr("_parse_url")(path);
    // Paths that cloud::names_a_file rejects, such as a share's root, return None without asking
    // the service.
    if (!cloud::names_a_file(parsed[0], parsed[1])) return py::none();
    try {
        const py::object props = a["self"].attr("_get_file")(path).attr("get_file_properties")();
        return py::make_tuple(props.attr("size"), props.attr("etag"));
    } catch (py::error_already_set& e) {
        // A missing file gives None; any other service error propagates.
        if (e.matches(d["ResourceNotFoundError"])) return py::none();
        throw;
    }
}

void download_to(py::handle file_client, py::handle target) {
    // The download starts before the target is opened, so a failure there creates no file. A
    // failure while copying closes the file and rethrows.
    const py::object stream = file_client.attr("download_file")();
    const py::object file = open_file(target, "wb");
    try {
        stream.attr("readinto")(file);
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

py::object local_copy(const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    const Parsed p = parse(self, path);
    // The cache key joins "file.", the account name and the share (for example file.acct/data for
    // share data) with the in-share name. cloud::local_copy receives the stat and the download as
    // callbacks, and both go through the instance.
    return cloud::local_copy(
        path, a["local_copy_dir"], py::str("file.") + self.attr("account_name") + py::str("/") + p.share,
        p.name, [&] { return self.attr("_stat")(path); },
        [&](py::handle tmp) { download_to(self.attr("_get_file")(path), tmp); });
}

py::object read_bytes(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    const py::object copy_dir = a["local_copy_dir"];
    // When local_copy_dir is None or empty, the file is read straight from the service.
    if (!copy_dir.is_none() && py::len(copy_dir) > 0) return cloud::read_through_copy(self, path, copy_dir);
    // A share's root is no file (a directory below it is told by the service).
    const Parsed p = parse(self, path);
    if (!cloud::names_a_file(p.share, p.name)) cloud::raise_not_a_file(path);
    py::object data;
    try {
        // The whole file is read into memory before it is wrapped as a byte stream.
        data = self.attr("_get_file")(path).attr("download_file")().attr("readall")();
    } catch (py::error_already_set& e) {
        if (!e.matches(d["ResourceNotFoundError"])) throw;
        // A missing file raises the store's not-a-file error rather than the SDK's own exception.
        cloud::raise_not_a_file(path);
    }
    return d["helpers"].attr("bytes_to_bytestream")(data);
}

py::object storage_to_local(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    // Checked through the instance's is_file, so a directory or a missing path raises before
    // anything local is touched.
    if (!truthy(self.attr("is_file")(path))) cloud::raise_not_a_file(path);
    const py::object local = d["pathlib"].attr("Path")(d["os"].attr("fspath")(a["local_path"]));
    // Whatever is already at the local path stays as it is.
    if (!truthy(local.attr("exists")())) {
        // Parent directories are made first, and the download is written to the file that
        // cloud::download_beside hands over.
        local.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        const py::object file_client = self.attr("_get_file")(path);
        cloud::download_beside(local, [&](py::handle tmp) { download_to(file_client, tmp); });
    }
    return py::str(local);
}

py::object local_to_storage(const Imports& d, const Args& a) {
    const py::object file_client = a["self"].attr("_get_file")(a["storage_path"]);
    const py::object file = open_file(d["os"].attr("fspath")(a["local_path"]), "rb");
    // The local file is opened in binary mode and closed whether or not the upload succeeds.
    try {
        file_client.attr("upload_file")(file);
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    // Returns the storage path exactly as it was passed in.
    return a["storage_path"];
}

py::object iterdir(const Args& a) {
    const py::object self = a["self"];
    const py::object dir_path = a["dir_path"];
    if (!truthy(self.attr("exists")(dir_path))) cloud::raise_not_found(dir_path);
    // A file lists itself, as a one-element list.
    if (truthy(self.attr("is_file")(dir_path))) {
        py::list out;
        out.append(dir_path);
        return out;
    }
    const Parsed p = parse(self, dir_path);
    // At a share's root the name is empty, so entries are joined without a leading slash. Base a/b
    // with entry c gives the URI of (share, a/b/c); an empty base gives (share, c).
    const std::string base = py::str(p.name);
    const bool include_dirs = a.truthy("include_dirs");
    py::list out;
    // The listing fetches every page.
    for (py::handle entry : self.attr("_get_dir")(dir_path).attr("list_directories_and_files")()) {
        // Files always appear, directories only with include_dirs, and only this one level is
        // listed.
        if (truthy(entry["is_directory"]) && !include_dirs) continue;
        const std::string name = py::str(entry["name"]);
        out.append(self.attr("_filename_to_azureuri")(p.share, base.empty() ? name : base + "/" + name));
    }
    return out;
}

// The directory `dir_path` (normalised by mkdir_checks) and its missing ancestors.
py::object make_dirs(const Args& a, py::handle dir_path) {
    const py::object self = a["self"];
    // A share cannot hold a file and a directory of one name: with exist_ok too,
    // an existing file is what stands in the way, not a directory to keep.
    const py::object passed = a["dir_path"];
    // The trailing slash is dropped first, so that "x/" still finds a file named x.
    if (truthy(self.attr("is_file")(passed.attr("rstrip")("/")))) {
        cloud::raise_text(PyExc_FileExistsError, py::str("Path {} already exists").attr("format")(passed));
    }
    // From the share's top level down; the share's root directory comes with the share.
    const py::list ancestors = self.attr("parents")(dir_path);
    for (py::ssize_t i = static_cast<py::ssize_t>(ancestors.size()) - 1; i >= 0; --i) {
        const py::object ancestor = ancestors[static_cast<std::size_t>(i)];
        // The share's root, whose name strips to empty, is skipped because it has no directory to
        // create.
        if (py::len(parse(self, ancestor).name) == 0) continue;
        const py::object dir = self.attr("_get_dir")(ancestor);
        // Existing ancestors are left as they are; each missing one is created before the ones
        // below it.
        if (!truthy(dir.attr("exists")())) dir.attr("create_directory")();
    }
    const py::object dir = self.attr("_get_dir")(dir_path);
    // The target comes last, once every ancestor exists.
    if (!truthy(dir.attr("exists")())) dir.attr("create_directory")();
    return py::none();
}

// A missing share answers that no directory is there; a name no share can
// hold is not asked about.
py::object is_dir(const Args& a) {
    const py::object self = a["self"];
    const py::tuple parsed = self.attr("_parse_url")(a["path"]);
    // Both the share and the path must pass cloud::storable before the service is asked.
    if (!cloud::storable(parsed[0]) || !cloud::storable(parsed[1])) return py::bool_(false);
    return self.attr("_get_dir")(a["path"]).attr("exists")();
}

py::object mkdir(const Args& a, const cloud::Containers& shares) {
    const py::object self = a["self"];
    // The same checks and messages as on the object stores.
    const py::object dir_path = cloud::mkdir_checks(a);
    // The share's root directory comes with the share.
    if (dir_path.is_none()) return py::none();
    // make_dirs runs inside cloud::writing, which is given the shares lookup built with the class.
    return cloud::writing(self, dir_path, shares, [&] { return make_dirs(a, dir_path); });
}

py::object remove_dir(const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["dir_path"];
    // Checked through the instance's is_dir, so a file or a missing path raises not-a-directory
    // before anything is deleted.
    if (!truthy(self.attr("is_dir")(path))) cloud::raise_not_a_dir(path);
    // refuse_root_removal receives the in-share name, which is empty at a share's root.
    cloud::refuse_root_removal(path, parse(self, path).name);
    self.attr("_remove_dir_client")(self.attr("_get_dir")(path));
    return py::none();
}

// Depth first: each directory's files and sub-directories, then the directory.
// The listing is read whole before anything is deleted, so paging is never
// disturbed by the deletions.
py::object remove_dir_client(const Args& a) {
    const py::object self = a["self"];
    const py::object dir = a["dir_client"];
    const py::list entries(dir.attr("list_directories_and_files")());
    for (py::handle entry : entries) {
        if (truthy(entry["is_directory"])) {
            // Subdirectories recurse through the instance's _remove_dir_client, using a client
            // made from this one.
            self.attr("_remove_dir_client")(dir.attr("get_subdirectory_client")(entry["name"]));
        } else {
            dir.attr("get_file_client")(entry["name"]).attr("delete_file")();
        }
    }
    // The directory itself is deleted only after all of its entries.
    dir.attr("delete_directory")();
    return py::none();
}

}  // namespace

// Each operation is an entry in the spec, and cloud::build_store_class turns the spec into the
// class on m.
py::object build_storage_azure_file(py::module_& m, const ImportsPtr& d) {
    cloud::StoreClass spec;
    spec.name = "StorageAzureFile";
    spec.doc = "The storage protocol over the file shares of one Azure Storage account, "
               "addressed {protocol}://{account}.file.{suffix}/{share}/{path}.  The account "
               "and its credentials come from the connection string in the \"azure\" section "
               "of the nimbrel configuration (storage_connection_string).";
    spec.url = kBuilder;
    cloud::set_azure_account(spec, "file");
    spec.containers = cloud::azure_containers(d, "share", "ShareNotFound");
    // A copy kept for the mkdir lambda, which captures it by value.
    const cloud::Containers shares = spec.containers;
    spec.init = {[d](const Args& a) { return cloud::init_azure_client(*d, a, "ShareServiceClient", kClientHint); },
                 "Create the file share service client."};
    spec.read_bytes = {[d](const Args& a) { return read_bytes(*d, a); },
                       "The whole file as an in-memory byte stream.  With a non-empty "
                       "``local_copy_dir`` it is read through a local copy, reused while the file is "
                       "unchanged.", true};
    spec.dump_bytes = {[](const Args& a) -> py::object {
                           // Uploaded straight to the path; no parent directories are made here.
                           a["self"].attr("_get_file")(a["path"]).attr("upload_file")(a["data"]);
                           return py::none();
                       },
                       "Write ``data`` as the file at ``path`` (its directory must exist).", true};
    spec.storage_to_local = {[d](const Args& a) { return storage_to_local(*d, a); },
                             "Download the file to ``local_path`` unless something is there already; "
                             "return the local path as text."};
    spec.local_copy = {[](const Args& a) { return local_copy(a); }, cloud::kLocalCopyDoc, true};
    spec.local_to_storage = {[d](const Args& a) { return local_to_storage(*d, a); },
                             "Upload the local file; return ``storage_path``.", true};
    spec.iterdir = {[](const Args& a) { return iterdir(a); },
                    "URIs of the directory's entries, one level; sub-directories only with "
                    "``include_dirs``.  A file lists itself.", true};
    // Shares have real directories: existence is asked of the service for exactly the path.
    spec.exists = {[](const Args& a) -> py::object {
                       const py::object self = a["self"];
                       // A file is tested first, and is_dir answers only when no file is there.
                       if (truthy(self.attr("is_file")(a["path"]))) return py::bool_(true);
                       return self.attr("is_dir")(a["path"]);
                   },
                   "Whether a file or a directory exists at ``path``."};
    spec.is_dir = {[](const Args& a) -> py::object { return is_dir(a); },
                   "Whether a directory exists at ``path``.", true};
    spec.is_file = {[](const Args& a) { return cloud::is_stored_file(a); },
                    "Whether a file exists at ``path`` (never for a path ending in \"/\").", true};
    spec.mkdir = {[shares](const Args& a) { return mkdir(a, shares); },
                  "Make the directory ``dir_path`` (and, with ``parents``, its missing ancestors).", true};
    spec.remove_dir = {[](const Args& a) { return remove_dir(a); },
                       "Delete the directory with everything below it (a share's root is refused).", true};
    spec.parse_url.doc = "(share, path inside the share) of a file URI of the configured account.";
    spec.url_of.doc = "The URI of a path in a share of the account.";
    spec.stat = {[d](const Args& a) { return stat(*d, a); },
                 "(size, ETag) of the file at exactly ``path``, or None."};
    // Registered as an instance method, so remove_dir and the method's own recursion both reach it
    // through the instance.
    spec.helpers.emplace_back(
        Signature("_remove_dir_client").arg("self").arg("dir_client", "ShareDirectoryClient").returns("None"),
        cloud::StoreMethod{[](const Args& a) { return remove_dir_client(a); },
                           "Delete the directory of ``dir_client`` with everything below it.", true});
    spec.helpers.emplace_back(
        Signature("_get_file").arg("self").arg("path", "str").returns("ShareFileClient"),
        cloud::StoreMethod{[](const Args& a) -> py::object {
                               const Parsed p = parse(a["self"], a["path"]);
                               // A new share client and file client are built on each call from
                               // the instance's service client; nothing is cached.
                               return a["self"].attr("client").attr("get_share_client")(p.share).attr("get_file_client")(p.name);
                           },
                           "The file client of ``path``.", true});
    spec.helpers.emplace_back(
        Signature("_get_dir").arg("self").arg("path", "str").returns("ShareDirectoryClient"),
        cloud::StoreMethod{[](const Args& a) -> py::object {
                               const Parsed p = parse(a["self"], a["path"]);
                               // Built the same way as _get_file's client, with the in-share name
                               // as the directory path.
                               return a["self"].attr("client").attr("get_share_client")(p.share).attr("get_directory_client")(p.name);
                           },
                           "The directory client of ``path``.", true});
    return cloud::build_store_class(m, d, spec);
}

}  // namespace nimbrel::fileshare_store
