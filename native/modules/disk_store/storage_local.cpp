// StorageLocal: the storage protocol over local paths, by the host's path rules.
// It keeps no state.  Operations built on other operations call them through the
// instance, so a subclass that overrides one changes every operation built on it.
#include "disk_store.hpp"

namespace nimbrel::disk_store {

namespace {

// Data files are created as `open` creates them (less the umask).
constexpr int kDataFileMode = 0666;

const char* const kPathLike = "Union[str, os.PathLike]";

py::object path_of(const Imports& d, py::handle path) { return d["pathlib"].attr("Path")(path); }

bool os_exists(const Imports& d, py::handle path) {
    return truthy(d["os"].attr("path").attr("exists")(path));
}

void make_parent_dirs(py::handle path) {
    path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
}

// The message stays a Python string throughout: a path may hold text (surrogate
// escapes of undecodable file names) that has no UTF-8 form.
[[noreturn]] void not_found(const char* pattern, py::handle path) {
    const py::object message = py::str(pattern).attr("format")(path);
    PyErr_SetObject(PyExc_FileNotFoundError, message.ptr());
    throw py::error_already_set();
}

py::object read_bytes(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object storage_path = a["storage_path"];
    const py::object copy_dir = a["local_copy_dir"];
    const py::object to_stream = d["helpers"].attr("localpath_to_bytestream");
    // Without a copy directory the storage path is itself the local file.
    if (copy_dir.is_none() || py::len(copy_dir) == 0) return to_stream(storage_path);
    // The copy mirrors the source's absolute path below the copy directory.
    const py::object copy =
        d["pathlib"].attr("Path")(copy_dir, self.attr("_get_abs_path_no_root")(storage_path));
    // An existing copy is served while it matches the source (same size and
    // modification time), and as it is once the source is gone.  A new copy
    // is written under a temporary name and renamed once complete, so a reader
    // killed part way leaves no truncated copy to be served later.
    const py::object atomic = import("nimbrel.data.storage.atomic");
    const bool have_copy = os_exists(d, copy);
    if (have_copy && (!os_exists(d, storage_path) || truthy(atomic.attr("is_copy_of")(copy, storage_path)))) {
        return to_stream(copy);
    }
    make_parent_dirs(copy);
    if (!truthy(self.attr("is_file")(storage_path))) {
        not_found("Path {} doesn't exist or is a directory.", storage_path);
    }
    atomic.attr("atomic_copy")(storage_path, copy, "keep_times"_a = true);
    return to_stream(copy);
}

py::object storage_to_local(const Imports& d, const Args& a) {
    const py::object storage_path = a["storage_path"];
    if (!truthy(a["self"].attr("is_file")(storage_path))) {
        not_found("Path {} doesn't exist or is a directory.", storage_path);
    }
    // The text of a path or path object; anything else is refused, not turned into
    // a file named after its str().
    const py::object local = path_of(d, d["os"].attr("fspath")(a["local_path"]));
    // Whatever is already at the local path stays as it is.
    if (!truthy(local.attr("exists")())) {
        make_parent_dirs(local);
        d["shutil"].attr("copy")(storage_path, py::str(local));
    }
    return py::str(local);
}

py::object local_to_storage(const Imports& d, const Args& a) {
    const py::object local_path = a["local_path"];
    if (!os_exists(d, local_path)) not_found("Path {} could not be found", local_path);
    return d["shutil"].attr("copy")(local_path, a["storage_path"]);
}

py::object iterdir(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object dir_path = a["dir_path"];
    if (!truthy(self.attr("exists")(dir_path))) not_found("Path {} could not be found", dir_path);
    py::list out;
    if (truthy(self.attr("is_file")(dir_path))) {
        out.append(dir_path);
        return out;
    }
    const bool include_dirs = a.truthy("include_dirs");
    const py::object joinpath = self.attr("joinpath");
    py::list kept;
    for (py::handle name : d["os"].attr("listdir")(dir_path)) {
        if (!include_dirs && truthy(self.attr("is_dir")(joinpath(dir_path, name)))) continue;
        kept.append(name);
    }
    for (py::handle name : kept) out.append(joinpath(dir_path, name));
    return out;
}

py::object remove_dir(const Imports& d, const Args& a) {
    try {
        d["shutil"].attr("rmtree")(a["path"]);
    } catch (py::error_already_set& e) {
        // Removing what is not there has nothing left to do.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return py::none();
}

py::object parents(const Imports& d, const Args& a) {
    const py::object path = a["path"];
    py::list out;
    const py::object ancestors = path_of(d, path).attr("parents");
    for (py::handle p : ancestors) out.append(py::str(p));
    // An anchor (the root, ".", "") is its own parent.
    if (out.empty()) out.append(path);
    return out;
}

py::object abs_path_no_root(const Imports& d, const Args& a) {
    const py::tuple parts =
        path_of(d, d["os"].attr("path").attr("abspath")(a["path"])).attr("parts");
    py::tuple below(parts.size() - 1);
    for (std::size_t i = 1; i < parts.size(); ++i) below[i - 1] = parts[i];
    return py::str(d["pathlib"].attr("Path")(*below));
}

}  // namespace

py::object build_storage_local(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "StorageLocal", py::make_tuple((*d)["Storage"]));
    b.method(Signature("read_bytes")
                 .arg("self")
                 .arg("storage_path", "str")
                 .arg("local_copy_dir", py::none(), "str")
                 .returns("io.BytesIO"),
             [d](const Args& a) { return read_bytes(*d, a); },
             "The whole file at ``storage_path`` as a byte stream.  With a non-empty "
             "``local_copy_dir`` the file is read through a copy below that directory, "
             "made on the first read and served as it is afterwards.");
    b.method(Signature("dump_bytes")
                 .arg("self")
                 .arg("data", "bytes")
                 .arg("path", "str")
                 .kwonly("follow_links", py::bool_(true), "bool")
                 .returns("str"),
             [](const Args& a) -> py::object {
                 // Written beside the target and moved into place: a failed write
                 // leaves the previous file whole.
                 replace_file(a["path"], a["data"], kDataFileMode,
                              a.truthy("follow_links") ? Links::Follow : Links::Replace);
                 return a["path"];
             },
             "Write ``data`` as the whole file at ``path``, in one step; return ``path``.  "
             "The directory must exist.  A symbolic link at ``path`` is followed, or with "
             "``follow_links=False`` replaced by the file (for a directory others may write, "
             "where a planted link would lead the write anywhere).");
    b.method(Signature("storage_to_local")
                 .arg("self")
                 .arg("storage_path", "str")
                 .arg("local_path", kPathLike)
                 .returns("str"),
             [d](const Args& a) { return storage_to_local(*d, a); },
             "Copy the file at ``storage_path`` to ``local_path`` (making its directories) "
             "unless something is there already; return ``local_path`` as text.");
    b.method(Signature("local_to_storage")
                 .arg("self")
                 .arg("local_path", kPathLike)
                 .arg("storage_path", "str")
                 .returns("str"),
             [d](const Args& a) { return local_to_storage(*d, a); },
             "Copy the file ``local_path`` (with its permission bits) to ``storage_path``; "
             "return the path of the copy.");
    b.method(Signature("iterdir")
                 .arg("self")
                 .arg("dir_path", "str")
                 .arg("include_dirs", py::bool_(false), "bool")
                 .returns("List[str]"),
             [d](const Args& a) { return iterdir(*d, a); },
             "Full paths of the entries of ``dir_path``, one level, in the file system's "
             "order; directories only with ``include_dirs``.  A file lists itself.");
    b.method(Signature("exists").arg("self").arg("path", "str").returns("bool"),
             [d](const Args& a) { return (*d)["os"].attr("path").attr("exists")(a["path"]); },
             "Whether a file or directory exists at ``path``.");
    b.method(Signature("is_dir").arg("self").arg("path", "str").returns("bool"),
             [d](const Args& a) { return path_of(*d, a["path"]).attr("is_dir")(); },
             "Whether ``path`` is a directory.");
    b.method(Signature("is_file").arg("self").arg("path", "str").returns("bool"),
             [d](const Args& a) { return path_of(*d, a["path"]).attr("is_file")(); },
             "Whether ``path`` is a file.");
    b.method(Signature("is_absolute").arg("self").arg("path", "str").returns("bool"),
             [d](const Args& a) { return path_of(*d, a["path"]).attr("is_absolute")(); },
             "Whether ``path`` is absolute (a test of its form alone).");
    b.method(Signature("mkdir")
                 .arg("self")
                 .arg("dir_path", "str")
                 .arg("parents", py::bool_(false), "bool")
                 .arg("exist_ok", py::bool_(false), "bool")
                 .returns("None"),
             [d](const Args& a) -> py::object {
                 path_of(*d, a["dir_path"])
                     .attr("mkdir")("parents"_a = a["parents"], "exist_ok"_a = a["exist_ok"]);
                 return py::none();
             },
             "Make the directory ``dir_path`` (with missing ancestors when ``parents``; an "
             "existing one is accepted when ``exist_ok``).");
    b.method(Signature("remove_dir").arg("self").arg("path", "str").returns("None"),
             [d](const Args& a) { return remove_dir(*d, a); },
             "Remove the directory ``path`` with everything below it; a missing one is "
             "ignored.");
    b.method(Signature("joinpath")
                 .arg("self")
                 .arg("dir_path", kPathLike)
                 .arg("path", kPathLike)
                 .returns("str"),
             [d](const Args& a) -> py::object {
                 return py::str(path_of(*d, a["dir_path"]) / a["path"]);
             },
             "``path`` inside ``dir_path``, normalised; an absolute ``path`` replaces "
             "``dir_path``.");
    b.method(Signature("parents").arg("self").arg("path", "str").returns("List[str]"),
             [d](const Args& a) { return parents(*d, a); },
             "The ancestors of ``path``, nearest first; an anchor is its own only parent.");
    b.method(Signature("parent").arg("self").arg("path", "str").returns("str"),
             [](const Args& a) -> py::object {
                 return a["self"].attr("parents")(a["path"])[py::int_(0)];
             },
             "The nearest ancestor of ``path``.");
    b.method(Signature("stem").arg("self").arg("path", "str").returns("str"),
             [d](const Args& a) -> py::object { return path_of(*d, a["path"]).attr("stem"); },
             "The last component of ``path`` without its last suffix.");
    b.method(Signature("name").arg("self").arg("path", "str").returns("str"),
             [d](const Args& a) -> py::object { return path_of(*d, a["path"]).attr("name"); },
             "The last component of ``path``.");
    b.method(Signature("_get_abs_path_no_root").arg("self").arg("path", "str").returns("str"),
             [d](const Args& a) { return abs_path_no_root(*d, a); },
             "The absolute form of ``path`` below its root (\".\" for the root itself).");
    return b.build();
}

}  // namespace nimbrel::disk_store
