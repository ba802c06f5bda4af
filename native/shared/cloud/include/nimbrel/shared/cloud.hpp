// What the cloud storage back-ends share: their storage class's method set and
// its registration (a back-end gives only its bodies and what differs), the path
// rules of container URLs, the object-store existence and directory tests, the
// listing of one directory level, the start-up import of a cloud SDK, the
// client-creation error, and the local copies.
//
// This code is compiled once, into a static library that each cloud module
// links (modules never link against each other); every rule here is written
// once for all of them.
#pragma once

#include "nimbrel/toolkit.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::cloud {

inline constexpr const char* kNotAFile = "Path {} doesn't exist or is a directory.";

// How long every cloud store waits and how often it tries again (the one set of
// figures the documentation gives): a connection must open within
// kConnectTimeout seconds and a transfer must not stall for more than
// kReadTimeout; a failed request is tried kRetries more times, or, where the
// client library retries up to a deadline (GCS), until kRetryDeadline seconds
// have passed.  An endpoint that refuses connections fails an operation within
// about kRetryDeadline seconds on every store.
inline constexpr double kConnectTimeout = 10.0;
inline constexpr double kReadTimeout = 60.0;
inline constexpr int kRetries = 3;
inline constexpr double kRetryDeadline = 20.0;
// The Azure SDK waits initial + base**n (+- jitter) seconds before its n-th retry:
// about 2.5, 3.3 and 4.4 s here.
inline constexpr double kAzureInitialBackoff = 1.0;
inline constexpr double kAzureIncrementBase = 1.5;
inline constexpr double kAzureJitter = 0.5;

// The docstring of every store's local_copy.
inline constexpr const char* kLocalCopyDoc =
    "The path, as text, of a local copy of the stored file below ``local_copy_dir``: "
    "downloaded on first use, reused while the stored file's size and version are "
    "those of the copy, downloaded again once the stored file has changed.";

// The annotation of a local path argument.
inline constexpr const char* kPathLike = "Union[str, os.PathLike]";

// The order in which a store's URL builder takes its two arguments.
enum class BuilderOrder { KeyThenContainer, ContainerThenKey };

struct UrlBuilder {
    const char* method;  // name of the store's builder method, called on the instance
    BuilderOrder order;
    const char* key_arg;        // its parameter names
    const char* container_arg;
};

// One method of a store class as a back-end gives it: the body, the docstring,
// and whether the storage package's add_docs_to_errors wraps it (an error
// leaving the method then says where the store's settings come from).
struct StoreMethod {
    Body body;
    const char* doc = nullptr;
    bool error_hint = false;
};

// What a store calls its containers ("bucket", "container", "share") and how
// its client library says that the container of a request does not exist (a
// typo in a URL): `missing(caught)` is true for such an error.  A missing
// container holds nothing: its paths do not exist, reading them is the store's
// FileNotFoundError, and writing into it is the FileNotFoundError of `writing`.
struct Containers {
    const char* word = "container";
    std::function<bool(const py::error_already_set&)> missing;
};

// A cloud back-end's storage class: the methods every back-end has, with the
// signatures they share, and what differs between back-ends.
struct StoreClass {
    const char* name = nullptr;
    const char* doc = nullptr;
    StoreMethod init;
    StoreMethod read_bytes;
    // Its containers; dump_bytes and local_to_storage run through `writing` with them.
    Containers containers;
    // dump_bytes(self, data, <dump_path_arg>) -> <dump_returns>
    StoreMethod dump_bytes;
    const char* dump_path_arg = "storage_path";
    const char* dump_returns = "str";
    StoreMethod local_to_storage;
    StoreMethod storage_to_local;
    // local_copy(self, storage_path, local_copy_dir) -> str, through cloud::local_copy.
    StoreMethod local_copy;
    StoreMethod iterdir;
    // Whether iterdir's parameters carry their annotations (and so their type checks).
    bool typed_iterdir = true;
    StoreMethod exists;
    // Without bodies: the object-store tests (add_object_dir_tests).
    StoreMethod is_dir;
    StoreMethod is_file;
    StoreMethod is_absolute;
    // Without a body: the marker mkdir of add_marker_mkdir.
    StoreMethod mkdir;
    // remove_dir(self, <remove_dir_arg>)
    StoreMethod remove_dir;
    const char* remove_dir_arg = "path";
    // joinpath(self, dir_path, <join_arg>) and the other path rules, through `url`.
    const char* join_arg = nullptr;
    UrlBuilder url{};
    StoreMethod url_of;  // the body of the method `url.method`
    // _parse_url(self, path) -> <parse_url_returns> (none when empty)
    StoreMethod parse_url;
    const char* parse_url_returns = "";
    StoreMethod stat;
    // A back-end's own methods, defined after the others in this order.
    std::vector<std::pair<Signature, StoreMethod>> helpers;
};

// Build the class `spec.name` over the storage base class with the methods of
// `spec`.  `d` holds the module's imports "Storage" and "add_docs_to_errors".
py::object build_store_class(py::module_& m, const ImportsPtr& d, const StoreClass& spec);

// What the Azure back-ends share in `spec`: URIs
// {protocol}://{account}.<service>.{suffix}/{container}/{name} (is_absolute,
// the body of the URI builder, _parse_url with parse_azure_url), the helper
// `_process_connection_string`, and the parameter names of dump_bytes,
// remove_dir and joinpath.  `spec.url` must be set; the docstrings of the URI
// builder and _parse_url are the back-end's.
void set_azure_account(StoreClass& spec, const char* service);

// The Azure back-ends' `__init__`: the service client of class `client_class`
// (an import of the module) from the configured connection string, or the
// client-creation error with `hint`.
py::object init_azure_client(const Imports& d, const Args& a, const char* client_class,
                             const std::string& hint);

// `import <module>` of a cloud SDK at start-up; without it the back-end cannot be
// used, and the error names the extra that installs it.
void require_sdk(const char* module, const char* extra, const char* store);

// Raise `type(message)` from the caught error (its __cause__; the message stays
// Python text).
[[noreturn]] void raise_from(py::error_already_set& caught, py::handle type, const py::object& message);

// What the configuration's section holds for a client, and where to set
// the keys it lacks (nimbrel.utils.settings_hint); `elsewhere` names what
// reads keys left out.  Empty when the configuration cannot be read.
struct Settings {
    const char* section;
    std::vector<const char*> keys;
    const char* elsewhere = "";
};

// The plain Exception raised when creating a store's client fails: the hint
// (ending in a line feed is added here), then the caught error's text, with the
// caught error as its cause; then, on a line of its own, where the client's
// settings are read and which are missing.
[[noreturn]] void raise_client_error(py::error_already_set& caught, const std::string& hint,
                                     const Settings& settings);

// (container, key) of "scheme://container/key": the generic URL split; the key
// loses its leading "/"s, a query or fragment is no part of it.  A "." or ".."
// container or key component is refused (refuse_dot_segments).
py::tuple parse_generic_url(py::handle path);

// ValueError for a container or key component "." or "..": HTTP clients and
// services resolve such segments, so the request would reach another name (or
// another container) than the one given.
void refuse_dot_segments(py::handle path, py::handle container, py::handle key);

// The store's URL of `key` in `container`, through the builder on the instance.
py::object build_url(py::handle self, const UrlBuilder& builder, py::handle container,
                     py::handle key);

// `text` without trailing "/", then one "/" appended.
py::str as_dir(py::handle text);

// mkdir's checks: returns the normalised directory path (ending in one "/"), or
// None for the container's root, which exists with its container and is not
// made.  An existing file or directory at the path as given is FileExistsError
// "Path {dir_path} already exists" (unless exist_ok), naming the path as given.
py::object mkdir_checks(const Args& a);

// The keys of one directory level below `prefix` (which is "" for a container
// root or ends in "/"), in listing order, each once: objects directly inside,
// and with include_dirs the first component of deeper keys (without "/").  The
// directory's own marker is skipped.
py::list children(py::handle keys, const std::string& prefix, bool include_dirs);

// The listing prefix of a directory key: "" for the container root, else the key
// with one trailing "/".
std::string dir_prefix(py::handle key);

// An object store's listing: every key below `prefix` in `container`, page after
// page (names_below), or whether there is one at all (has_prefix).
using NamesBelow = std::function<py::list(py::handle self, py::handle container, const std::string& prefix)>;
using HasPrefix = std::function<bool(py::handle self, py::handle container, const std::string& prefix)>;

// `exists` of an object store: an object is stored under exactly the path's key,
// or it is a directory (some key continues it with "/"); a key that only begins
// another key (a/b of a/bc, a save's name of a stamped save's) does not exist.
// Nothing exists in a missing container, nor under a name no store can hold
// (storable).
py::object object_store_exists(const Args& a, const HasPrefix& has_prefix, const Containers& containers);

// `iterdir` of an object store: the URLs (through `url`) of the directory's
// entries, one level; a path that is only a file lists itself.  With
// `missing_if_empty`, an empty listing (the objects went after the existence
// test) is FileNotFoundError "Path: {} could not be found.".
py::object object_store_iterdir(const Args& a, const UrlBuilder& url, const NamesBelow& names_below,
                                const Containers& containers, bool missing_if_empty = false);

// `is_file` of every store: whether a file is stored under exactly the path's
// key (the instance's `_stat` tells), asked only of a key that names_a_file.
py::object is_stored_file(const Args& a);

// The containers of an Azure store: `word`, and the module's import
// "ResourceNotFoundError" with the service's `error_code` ("ContainerNotFound",
// "ShareNotFound") telling a missing one.
Containers azure_containers(const ImportsPtr& d, const char* word, const char* error_code);

// Whether a store can hold the name `text` (a container's or a key): every
// store names things in UTF-8, and text with a lone surrogate (a file name of
// undecodable bytes, as Python hands it over) has no UTF-8 form.
bool storable(py::handle text);

// A write of `path` by `write()`: a path whose container or key is not
// storable is refused before any request (ValueError), and an error of the
// client library saying the container does not exist becomes
// FileNotFoundError "Path {path} cannot be written: the <word> {container}
// doesn't exist".
py::object writing(py::handle self, py::handle path, const Containers& containers,
                   const std::function<py::object()>& write);

// Download through a temporary file beside `local` that takes its place only
// once complete: an interrupted download never leaves a file at `local`.
// `download(tmp_path_str)` writes the file.
void download_beside(py::handle local, const std::function<void(py::handle)>& download);

// The path, as text, of a local copy of the stored object `key` below
// `copy_dir`, placed by local_copy_path in the directory `place` (the store's
// tag and the container, say "s3/<bucket>").  An existing copy is reused only
// while its size and the stored object's validator (ETag or generation) still
// match what was downloaded; otherwise it is fetched again.  `stat()` gives
// (size, validator) of the stored object, or None when there is no object at
// the key.  `not_a_file` is the message pattern ("{}" for the path) raised with
// FileNotFoundError when no object is stored at the key, or the key names none
// (names_a_file).
py::object local_copy(py::handle storage_path, py::handle copy_dir, py::handle place, py::handle key,
                      const std::function<py::object()>& stat,
                      const std::function<void(py::handle)>& download,
                      const char* not_a_file = kNotAFile);

// `read_bytes` through the store's `local_copy` below `copy_dir`.
py::object read_through_copy(py::handle self, py::handle storage_path, py::handle copy_dir);

// FileNotFoundError "Path {path} doesn't exist or is a directory." (the pattern
// may be another one, with "{}" for the path).
[[noreturn]] void raise_not_a_file(py::handle path, const char* pattern = kNotAFile);
// Whether `key` (a path's name inside its container) can name a stored file: the
// container's root (an empty key), a directory (a key ending in "/") and a name
// no store can hold (storable) are none, and reading them is the not-a-file
// error of raise_not_a_file, on every store.  The one test of the stores' stat,
// is_file, exists and reads.
bool names_a_file(py::handle key);
// The same of `key` in `container`, whose name must be storable too.
bool names_a_file(py::handle container, py::handle key);
// FileNotFoundError "Path {path} could not be found"
[[noreturn]] void raise_not_found(py::handle path);
// ValueError for remove_dir of a container root: it would empty the container.
void refuse_root_removal(py::handle path, py::handle key);
// ValueError "Path is not a dir: " + path
[[noreturn]] void raise_not_a_dir(py::handle path);

// The Azure back-ends' `_process_connection_string(self, connection_string)`:
// sets endpoint_protocol, endpoint_suffix and account_name; returns the string's
// fields as the client library reads them.
py::object process_azure_connection_string(const Args& a);

// The Azure back-ends' `_parse_url(self, path)`: (container or share, name);
// a path of another account than the configured one is refused.
py::object parse_azure_url(const Args& a);

// Raise `type` with a message that stays Python text (paths may hold surrogates).
[[noreturn]] void raise_text(py::handle type, const py::object& message);

}  // namespace nimbrel::cloud
