// StorageAWS: the storage protocol over Amazon S3.  A directory is a key prefix
// ending in "/", made visible by a zero-length marker object.  Operations built on
// other operations call them through the instance, so a subclass changes them all.
#include "s3_store.hpp"

namespace nimbrel::s3_store {

namespace {

// Hint text given to raise_client_error both when making the client fails and when boto3 finds no
// credentials, so both failures point to the same places to configure keys.
const char* const kClientHint =
    "Exception while creating S3 client. Check Nimbrel config file or use the `nimbrel-init` "
    "command to configure credentials for AWS S3.";

// URL builder shared by iterdir and spec.url; its arguments come key first, then bucket, matching
// url_of's obj_key and bucket_name.
const cloud::UrlBuilder kBuilder{"_objkey_to_s3url", cloud::BuilderOrder::KeyThenContainer, "obj_key",
                                 "bucket_name"};

struct Parsed {
    py::object bucket;
    py::object key;
};

// Goes through the instance's _parse_url, so a subclass that overrides it changes every operation
// here; the result must be a (bucket, key) pair.
Parsed parse(py::handle self, py::handle path) {
    const py::tuple t = self.attr("_parse_url")(path);
    return {t[0], t[1]};
}

// Read from the instance on every call; init sets it, so any operation run before init has no
// client to use.
py::object client(py::handle self) { return self.attr("client"); }

// Every key below `prefix`, page after page: one answer holds at most 1,000.
py::list list_keys(py::handle self, py::handle bucket, py::handle prefix) {
    py::list keys;
    py::dict request("Bucket"_a = bucket, "Prefix"_a = prefix);
    // Each list_objects_v2 answer holds at most 1,000 keys: 2,500 keys under a prefix take three
    // requests (1,000, 1,000, 500), each after the first carrying the previous answer's
    // NextContinuationToken.
    while (true) {
        const py::dict answer = client(self).attr("list_objects_v2")(**request);
        // An answer with no matching keys, such as an empty prefix, has no Contents entry at all.
        if (answer.contains("Contents")) {
            for (py::handle entry : answer["Contents"]) keys.append(entry["Key"]);
        }
        // Stops when IsTruncated is absent or false; otherwise the next request resumes where this
        // one ended.
        if (!answer.contains("IsTruncated") || !truthy(answer["IsTruncated"])) break;
        request["ContinuationToken"] = answer["NextContinuationToken"];
    }
    return keys;
}

py::object init(const Imports& d, const Args& a) {
    // Configuration values left out come back as None and are passed to boto3 as they are, so it
    // falls back to its own credential and region sources.
    const py::object config = d["NimbrelConfiguration"]();
    const py::object get = config.attr("get_param");
    const py::object key_id = get("name"_a = "access_key_id", "section"_a = "aws");
    const py::object secret = get("name"_a = "secret_access_key", "section"_a = "aws");
    const py::object region = get("name"_a = "region", "section"_a = "aws");
    py::object made;
    try {
        // The waits and retries of every cloud store (the SDK's own defaults wait a
        // minute for a connection).
        const py::object limits = d["Config"](
            "connect_timeout"_a = cloud::kConnectTimeout, "read_timeout"_a = cloud::kReadTimeout,
            "retries"_a = py::dict("mode"_a = "standard", "total_max_attempts"_a = cloud::kRetries + 1));
        // total_max_attempts counts the first attempt, hence kRetries + 1: one try plus kRetries
        // retries.
        made = d["boto3"].attr("client")("s3", "aws_access_key_id"_a = key_id,
                                         "aws_secret_access_key"_a = secret, "region_name"_a = region,
                                         "config"_a = limits);
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are wrapped with the hint; other BaseException types, such as
        // KeyboardInterrupt, pass through unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        cloud::raise_client_error(
            e, kClientHint,
            cloud::Settings{"aws", {"access_key_id", "secret_access_key", "region"},
                            "Keys left out there are read by boto3 from the environment "
                            "variables AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and "
                            "AWS_DEFAULT_REGION, or AWS_PROFILE and ~/.aws."});
    }
    // Without keys in the configuration boto3 looks for its own as it makes
    // the client; finding none, it would fail only at the first request, with
    // no word of where keys are read.  (Found keys are kept by its session:
    // asking again costs nothing.)
    if (key_id.is_none() && secret.is_none()) {
        // boto3.client has just made the default session; the check for None keeps a missing
        // session from being read as missing keys.
        const py::object session = d["boto3"].attr("DEFAULT_SESSION");
        if (!session.is_none() && session.attr("get_credentials")().is_none()) {
            const py::object none_found =
                py::module_::import("botocore.exceptions").attr("NoCredentialsError");
            // Sets a fresh NoCredentialsError as the pending Python error so error_already_set
            // captures it, and raise_client_error reports it like a caught failure.
            PyErr_SetObject(none_found.ptr(), none_found().ptr());
            py::error_already_set e;
            cloud::raise_client_error(
                e, kClientHint,
                cloud::Settings{"aws", {"access_key_id", "secret_access_key"},
                                "boto3 found no keys of its own either: it reads the environment "
                                "variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
                                "AWS_PROFILE and the files ~/.aws/credentials and ~/.aws/config."});
        }
    }
    // The client is stored only after both checks pass; a failed init leaves the instance without
    // one.
    a["self"].attr("client") = made;
    return py::none();
}

// Whether the caught error is the service's NoSuchBucket: a client error, or the
// upload error boto3 raises while handling one (upload_file).
bool missing_bucket(const py::error_already_set& e) {
    const py::module_ errors = py::module_::import("botocore.exceptions");
    py::object error = e.value();
    // upload_file raises S3UploadFailedError while handling the service's ClientError, so the real
    // error is found in its __context__.
    if (py::isinstance(error, py::module_::import("boto3.exceptions").attr("S3UploadFailedError"))) {
        error = error.attr("__context__");
    }
    if (!py::isinstance(error, errors.attr("ClientError"))) return false;
    // Missing Error or Code entries yield None, which never equals "NoSuchBucket", so such errors
    // count as not a missing bucket.
    const py::object code = error.attr("response").attr("get")("Error", py::dict()).attr("get")("Code");
    return compare(code, py::str("NoSuchBucket"), Py_EQ);
}

// Pairs the word "bucket" with the missing-bucket test; shared by mkdir, iterdir, exists and the
// class itself.
const cloud::Containers kBuckets{"bucket", missing_bucket};

// (size, ETag) of the object stored under exactly the path's key, or None.
py::object stat(const Imports& d, const Args& a) {
    const Parsed p = parse(a["self"], a["path"]);
    // Paths that cannot name an object return None without sending a request.
    if (!cloud::names_a_file(p.bucket, p.key)) return py::none();
    try {
        const py::dict head = client(a["self"]).attr("head_object")("Bucket"_a = p.bucket, "Key"_a = p.key);
        return py::make_tuple(head["ContentLength"], head["ETag"]);
    } catch (py::error_already_set& e) {
        const py::object client_error =
            py::module_::import("botocore.exceptions").attr("ClientError");
        if (!e.matches(client_error)) throw;
        const py::object code = e.value().attr("response").attr("get")("Error", py::dict()).attr("get")("Code");
        // A HEAD response has no body, so a missing object shows as code "404"; "NoSuchKey" and
        // "NotFound" are accepted too. Other codes, such as an access refusal, are raised again.
        if (compare(code, py::str("404"), Py_EQ) || compare(code, py::str("NoSuchKey"), Py_EQ) ||
            compare(code, py::str("NotFound"), Py_EQ)) {
            return py::none();
        }
        throw;
    }
    (void)d;
}

py::object read_bytes(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    const py::object copy_dir = a["local_copy_dir"];
    // An empty local_copy_dir is handled like None: nothing is cached.
    if (!copy_dir.is_none() && py::len(copy_dir) > 0) return cloud::read_through_copy(self, path, copy_dir);
    // No copy is kept: the file passes through a directory of its own, removed after.
    const py::object tmp_dir = d["tempfile"].attr("mkdtemp")("prefix"_a = "nimbrel_s3_");
    try {
        const py::object local = d["pathlib"].attr("Path")(tmp_dir, "object");
        // Called through the instance, so a subclass's download and its is_file refusal apply here
        // too.
        self.attr("storage_to_local")(path, py::str(local));
        const py::object stream = d["helpers"].attr("localpath_to_bytestream")(local);
        // Removal errors are ignored so a failed cleanup cannot replace a stream already made.
        d["shutil"].attr("rmtree")(tmp_dir, "ignore_errors"_a = true);
        return stream;
    } catch (py::error_already_set&) {
        // The directory is removed on the Python-error path as well before the error is raised
        // again.
        d["shutil"].attr("rmtree")(tmp_dir, "ignore_errors"_a = true);
        throw;
    }
}

py::object local_copy(const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    const Parsed p = parse(self, path);
    // Copies are kept under "s3/<bucket>" plus the key; _stat's (size, ETag) lets the helper tell
    // whether a kept copy still matches the object.
    return cloud::local_copy(
        path, a["local_copy_dir"], py::str("s3/") + p.bucket, p.key,
        [&] { return self.attr("_stat")(path); },
        [&](py::handle tmp) { client(self).attr("download_file")(p.bucket, p.key, py::str(tmp)); });
}

py::object dump_bytes(const Imports& d, const Args& a) {
    const Parsed p = parse(a["self"], a["storage_path"]);
    // The bytes are wrapped in a BytesIO because upload_fileobj reads from a file-like object.
    client(a["self"]).attr("upload_fileobj")(d["io"].attr("BytesIO")(a["data"]), p.bucket, p.key);
    return a["storage_path"];
}

py::object local_to_storage(const Imports& d, const Args& a) {
    const Parsed p = parse(a["self"], a["storage_path"]);
    // os.fspath accepts a string or any path-like local path.
    client(a["self"]).attr("upload_file")(d["os"].attr("fspath")(a["local_path"]), p.bucket, p.key);
    return a["storage_path"];
}

py::object storage_to_local(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["storage_path"];
    // Checked before anything local is made, so a missing object leaves no empty parent
    // directories behind.
    if (!truthy(self.attr("is_file")(path))) cloud::raise_not_a_file(path);
    const Parsed p = parse(self, path);
    const py::object local = d["pathlib"].attr("Path")(d["os"].attr("fspath")(a["local_path"]));
    // Whatever is already at the local path stays as it is.
    if (!truthy(local.attr("exists")())) {
        local.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        // The object is fetched to a temporary path that download_beside provides rather than
        // straight to local.
        cloud::download_beside(local, [&](py::handle tmp) {
            client(self).attr("download_file")(p.bucket, p.key, py::str(tmp));
        });
    }
    return py::str(local);
}

// Whether any key begins with `prefix`: one request for at most one key.
bool has_prefix(py::handle self, py::handle bucket, const std::string& prefix) {
    // MaxKeys 1 keeps this at one small request however many keys share the prefix.
    const py::dict answer = client(self).attr("list_objects_v2")("Bucket"_a = bucket, "Prefix"_a = prefix,
                                                                 "MaxKeys"_a = 1);
    return answer.contains("Contents");
}

py::object mkdir(const Imports&, const Args& a) {
    // A None from the shared checks means there is nothing to make, and no request is sent.
    const py::object dir_path = cloud::mkdir_checks(a);
    if (dir_path.is_none()) return py::none();
    return cloud::writing(a["self"], dir_path, kBuckets, [&]() -> py::object {
        const Parsed p = parse(a["self"], dir_path);
        // put_object without a Body makes the zero-length marker that makes the directory visible.
        client(a["self"]).attr("put_object")("Bucket"_a = p.bucket, "Key"_a = p.key);
        return py::none();
    });
}

py::object remove_dir(const Imports&, const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["path"];
    if (!truthy(self.attr("is_dir")(path))) cloud::raise_not_a_dir(path);
    const Parsed p = parse(self, path);
    // Checked after is_dir and before listing, so a bucket root is refused before any key is read.
    cloud::refuse_root_removal(path, p.key);
    const py::list keys = list_keys(self, p.bucket, cloud::as_dir(p.key));
    // Called through the instance so a subclass's deletion is used.
    self.attr("_delete_keys")(p.bucket, keys);
    return py::none();
}

// Delete the keys, at most kMaxDeleteBatch per request (the service refuses more);
// keys the service reports as not deleted raise OSError naming them.
py::object delete_keys(const Imports&, const Args& a) {
    const py::list keys = a["keys"];
    py::list failed;
    const std::size_t n = keys.size();
    // With 2,345 keys the batches are [0, 1000), [1000, 2000) and [2000, 2345): three requests. An
    // empty list sends none and raises nothing.
    for (std::size_t start = 0; start < n; start += kMaxDeleteBatch) {
        const std::size_t stop = std::min(n, start + kMaxDeleteBatch);
        py::list objects;
        for (std::size_t i = start; i < stop; ++i) objects.append(py::dict("Key"_a = keys[i]));
        const py::dict answer = client(a["self"]).attr("delete_objects")(
            "Bucket"_a = a["bucket"], "Delete"_a = py::dict("Objects"_a = objects, "Quiet"_a = true));
        if (answer.contains("Errors")) {
            for (py::handle err : answer["Errors"]) failed.append(err);
        }
    }
    if (!failed.empty()) {
        py::list shown;
        // Only the first five failures are named; the count in the message covers all of them.
        for (py::handle err : failed[py::slice(0, 5, 1)]) {
            shown.append(py::str("{} ({}: {})").attr("format")(
                err.attr("get")("Key"), err.attr("get")("Code"), err.attr("get")("Message")));
        }
        cloud::raise_text(PyExc_OSError,
                          py::str("Could not delete {} of {} objects in bucket {}: {}")
                              .attr("format")(failed.size(), n, a["bucket"], py::str("; ").attr("join")(shown)));
    }
    return py::none();
}

}  // namespace

py::object build_storage_aws(py::module_& m, const ImportsPtr& d) {
    cloud::StoreClass spec;
    spec.name = "StorageAWS";
    spec.containers = kBuckets;
    spec.doc = "The storage protocol over Amazon S3 paths, \"s3://\" bucket \"/\" key.  The "
               "credentials come from the \"aws\" section of the nimbrel configuration "
               "(access_key_id, secret_access_key, region), else from the AWS SDK's own "
               "sources (its environment variables and files).  Requests wait at most 10 s for "
               "a connection and 60 s for data, and a failed request is tried 3 more times.";
    spec.init = {[d](const Args& a) { return init(*d, a); }, "Create the S3 client."};
    spec.read_bytes = {[d](const Args& a) { return read_bytes(*d, a); },
                       "The whole object as an in-memory byte stream.  With a non-empty "
                       "``local_copy_dir`` it is read through a local copy, reused while the object "
                       "is unchanged."};
    spec.dump_bytes = {[d](const Args& a) { return dump_bytes(*d, a); },
                       "Write ``data`` as the object at ``storage_path``; return ``storage_path``.", true};
    spec.local_copy = {[](const Args& a) { return local_copy(a); }, cloud::kLocalCopyDoc, true};
    spec.local_to_storage = {[d](const Args& a) { return local_to_storage(*d, a); },
                             "Upload the local file; return ``storage_path``.", true};
    spec.storage_to_local = {[d](const Args& a) { return storage_to_local(*d, a); },
                             "Download the object to ``local_path`` unless something is there already; "
                             "return the local path as text.", true};
    spec.iterdir = {[](const Args& a) {
                        return cloud::object_store_iterdir(
                            a, kBuilder,
                            [](py::handle self, py::handle bucket, const std::string& prefix) {
                                return list_keys(self, bucket, py::str(prefix));
                            },
                            kBuckets, true);
                    },
                    "URLs of the directory's entries, one level; sub-directories only with "
                    "``include_dirs``.  A file lists itself.", true};
    spec.exists = {[](const Args& a) { return cloud::object_store_exists(a, has_prefix, kBuckets); },
                   "Whether an object is stored at ``path`` or it is a directory.", true};
    spec.is_absolute = {[](const Args& a) -> py::object { return a["path"].attr("startswith")("s3://"); },
                        "Whether ``path`` is an S3 URL."};
    spec.mkdir = {[d](const Args& a) { return mkdir(*d, a); },
                  "Make the directory: a zero-length marker object under its key ending in \"/\".", true};
    spec.remove_dir = {[d](const Args& a) { return remove_dir(*d, a); },
                       "Delete every object below the directory (a bucket root is refused).", true};
    spec.join_arg = "obj_key";
    spec.url = kBuilder;
    spec.url_of = {[](const Args& a) -> py::object {
                       return py::str("s3://") + a["bucket_name"] + py::str("/") + a["obj_key"];
                   },
                   "The S3 URL of a key in a bucket."};
    spec.parse_url = {[](const Args& a) -> py::object { return cloud::parse_generic_url(a["path"]); },
                      "(bucket, key) of an S3 URL."};
    spec.stat = {[d](const Args& a) { return stat(*d, a); },
                 "(size, ETag) of the object stored under exactly the path's key, or None."};
    // Bound as a method so remove_dir reaches it through the instance, letting a subclass change
    // how batches are deleted.
    spec.helpers.emplace_back(
        Signature("_delete_keys").arg("self").arg("bucket", "str").arg("keys", "list").returns("None"),
        cloud::StoreMethod{[d](const Args& a) { return delete_keys(*d, a); },
                           "Delete the keys in batches the service accepts; failures raise OSError."});
    return cloud::build_store_class(m, d, spec);
}

}  // namespace nimbrel::s3_store
