// StorageGCP: the storage protocol over Google Cloud Storage.  A directory is an
// object-name prefix ending in "/", made visible by a zero-length marker object.
// Operations built on other operations call them through the instance.
#include "gcs_store.hpp"

namespace nimbrel::gcs_store {

namespace {

const char* const kClientHint =
    "Exception while creating GCP storage client. Check Nimbrel config file or use the "
    "`nimbrel-init` command to configure credentials for GCP storage.";
// This store's words for a path that is no object (no final period).
const char* const kNotAFile = "Path {} doesn't exist or is a directory";

// The object name comes before the bucket name, and the same builder is given to iterdir and set
// as spec.url, so listed entries and built URLs take the same form.
const cloud::UrlBuilder kBuilder{"_blobname_to_gcpurl", cloud::BuilderOrder::KeyThenContainer,
                                 "blob_name", "bucket_name"};

// The bucket and object name as Python objects, kept as _parse_url returned them.
struct Parsed {
    py::object bucket;
    py::object name;
};

// Goes through the instance attribute, so whatever _parse_url the class has applies; its result
// must be a tuple whose items 0 and 1 are bucket and name.
Parsed parse(py::handle self, py::handle path) {
    const py::tuple t = self.attr("_parse_url")(path);
    return {t[0], t[1]};
}

// Set only by init; before init runs, this lookup raises AttributeError from Python.
py::object client(py::handle self) { return self.attr("client"); }

// The timeout and retry keywords every request of the instance is made with.
py::dict limits(py::handle self) { return self.attr("_limits"); }

// The library's own policy (what it retries, and how it waits between
// attempts) given the deadline of the other stores: its default gives up only
// after two minutes, so a stopped endpoint held every operation that long.
py::dict make_limits(const Imports& d) {
    py::dict kw;
    // Connect and read timeouts as a two-item tuple, the form the library takes for separate
    // limits.
    kw["timeout"] = py::make_tuple(cloud::kConnectTimeout, cloud::kReadTimeout);
    kw["retry"] = d["storage"].attr("retry").attr("DEFAULT_RETRY").attr("with_timeout")(cloud::kRetryDeadline);
    return kw;
}

// The four settings are read from the "gcp" section; the checks below treat a setting that is not
// there as None.
py::object init(const Imports& d, const Args& a) {
    const py::object config = d["NimbrelConfiguration"]();
    py::dict user_info;
    for (const char* key : {"quota_project_id", "client_id", "client_secret", "refresh_token"}) {
        user_info[key] = config.attr("get_param")(key, "gcp");
    }
    // Without the user's credentials in the configuration the library finds its
    // own (application default credentials; none at all with an emulator).
    py::object credentials = py::none();
    // Any one of the three secrets is enough to build user credentials from all four values; a
    // quota_project_id alone still leaves credentials as None and only sets the project.
    if (!user_info["client_id"].is_none() || !user_info["client_secret"].is_none() ||
        !user_info["refresh_token"].is_none()) {
        credentials = d["Credentials"].attr("from_authorized_user_info")(user_info);
    }
    py::object made;
    try {
        made = d["storage"].attr("Client")("project"_a = user_info["quota_project_id"],
                                           "credentials"_a = credentials);
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are handed to raise_client_error with the hint and the setting
        // names; KeyboardInterrupt and SystemExit pass through unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        cloud::raise_client_error(
            e, kClientHint,
            cloud::Settings{"gcp", {"quota_project_id", "client_id", "client_secret", "refresh_token"},
                            "Without client_id, client_secret and refresh_token the Google "
                            "library uses application default credentials "
                            "(GOOGLE_APPLICATION_CREDENTIALS, or gcloud auth "
                            "application-default login)."});
    }
    // Both attributes are set only after the client is made, so a failed init leaves neither on
    // the instance.
    a["self"].attr("client") = made;
    a["self"].attr("_limits") = make_limits(d);
    return py::none();
}

// (size, generation) of the object stored under exactly the path's name, or None.
py::object stat(const Args& a) {
    // When names_a_file rejects the pair, the answer is None without any request; a missing object
    // gives None from get_blob.
    const Parsed p = parse(a["self"], a["path"]);
    if (!cloud::names_a_file(p.bucket, p.name)) return py::none();
    const py::object blob = client(a["self"]).attr("bucket")(p.bucket).attr("get_blob")(p.name, **limits(a["self"]));
    if (blob.is_none()) return py::none();
    return py::make_tuple(blob.attr("size"), blob.attr("generation"));
}

py::object read_bytes(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    const py::object copy_dir = a["local_copy_dir"];
    // Both None and an empty string for local_copy_dir mean a direct download.
    if (!copy_dir.is_none() && py::len(copy_dir) > 0) return cloud::read_through_copy(self, path, copy_dir);
    const Parsed p = parse(self, path);
    if (!cloud::names_a_file(p.bucket, p.name)) cloud::raise_not_a_file(path, kNotAFile);
    py::object data;
    try {
        // A missing bucket raises NotFound inside _get_blob's get_bucket, while a missing object
        // comes back as None; both leave data unset.
        const py::object blob = self.attr("_get_blob")(path);
        if (!blob.is_none()) data = blob.attr("download_as_bytes")(**limits(self));
    } catch (py::error_already_set& e) {
        // A missing bucket (or an object gone before its download) is missing as
        // it is on the other stores.
        if (!e.matches(d["NotFound"])) throw;
    }
    // data still holds no object here whenever nothing was downloaded, so both missing cases end
    // in the same not-a-file error.
    if (data.ptr() == nullptr) cloud::raise_not_a_file(path, kNotAFile);
    return d["helpers"].attr("bytes_to_bytestream")(data);
}

py::object local_copy(const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    const Parsed p = parse(self, path);
    py::object version;
    // The download callback reads version, which only the stat callback sets, so it relies on the
    // stat having run first; item 1 of the stat tuple is the generation. Copies are keyed under
    // "gs/" plus the bucket name.
    return cloud::local_copy(
        path, a["local_copy_dir"], py::str("gs/") + p.bucket, p.name,
        [&] { return version = self.attr("_stat")(path); },
        [&](py::handle tmp) {
            // Exactly the generation recorded for the copy, or an error.
            client(self).attr("bucket")(p.bucket).attr("blob")(p.name).attr("download_to_filename")(
                py::str(tmp), "if_generation_match"_a = version[py::int_(1)], **limits(self));
        },
        kNotAFile);
}

py::object storage_to_local(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    // The is_file check comes first, so a missing object is reported even when a file is already
    // at local_path.
    if (!truthy(self.attr("is_file")(path))) cloud::raise_not_a_file(path, kNotAFile);
    const py::object local = d["pathlib"].attr("Path")(d["os"].attr("fspath")(a["local_path"]));
    // Whatever is already at the local path stays as it is.
    if (!truthy(local.attr("exists")())) {
        // Missing parent directories are created, and ones that already exist are accepted.
        local.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        const py::object blob = self.attr("_get_blob")(path);
        // The object can be deleted between the is_file check and this look-up.
        if (blob.is_none()) cloud::raise_not_a_file(path, kNotAFile);
        cloud::download_beside(local, [&](py::handle tmp) {
            blob.attr("download_to_filename")(py::str(tmp), **limits(self));
        });
    }
    return py::str(local);
}

bool has_prefix(py::handle self, py::handle bucket, const std::string& prefix) {
    // Lists from the client by bucket name; max_results=1 means at most one object is fetched, and
    // one is enough to answer.
    const py::list found(
        client(self).attr("list_blobs")(bucket, "prefix"_a = prefix, "max_results"_a = 1, **limits(self)));
    return !found.empty();
}

// Returns full object names, not names relative to the prefix; the listing is taken apart into
// entries by object_store_iterdir.
py::list names_below(py::handle self, py::handle bucket, const std::string& prefix) {
    py::list names;
    // The iterator fetches every page of the listing.
    for (py::handle blob :
         client(self).attr("bucket")(bucket).attr("list_blobs")("prefix"_a = prefix, **limits(self))) {
        names.append(blob.attr("name"));
    }
    return names;
}

py::object remove_dir(const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["path"];
    // Checks the directory before parsing, so a non-directory is reported as such and not as a
    // root.
    if (!truthy(self.attr("is_dir")(path))) cloud::raise_not_a_dir(path);
    const Parsed p = parse(self, path);
    cloud::refuse_root_removal(path, p.name);
    const py::object bucket = client(self).attr("get_bucket")(p.bucket, **limits(self));
    // The full listing is collected before any deletion starts, so the removals do not disturb the
    // iteration. get_bucket above raises NotFound for a missing bucket.
    const py::list blobs(bucket.attr("list_blobs")("prefix"_a = cloud::as_dir(p.name), **limits(self)));
    // One request per object: the service has no bulk delete outside its batch
    // endpoint, which emulators lack.
    bucket.attr("delete_blobs")(blobs, **limits(self));
    return py::none();
}

}  // namespace

py::object build_storage_gcp(py::module_& m, const ImportsPtr& d) {
    cloud::StoreClass spec;
    spec.name = "StorageGCP";
    // The library's NotFound: a listing of a missing bucket, or the look-up of
    // the bucket that every write makes first (_create_blob).
    const cloud::Containers buckets{"bucket", [d](const py::error_already_set& e) {
                                        return e.matches((*d)["NotFound"]);
                                    }};
    spec.containers = buckets;
    spec.doc = "The storage protocol over Google Cloud Storage paths, \"gs://\" bucket \"/\" "
               "object name.  The project and the user's credentials come from the \"gcp\" "
               "section of the nimbrel configuration (quota_project_id, client_id, "
               "client_secret, refresh_token); without credentials there the library's own "
               "are used.  Requests wait at most 10 s for a connection and 60 s for data, and "
               "a failed request is tried again for up to 20 s.";
    spec.init = {[d](const Args& a) { return init(*d, a); }, "Create the storage client."};
    spec.read_bytes = {[d](const Args& a) { return read_bytes(*d, a); },
                       "The whole object as an in-memory byte stream.  With a non-empty "
                       "``local_copy_dir`` it is read through a local copy, reused while the object "
                       "is unchanged.", true};
    // Writing into a missing bucket raises NotFound from get_bucket inside _create_blob, before
    // any upload.
    spec.dump_bytes = {[](const Args& a) -> py::object {
                           a["self"].attr("_create_blob")(a["storage_path"]).attr("upload_from_string")(
                               a["data"], **limits(a["self"]));
                           return a["storage_path"];
                       },
                       "Write ``data`` as the object at ``storage_path``; return ``storage_path``.", true};
    spec.local_copy = {[](const Args& a) { return local_copy(a); }, cloud::kLocalCopyDoc, true};
    spec.local_to_storage = {[d](const Args& a) -> py::object {
                                 a["self"].attr("_create_blob")(a["storage_path"]).attr("upload_from_filename")(
                                     (*d)["os"].attr("fspath")(a["local_path"]), **limits(a["self"]));
                                 return a["storage_path"];
                             },
                             "Upload the local file; return ``storage_path``.", true};
    spec.storage_to_local = {[d](const Args& a) { return storage_to_local(*d, a); },
                             "Download the object to ``local_path`` unless something is there already; "
                             "return the local path as text.", true};
    spec.iterdir = {[buckets](const Args& a) {
                        return cloud::object_store_iterdir(a, kBuilder, names_below, buckets);
                    },
                    "URLs of the directory's entries, one level; sub-directories only with "
                    "``include_dirs``.  A file lists itself.", true};
    spec.typed_iterdir = false;
    spec.exists = {[buckets](const Args& a) { return cloud::object_store_exists(a, has_prefix, buckets); },
                   "Whether an object is stored at ``path`` or it is a directory.", true};
    spec.is_absolute = {[](const Args& a) -> py::object { return a["path"].attr("startswith")("gs://"); },
                        "Whether ``path`` is a Google Cloud Storage URL."};
    spec.remove_dir = {[](const Args& a) { return remove_dir(a); },
                       "Delete every object below the directory (a bucket root is refused).", true};
    spec.join_arg = "blob_name";
    spec.url = kBuilder;
    spec.url_of = {[](const Args& a) -> py::object {
                       return py::str("gs://") + a["bucket_name"] + py::str("/") + a["blob_name"];
                   },
                   "The URL of an object name in a bucket."};
    spec.parse_url = {[](const Args& a) -> py::object { return cloud::parse_generic_url(a["path"]); },
                      "(bucket name, object name) of a \"gs://\" URL."};
    spec.stat = {[](const Args& a) { return stat(a); },
                 "(size, generation) of the object stored under exactly the path's name, or None."};
    spec.helpers.emplace_back(Signature("_create_blob").arg("self").arg("path", "str").returns("Blob"),
                              cloud::StoreMethod{[](const Args& a) -> py::object {
                                                     const Parsed p = parse(a["self"], a["path"]);
                                                     return client(a["self"]).attr("get_bucket")(p.bucket, **limits(a["self"])).attr("blob")(p.name);
                                                 },
                                                 "A handle for writing the object at ``path``.", true});
    spec.helpers.emplace_back(Signature("_get_blob").arg("self").arg("path", "str").returns("Blob"),
                              cloud::StoreMethod{[](const Args& a) -> py::object {
                                                     // The two kinds of absence differ: a missing bucket
                                                     // raises NotFound, while a missing object returns
                                                     // None. read_bytes handles both, and
                                                     // storage_to_local checks only for None.
                                                     const Parsed p = parse(a["self"], a["path"]);
                                                     const py::dict kw = limits(a["self"]);
                                                     return client(a["self"]).attr("get_bucket")(p.bucket, **kw).attr("get_blob")(p.name, **kw);
                                                 },
                                                 "The stored object at ``path`` (None when there is none).", true});
    return cloud::build_store_class(m, d, spec);
}

}  // namespace nimbrel::gcs_store
