// The rules the cloud storage back-ends share; see cloud.hpp.
#include "nimbrel/shared/cloud.hpp"

#include <stdexcept>

namespace nimbrel::cloud {

namespace {

// Suffix of the file beside a local copy that records which version of the
// stored object the copy holds.  It lives in a directory no container name can
// take (container names never begin with "."), so no stored object collides.
constexpr const char* kValidatorDir = ".nimbrel-copy-validators";

py::object mod(const char* name) { return py::module_::import(name); }

py::object pathlib_path(py::handle p) { return mod("pathlib").attr("Path")(p); }

}  // namespace

[[noreturn]] void raise_text(py::handle type, const py::object& message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

void require_sdk(const char* module, const char* extra, const char* store) {
    try {
        py::module_::import(module);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        // A C++ error leaving a module's start-up becomes the ImportError of the
        // import, with this text: the one thing the user has to do.
        throw std::runtime_error(std::string(store) + " needs the Python package '" + module +
                                 "': install it with pip install 'nimbrel[" + extra + "]'");
    }
}

void raise_from(py::error_already_set& caught, py::handle type, const py::object& message) {
    py::object cause = caught.value();
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    caught.restore();
    PyErr_Clear();
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause.release().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

void raise_client_error(py::error_already_set& caught, const std::string& hint,
                        const Settings& settings) {
    py::object text = py::str(hint + "\n") + py::str(caught.value());
    // The configuration is read while the caught error is held aside: its
    // own failure must not replace the error being reported.
    py::object advice;
    {
        py::error_already_set held = std::move(caught);
        py::list keys;
        for (const char* key : settings.keys) keys.append(py::str(key));
        try {
            advice = import_attr("nimbrel.utils", "settings_hint")(settings.section, keys,
                                                                   settings.elsewhere);
        } catch (py::error_already_set&) {
            advice = py::str("");
        }
        caught = std::move(held);
    }
    if (truthy(advice)) text = text + py::str("\n") + advice;
    raise_from(caught, PyExc_Exception, text);
}

void refuse_dot_segments(py::handle path, py::handle container, py::handle key) {
    bool dotted = compare(container, py::str("."), Py_EQ) || compare(container, py::str(".."), Py_EQ);
    for (py::handle part : py::str(key).attr("split")("/")) {
        if (dotted) break;
        dotted = compare(part, py::str("."), Py_EQ) || compare(part, py::str(".."), Py_EQ);
    }
    if (dotted) {
        raise_text(PyExc_ValueError,
                   py::str("The path {} has a \".\" or \"..\" component: such a name is not sent "
                           "to the store, whose addresses resolve it to another name")
                       .attr("format")(path));
    }
}

py::tuple parse_generic_url(py::handle path) {
    const py::object parts = mod("urllib.parse").attr("urlsplit")(path);
    const py::object container = parts.attr("netloc");
    const py::object key = parts.attr("path").attr("lstrip")("/");
    refuse_dot_segments(path, container, key);
    return py::make_tuple(container, key);
}

py::object build_url(py::handle self, const UrlBuilder& builder, py::handle container,
                     py::handle key) {
    const py::object make = self.attr(builder.method);
    return builder.order == BuilderOrder::KeyThenContainer ? make(key, container)
                                                           : make(container, key);
}

py::str as_dir(py::handle text) {
    return py::str(py::str(text).attr("rstrip")("/") + py::str("/"));
}

std::string dir_prefix(py::handle key) {
    const std::string k = py::str(key);
    if (k.empty()) return k;
    return py::str(as_dir(key));
}

py::object mkdir_checks(const Args& a) {
    const py::object self = a["self"];
    const py::object passed = a["dir_path"];
    const py::str dir_path = as_dir(passed);
    // The container's root is the container itself: it is there, and it has no
    // key a marker could be stored under.
    const py::tuple parsed = self.attr("_parse_url")(dir_path);
    const bool root = py::len(parsed[1].attr("strip")("/")) == 0;
    // The path as given, without the "/" that names it as a directory: a file of
    // that name exists as much as a directory does.
    if (!a.truthy("exist_ok") && (root || truthy(self.attr("exists")(passed.attr("rstrip")("/"))))) {
        raise_text(PyExc_FileExistsError, py::str("Path {} already exists").attr("format")(passed));
    }
    if (root) return py::none();
    const py::object parent = self.attr("parent")(dir_path);
    if (!a.truthy("parents") && !truthy(self.attr("exists")(parent))) {
        raise_text(PyExc_FileNotFoundError, py::str("Path {} doesn't exist").attr("format")(parent));
    }
    return dir_path;
}

namespace {

// joinpath, parents, parent, stem, name (all four stores).
void add_path_rules(ClassBuilder& b, const UrlBuilder& builder, const char* join_arg) {
    b.method(Signature("joinpath").arg("self").arg("dir_path", "str").arg(join_arg, "str").returns("str"),
             [join_arg](const Args& a) -> py::object {
                 return py::str(as_dir(a["dir_path"]) + a[join_arg].attr("lstrip")("/"));
             },
             "The name appended to ``dir_path`` with one \"/\" between them (a test of "
             "form alone: nothing else is normalised).");
    b.method(Signature("parents").arg("self").arg("path", "str").returns("List[str]"),
             [builder](const Args& a) -> py::object {
                 const py::object self = a["self"];
                 const py::tuple parsed = self.attr("_parse_url")(a["path"]);
                 const py::list parts = parsed[1].attr("rstrip")("/").attr("split")("/");
                 py::list out;
                 const py::str slash("/");
                 for (py::ssize_t i = static_cast<py::ssize_t>(parts.size()) - 1; i >= 0; --i) {
                     const py::object key = slash.attr("join")(parts[py::slice(0, i, 1)]);
                     out.append(as_dir(build_url(self, builder, parsed[0], key)));
                 }
                 return out;
             },
             "The ancestors of ``path``, nearest first, each ending in \"/\"; the "
             "container root last.");
    b.method(Signature("parent").arg("self").arg("path", "str").returns("str"),
             [](const Args& a) -> py::object { return a["self"].attr("parents")(a["path"])[py::int_(0)]; },
             "The nearest ancestor of ``path``.");
    b.method(Signature("stem").arg("self").arg("path", "str").returns("str"),
             [](const Args& a) -> py::object {
                 return a["self"].attr("name")(a["path"]).attr("rsplit")(".", 1)[py::int_(0)];
             },
             "The last component of ``path`` without its last suffix.");
    b.method(Signature("name").arg("self").arg("path", "str").returns("str"),
             [](const Args& a) -> py::object {
                 return a["path"].attr("rstrip")("/").attr("rsplit")("/", 1)[py::int_(-1)];
             },
             "The last component of ``path`` (the container's name for its root).");
}

// is_dir and is_file of an object store.  A file is an object stored under
// exactly the path's key: the instance's `_stat` tells (None when there is none),
// so a key that is only the beginning of another key is no file, and a key
// that is both an object and a directory prefix is both.
void add_object_dir_tests(ClassBuilder& b) {
    b.method(Signature("is_dir").arg("self").arg("path", "str").returns("bool"),
             [](const Args& a) -> py::object { return a["self"].attr("exists")(as_dir(a["path"])); },
             "Whether some stored key continues the path's key with \"/\".");
    b.method(Signature("is_file").arg("self").arg("path", "str").returns("bool"),
             [](const Args& a) -> py::object { return is_stored_file(a); },
             "Whether an object is stored under exactly the path's key.");
}

// Full mkdir of Blob and GCS: the checks, then an empty marker through dump_bytes.
void add_marker_mkdir(ClassBuilder& b) {
    b.method(Signature("mkdir")
                 .arg("self")
                 .arg("dir_path", "str")
                 .arg("parents", py::bool_(false), "bool")
                 .arg("exist_ok", py::bool_(false), "bool")
                 .returns("None"),
             [](const Args& a) -> py::object {
                 const py::object dir_path = mkdir_checks(a);
                 if (!dir_path.is_none()) a["self"].attr("dump_bytes")(py::bytes(""), dir_path);
                 return py::none();
             },
             "Make the directory ``dir_path``: an empty marker object under its key "
             "ending in \"/\".");
}

// A write method of the store class, run through `writing` for its path argument.
StoreMethod written(const StoreMethod& method, const char* path_arg, const Containers& containers) {
    StoreMethod out = method;
    out.body = [body = method.body, path_arg, containers](const Args& a) -> py::object {
        return writing(a["self"], a[path_arg], containers, [&] { return body(a); });
    };
    return out;
}

// One method of the store class, wrapped by add_docs_to_errors where it asks for that.
void add(ClassBuilder& b, Signature sig, const StoreMethod& method, const py::object& error_docs) {
    if (method.error_hint) {
        b.method(std::move(sig), method.body, method.doc, {error_docs});
    } else {
        b.method(std::move(sig), method.body, method.doc);
    }
}

}  // namespace

py::object build_store_class(py::module_& m, const ImportsPtr& d, const StoreClass& spec) {
    const py::object docs = (*d)["add_docs_to_errors"];
    ClassBuilder b(m, spec.name, py::make_tuple((*d)["Storage"]));
    b.doc(spec.doc);
    add(b, Signature("__init__").arg("self").returns("None"), spec.init, docs);
    add(b, Signature("read_bytes").arg("self").arg("storage_path", "str").arg("local_copy_dir", py::none(), "str").returns("io.BytesIO"),
        spec.read_bytes, docs);
    add(b, Signature("dump_bytes").arg("self").arg("data", "bytes").arg(spec.dump_path_arg, "str").returns(spec.dump_returns),
        written(spec.dump_bytes, spec.dump_path_arg, spec.containers), docs);
    add(b, Signature("local_to_storage").arg("self").arg("local_path", kPathLike).arg("storage_path", "str").returns("str"),
        written(spec.local_to_storage, "storage_path", spec.containers), docs);
    add(b, Signature("storage_to_local").arg("self").arg("storage_path", "str").arg("local_path", kPathLike).returns("str"),
        spec.storage_to_local, docs);
    add(b, Signature("local_copy").arg("self").arg("storage_path", "str").arg("local_copy_dir", kPathLike).returns("str"),
        spec.local_copy, docs);
    Signature iterdir("iterdir");
    if (spec.typed_iterdir) {
        iterdir.arg("self").arg("dir_path", "str").arg("include_dirs", py::bool_(false), "bool");
    } else {
        iterdir.arg("self").arg("dir_path").arg("include_dirs", py::bool_(false));
    }
    add(b, iterdir.returns("List[str]"), spec.iterdir, docs);
    add(b, Signature("exists").arg("self").arg("path", "str").returns("bool"), spec.exists, docs);
    if (spec.is_dir.body) {
        add(b, Signature("is_dir").arg("self").arg("path", "str").returns("bool"), spec.is_dir, docs);
        add(b, Signature("is_file").arg("self").arg("path", "str").returns("bool"), spec.is_file, docs);
    } else {
        add_object_dir_tests(b);
    }
    add(b, Signature("is_absolute").arg("self").arg("path", "str").returns("bool"), spec.is_absolute, docs);
    if (spec.mkdir.body) {
        add(b, Signature("mkdir").arg("self").arg("dir_path", "str").arg("parents", py::bool_(false), "bool").arg("exist_ok", py::bool_(false), "bool").returns("None"),
            spec.mkdir, docs);
    } else {
        add_marker_mkdir(b);
    }
    add(b, Signature("remove_dir").arg("self").arg(spec.remove_dir_arg, "str").returns("None"), spec.remove_dir, docs);
    add_path_rules(b, spec.url, spec.join_arg);
    Signature parse_url("_parse_url");
    parse_url.arg("self").arg("path", "str");
    if (*spec.parse_url_returns != '\0') parse_url.returns(spec.parse_url_returns);
    add(b, std::move(parse_url), spec.parse_url, docs);
    Signature url_of(spec.url.method);
    url_of.arg("self");
    if (spec.url.order == BuilderOrder::KeyThenContainer) {
        url_of.arg(spec.url.key_arg, "str").arg(spec.url.container_arg, "str");
    } else {
        url_of.arg(spec.url.container_arg, "str").arg(spec.url.key_arg, "str");
    }
    add(b, url_of.returns("str"), spec.url_of, docs);
    add(b, Signature("_stat").arg("self").arg("path", "str"), spec.stat, docs);
    for (const auto& [sig, method] : spec.helpers) add(b, sig, method, docs);
    return b.build();
}

void set_azure_account(StoreClass& spec, const char* service) {
    spec.dump_path_arg = "path";
    spec.dump_returns = "None";
    spec.remove_dir_arg = "dir_path";
    spec.join_arg = "path";
    spec.is_absolute = {[](const Args& a) -> py::object {
                            return a["path"].attr("startswith")(py::str(a["self"].attr("endpoint_protocol")));
                        },
                        "Whether ``path`` begins with the account's endpoint protocol."};
    const std::string pattern = std::string("{}://{}.") + service + ".{}/{}/{}";
    // The names are string literals of the back-end: they outlive the class.
    const char* const container_arg = spec.url.container_arg;
    const char* const key_arg = spec.url.key_arg;
    spec.url_of.body = [pattern, container_arg, key_arg](const Args& a) -> py::object {
        const py::object self = a["self"];
        return py::str(pattern).attr("format")(self.attr("endpoint_protocol"), self.attr("account_name"),
                                               self.attr("endpoint_suffix"), a[container_arg],
                                               a[key_arg]);
    };
    spec.parse_url.body = [](const Args& a) { return parse_azure_url(a); };
    spec.parse_url_returns = "Tuple[str, str]";
    spec.helpers.emplace_back(
        Signature("_process_connection_string").arg("self").arg("connection_string").returns("str"),
        StoreMethod{[](const Args& a) { return process_azure_connection_string(a); },
                    "Read the endpoint protocol, endpoint suffix and account name of the "
                    "connection string; return its fields as the client library reads them."});
}

py::object init_azure_client(const Imports& d, const Args& a, const char* client_class,
                             const std::string& hint) {
    const py::object self = a["self"];
    const py::object config = d["NimbrelConfiguration"]();
    const py::object connection_string =
        config.attr("get_param")("name"_a = "storage_connection_string", "section"_a = "azure");
    py::object made;
    try {
        const py::object normalised = self.attr("_process_connection_string")(connection_string);
        // The waits and retries of every cloud store: the SDK's own back-off
        // (15 s, then more) held an operation on a stopped endpoint a minute and a half.
        made = d[client_class].attr("from_connection_string")(
            normalised, "connection_timeout"_a = kConnectTimeout, "read_timeout"_a = kReadTimeout,
            "retry_total"_a = kRetries, "initial_backoff"_a = kAzureInitialBackoff,
            "increment_base"_a = kAzureIncrementBase, "random_jitter_range"_a = kAzureJitter);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_client_error(e, hint, Settings{"azure", {"storage_connection_string"}});
    }
    self.attr("client") = made;
    return py::none();
}

py::object is_stored_file(const Args& a) {
    const py::object self = a["self"];
    const py::tuple parsed = self.attr("_parse_url")(a["path"]);
    if (!names_a_file(parsed[0], parsed[1])) return py::bool_(false);
    return py::bool_(!self.attr("_stat")(a["path"]).is_none());
}

Containers azure_containers(const ImportsPtr& d, const char* word, const char* error_code) {
    return {word, [d, error_code](const py::error_already_set& e) {
                return e.matches((*d)["ResourceNotFoundError"]) &&
                       compare(py::getattr(e.value(), "error_code", py::none()), py::str(error_code), Py_EQ);
            }};
}

bool storable(py::handle text) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(text.ptr(), &size) != nullptr) return true;
    py::error_already_set caught;
    if (!caught.matches(PyExc_UnicodeEncodeError)) throw caught;
    return false;
}

py::object writing(py::handle self, py::handle path, const Containers& containers,
                   const std::function<py::object()>& write) {
    const py::tuple parsed = self.attr("_parse_url")(path);
    // The client libraries would fail on the name half-way, or (some) store it
    // under another name.
    if (!storable(parsed[0]) || !storable(parsed[1])) {
        raise_text(PyExc_ValueError,
                   py::str("The path {} cannot be written: it holds text that cannot be encoded as "
                           "UTF-8, the encoding of the store's names")
                       .attr("format")(path));
    }
    try {
        return write();
    } catch (py::error_already_set& e) {
        if (!containers.missing || !containers.missing(e)) throw;
        raise_from(e, PyExc_FileNotFoundError,
                   py::str("Path {} cannot be written: the {} {} doesn't exist")
                       .attr("format")(path, containers.word, parsed[0]));
    }
}

py::object object_store_exists(const Args& a, const HasPrefix& has_prefix, const Containers& containers) {
    const py::object self = a["self"];
    const py::tuple parsed = self.attr("_parse_url")(a["path"]);
    if (!storable(parsed[0]) || !storable(parsed[1])) return py::bool_(false);
    try {
        if (has_prefix(self, parsed[0], dir_prefix(parsed[1]))) return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (containers.missing && containers.missing(e)) return py::bool_(false);
        throw;
    }
    if (!names_a_file(parsed[1])) return py::bool_(false);
    return py::bool_(!self.attr("_stat")(a["path"]).is_none());
}

py::object object_store_iterdir(const Args& a, const UrlBuilder& url, const NamesBelow& names_below,
                                const Containers& containers, bool missing_if_empty) {
    const py::object self = a["self"];
    const py::object dir_path = a["dir_path"];
    if (!truthy(self.attr("exists")(dir_path))) raise_not_found(dir_path);
    // A key that is both an object and a directory prefix is listed as a directory.
    if (!truthy(self.attr("is_dir")(dir_path)) && truthy(self.attr("is_file")(dir_path))) {
        py::list out;
        out.append(dir_path);
        return out;
    }
    const py::tuple parsed = self.attr("_parse_url")(dir_path);
    const std::string prefix = dir_prefix(parsed[1]);
    py::list keys;
    try {
        keys = names_below(self, parsed[0], prefix);
    } catch (py::error_already_set& e) {
        // The container went after the existence test.
        if (!containers.missing || !containers.missing(e)) throw;
        raise_not_found(dir_path);
    }
    if (missing_if_empty && keys.empty()) {
        raise_text(PyExc_FileNotFoundError, py::str("Path: {} could not be found.").attr("format")(dir_path));
    }
    py::list out;
    for (py::handle key : children(keys, prefix, a.truthy("include_dirs"))) {
        out.append(build_url(self, url, parsed[0], key));
    }
    return out;
}

py::list children(py::handle keys, const std::string& prefix, bool include_dirs) {
    py::list out;
    py::set seen;
    for (py::handle item : keys) {
        const std::string key = py::str(item);
        if (key == prefix || key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string rest = key.substr(prefix.size());
        const auto slash = rest.find('/');
        if (slash != std::string::npos && !include_dirs) continue;
        const std::string child = prefix + rest.substr(0, slash);
        // A doubled "/" gives an empty component: no entry of its own.
        if (slash == 0) continue;
        const py::str child_key(child);
        if (seen.contains(child_key)) continue;
        seen.add(child_key);
        out.append(child_key);
    }
    return out;
}

void download_beside(py::handle local, const std::function<void(py::handle)>& download) {
    const py::object target = pathlib_path(local);
    const py::object made = mod("tempfile").attr("mkstemp")(
        "dir"_a = target.attr("parent"), "prefix"_a = py::str(".") + target.attr("name") + py::str("."),
        "suffix"_a = ".part");
    mod("os").attr("close")(made[py::int_(0)]);
    const py::object tmp = made[py::int_(1)];
    try {
        download(tmp);
        mod("os").attr("replace")(tmp, target);
    } catch (py::error_already_set&) {
        // The caught exception holds the error while the partial file goes.
        try {
            mod("os").attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

py::object local_copy(py::handle storage_path, py::handle copy_dir_given, py::handle place, py::handle key,
                      const std::function<py::object()>& stat,
                      const std::function<void(py::handle)>& download, const char* not_a_file) {
    const py::object copy_dir = mod("os").attr("fspath")(copy_dir_given);
    if (py::len(copy_dir) == 0) {
        raise_text(PyExc_ValueError, py::str("local_copy_dir must name a directory, got an empty path"));
    }
    // A container's root or a directory has no copy: it is not a file, as the
    // reads without a copy say.
    if (!names_a_file(key)) raise_not_a_file(storage_path, not_a_file);
    const py::object local_copy_path =
        mod("nimbrel.data.storage.storage").attr("local_copy_path");
    const py::object copy = local_copy_path(copy_dir, place, key);
    const py::object validator_file =
        local_copy_path(copy_dir, py::str(kValidatorDir) + py::str("/") + py::str(place), key);
    const py::object version = stat();
    if (version.is_none()) raise_not_a_file(storage_path, not_a_file);
    // What the copy must hold to be reused: the object's size and validator.
    const py::str expected = py::str("{} {}").attr("format")(version[py::int_(0)], version[py::int_(1)]);
    if (truthy(copy.attr("is_file")()) && truthy(validator_file.attr("is_file")()) &&
        compare(copy.attr("stat")().attr("st_size"), version[py::int_(0)], Py_EQ) &&
        compare(validator_file.attr("read_text")("encoding"_a = "utf-8"), expected, Py_EQ)) {
        return py::str(copy);
    }
    copy.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    validator_file.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    // The old record goes first: a copy replaced but not yet recorded is never reused.
    validator_file.attr("unlink")("missing_ok"_a = true);
    download_beside(copy, download);
    download_beside(validator_file, [&](py::handle tmp) {
        pathlib_path(tmp).attr("write_text")(expected, "encoding"_a = "utf-8");
    });
    return py::str(copy);
}

py::object read_through_copy(py::handle self, py::handle storage_path, py::handle copy_dir) {
    const py::object copy = self.attr("local_copy")(storage_path, copy_dir);
    return mod("nimbrel.data.helpers").attr("localpath_to_bytestream")(copy);
}

void raise_not_a_file(py::handle path, const char* pattern) {
    raise_text(PyExc_FileNotFoundError, py::str(pattern).attr("format")(path));
}

bool names_a_file(py::handle key) {
    // Python text throughout: a key may hold text (surrogates) without a UTF-8 form.
    return py::len(key) > 0 && !truthy(key.attr("endswith")("/")) && storable(key);
}

bool names_a_file(py::handle container, py::handle key) { return storable(container) && names_a_file(key); }

void raise_not_found(py::handle path) {
    raise_text(PyExc_FileNotFoundError, py::str("Path {} could not be found").attr("format")(path));
}

void refuse_root_removal(py::handle path, py::handle key) {
    if (py::len(py::str(key).attr("strip")("/")) == 0) {
        raise_text(PyExc_ValueError,
                   py::str("Path is the root of its container and is not removed as a dir: ") +
                       py::str(path));
    }
}

void raise_not_a_dir(py::handle path) {
    raise_text(PyExc_ValueError, py::str("Path is not a dir: ") + py::str(path));
}

// The connection string's fields are "key=value" separated by ";".  Keys are
// matched without regard to case (as the service does); empty fields (a
// trailing ";") are skipped; a value keeps any "=" it holds (account keys end
// in "=").
py::object process_azure_connection_string(const Args& a) {
    const py::object self = a["self"];
    const py::object text = a["connection_string"];
    if (!py::isinstance<py::str>(text)) {
        raise_text(PyExc_ValueError,
                          py::str("The storage connection string must be text, got {}").attr("format")(
                              py::repr(text)));
    }
    py::dict fields;
    py::list kept;
    for (py::handle segment : text.attr("split")(";")) {
        if (!truthy(segment.attr("strip")())) continue;
        const py::list kv = segment.attr("split")("=", 1);
        if (kv.size() != 2) {
            raise_text(PyExc_ValueError,
                              py::str("The storage connection string has a field without \"=\": {}")
                                  .attr("format")(py::repr(segment.attr("split")("=")[py::int_(0)].attr("strip")())));
        }
        fields[kv[0].attr("strip")().attr("lower")()] = kv[1].attr("strip")();
        kept.append(py::str("{}={}").attr("format")(kv[0].attr("strip")(), kv[1].attr("strip")()));
    }
    // The service's name for the field is "DefaultEndpointsProtocol".
    py::object protocol = fields.attr("get")("defaultendpointsprotocol");
    if (protocol.is_none()) protocol = fields.attr("get")("defaultendpointprotocol", "https");
    self.attr("endpoint_protocol") = protocol;
    self.attr("endpoint_suffix") = fields.attr("get")("endpointsuffix", "core.windows.net");
    self.attr("account_name") = fields.attr("get")("accountname");
    if (!truthy(self.attr("account_name"))) {
        raise_text(PyExc_ValueError,
                          py::str("Storage connection string doesn't contain account name. Please check "
                                  "the storage connection string in nimbrel config or use nimbrel.cli to "
                                  "reconfigure the storage connection string."));
    }
    // The same fields as the client library reads them: without blanks and empty fields.
    return py::str(";").attr("join")(kept);
}


// (container, name) of an Azure storage URI.  The URI's account (its host's first label) must be the configured
// one: the client reaches that account only, and serving another account's path
// from it would read and write the wrong data.
py::object parse_azure_url(const Args& a) {
    const py::object self = a["self"];
    const py::object path = a["path"];
    const py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(path);
    const py::object host = parts.attr("hostname");
    if (!host.is_none()) {
        const py::object account = host.attr("split")(".")[py::int_(0)];
        if (!compare(account, self.attr("account_name").attr("lower")(), Py_EQ)) {
            raise_text(
                PyExc_ValueError,
                py::str("The path {} is in the storage account {}, but the configured connection "
                        "string is for the account {}")
                    .attr("format")(path, account, self.attr("account_name")));
        }
    }
    const py::list pieces = parts.attr("path").attr("lstrip")("/").attr("split")("/", 1);
    // A path of the container alone is the container's root.
    const py::object key = pieces.size() > 1 ? py::object(pieces[1]) : py::object(py::str(""));
    refuse_dot_segments(path, pieces[0], key);
    return py::make_tuple(pieces[0], key);
}

}  // namespace nimbrel::cloud
