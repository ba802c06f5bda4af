// What the cloud storage back-ends share: the path rules of container URLs, the
// object-store directory tests, the listing of one directory level, the start-up
// import of a cloud SDK, the client-creation error, and the local copies.
//
// Each cloud module compiles this code in (modules never link against each
// other); every rule here is written once for all of them.
#pragma once

#include "nimbrel/toolkit.hpp"

#include <functional>
#include <string>

namespace nimbrel::cloud {

inline constexpr const char* kNotAFile = "Path {} doesn't exist or is a directory.";

// The order in which a store's URL builder takes its two arguments.
enum class BuilderOrder { KeyThenContainer, ContainerThenKey };

struct UrlBuilder {
    const char* method;  // name of the store's builder method, called on the instance
    BuilderOrder order;
};

// `import <module>` of a cloud SDK at start-up; without it the back-end cannot be
// used, and the error names the extra that installs it.
void require_sdk(const char* module, const char* extra, const char* store);

// The plain Exception raised when creating a store's client fails: the hint
// (ending in a line feed is added here), then the caught error's text, with the
// caught error as its cause.
[[noreturn]] void raise_client_error(py::error_already_set& caught, const std::string& hint);

// (container, key) of "scheme://container/key": the generic URL split; the key
// loses its leading "/"s, a query or fragment is no part of it.
py::tuple parse_generic_url(py::handle path);

// The store's URL of `key` in `container`, through the builder on the instance.
py::object build_url(py::handle self, const UrlBuilder& builder, py::handle container,
                     py::handle key);

// `text` without trailing "/", then one "/" appended.
py::str as_dir(py::handle text);

// joinpath, parents, parent, stem, name (all four stores).
void add_path_rules(ClassBuilder& b, const UrlBuilder& builder, const char* join_arg);

// is_dir and is_file of an object store.  A file is an object stored under
// exactly the path's key: the instance's `_stat` tells (None when there is none),
// so a key that is only the beginning of another key is no file, and a key
// that is both an object and a directory prefix is both.
void add_object_dir_tests(ClassBuilder& b);

// mkdir's checks: returns the normalised directory path (ending in one "/").
py::str mkdir_checks(const Args& a);

// Full mkdir of Blob and GCS: the checks, then an empty marker through dump_bytes.
void add_marker_mkdir(ClassBuilder& b);

// The keys of one directory level below `prefix` (which is "" for a container
// root or ends in "/"), in listing order, each once: objects directly inside,
// and with include_dirs the first component of deeper keys (without "/").  The
// directory's own marker is skipped.
py::list children(py::handle keys, const std::string& prefix, bool include_dirs);

// The listing prefix of a directory key: "" for the container root, else the key
// with one trailing "/".
std::string dir_prefix(py::handle key);

// Download through a temporary file beside `local` that takes its place only
// once complete: an interrupted download never leaves a file at `local`.
// `download(tmp_path_str)` writes the file.
void download_beside(py::handle local, const std::function<void(py::handle)>& download);

// `read_bytes` through a local copy below `copy_dir`, placed by local_copy_path
// at "<container>/<key>".  An existing copy is reused only while its size and
// the stored object's validator (ETag or generation) still match what was
// downloaded; otherwise it is fetched again.  `stat()` gives (size, validator)
// of the stored object, or None when there is no object at the key.
// `not_a_file` is the message pattern ("{}" for the path) raised with
// FileNotFoundError when no object is stored at the key.
py::object read_through_copy(py::handle storage_path, py::handle copy_dir, py::handle container,
                             py::handle key, const std::function<py::object()>& stat,
                             const std::function<void(py::handle)>& download,
                             const char* not_a_file = kNotAFile);

// FileNotFoundError "Path {path} doesn't exist or is a directory." (the pattern
// may be another one, with "{}" for the path).
[[noreturn]] void raise_not_a_file(py::handle path, const char* pattern = kNotAFile);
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
