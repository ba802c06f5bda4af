// The manager's state: constructor and caches, the paths inside the file, the
// three openers through which every operation reaches the file.
#include "hdf5.hpp"

namespace nimbrel::hdf5 {

std::string text(py::handle value) {
    // A name that cannot be encoded (a lone surrogate) is refused with the
    // interpreter's UnicodeEncodeError, a ValueError.
    py::str s(value);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

py::object text_to_file(const Imports& d, py::handle arr) {
    py::object a = d["np"].attr("asarray")(arr);
    if (text(a.attr("dtype").attr("kind")) != "U") return a;
    return d["np"].attr("char").attr("encode")(a, "utf-8");
}

py::object text_from_file(const Imports& d, py::handle arr) {
    py::object a = d["np"].attr("asarray")(arr);
    if (text(a.attr("dtype").attr("kind")) != "S") return a;
    return d["np"].attr("char").attr("decode")(a, "utf-8");
}

py::object index_col(py::handle self) { return self.attr("index_col"); }

py::object stored_index_col(py::handle self) {
    py::object label = index_col(self);
    // Text is its own name, as tables have always been written: files
    // written before keep loading.
    if (py::isinstance<py::str>(label)) return label;
    // Any other label (a number) takes its text, which pandas can make a
    // queryable table column of, made unique against the table's own columns.
    // It follows from the label alone, which the schema saves.
    const std::string base = text(label);
    std::string name = base;
    for (long k = 1; name == "table_idx" || name == "idx"; ++k) name = base + "_" + std::to_string(k);
    return py::str(name);
}

py::list features_cols(py::handle self) { return py::list(self.attr("features_cols")); }

std::vector<py::ssize_t> array_features(py::handle self) {
    std::vector<py::ssize_t> out;
    py::object af = self.attr("data_params_internal").attr("array_features_");
    if (af.is_none()) return out;
    for (py::handle p : af) out.push_back(p.cast<py::ssize_t>());
    return out;
}

py::object target_dtype(py::handle self) {
    py::object target = self.attr("data_params").attr("target");
    return target.is_none() ? py::object(py::none()) : py::object(target.attr("dtype"));
}

bool y_mixed_types(py::handle self) {
    return truthy(self.attr("data_params_internal").attr("y_mixed_types"));
}

namespace {

bool lock_refused(py::error_already_set& e) {
    return e.matches(PyExc_Exception) &&
           text(py::str(e.value())).find("unable to lock file") != std::string::npos;
}

// A store file opened by `open`, whose descriptor `descriptor(handle)` gives,
// kept from the programs the process starts meanwhile (os.system,
// posix_spawn, subprocess): HDF5 opens its files without close-on-exec, and a
// started program holding a copy of the descriptor would keep the file open,
// and with it the file's HDF5 lock, for as long as it runs.
//
[[noreturn]] void refuse_locked(py::handle path) {
    raise(PyExc_OSError, "The data file " + text(py::str(path)) +
                             " could not be opened: its HDF5 file lock is held elsewhere "
                             "(by another process that has the file open, or a program "
                             "it started) or the file system refused the lock");
}

// PyTables started by the program itself still locks the files it opens (see
// nimbrel.data._hdf5_libraries).  A program started in the moment a file was
// open, before its descriptor could be kept back, then holds a lock on that
// file, which this process took: the file is copied to a new one under its
// name, which no one holds, and opened again.  Only then: a lock another
// process took is that process's open of the file, whose later writes would
// go to the file replaced and be lost, and a lock the system lists for no one
// (a file system without locks, a holder out of sight) is no proof that no
// one has the file open.  A lock refused is then reported naming the file and
// the lock, and the file is left as it is.
py::object opened_store(py::handle self, const std::function<py::object()>& open,
                        const std::function<py::object(py::handle)>& descriptor) {
    py::object handle;
    try {
        handle = open();
    } catch (py::error_already_set& e) {
        if (!lock_refused(e)) throw;
        py::object path = imports()["Path"](store_path(self));
        if (!truthy(imports()["locked_here_only"](path))) refuse_locked(path);
        try {
            py::object fresh = imports()["atomic"].attr("temp_path")(path);
            py::object shutil = imports()["shutil"];
            try {
                shutil.attr("copyfile")(path, fresh);
                shutil.attr("copymode")(path, fresh);
                imports()["os"].attr("replace")(fresh, path);
            } catch (py::error_already_set&) {
                fresh.attr("unlink")("missing_ok"_a = true);
                throw;
            }
            handle = open();
        } catch (py::error_already_set& again) {
            if (!lock_refused(again)) throw;
            refuse_locked(path);
        }
    }
    try {
        imports()["os"].attr("set_inheritable")(descriptor(handle), false);
    } catch (py::error_already_set&) {
        try {
            handle.attr("close")();
        } catch (py::error_already_set&) {
            // The first error is the one to report.
        }
        throw;
    }
    return handle;
}

}  // namespace

py::object child_or_none(py::handle group, const std::string& name) {
    if (!py::cast<bool>(group.attr("__contains__")(name))) return py::none();
    return group.attr("_f_get_child")(name);
}

void ignoring_warnings(const Imports& d, py::handle category, const std::function<void()>& body) {
    py::object ctx = d["warnings"].attr("catch_warnings")();
    ctx.attr("__enter__")();
    try {
        d["warnings"].attr("simplefilter")("ignore", category);
        body();
    } catch (...) {
        ctx.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
}

py::object with_safe_unpickling(const std::function<py::object()>& body) {
    py::object ctx = imports()["helpers"].attr("safe_unpickling")();
    ctx.attr("__enter__")();
    py::object result;
    try {
        result = body();
    } catch (...) {
        ctx.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

namespace {

py::object clear_cache(py::handle self) {
    self.attr("index_cache") = py::none();
    self.attr("mapping_cache") = py::none();
    self.attr("removed_cache") = py::none();
    return py::none();
}

std::string table_text(py::handle self) { return text(self.attr("table_name")); }

std::string orig_text(py::handle self) {
    return text(self.attr("schema").attr("data_schema").attr("table_name"));
}

// The directory that holds the file: only the last one (`parents` false) or
// the whole chain.
void make_parent(const Imports& d, py::handle self, bool parents) {
    py::object path = d["pathlib"].attr("Path")(self.attr("db_file"));
    path.attr("parent").attr("mkdir")("parents"_a = parents, "exist_ok"_a = true);
}

}  // namespace

void add_state(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    const ClassRef cls = c.cls;
    b.method(Signature("__init__").arg("self").arg("schema", py::none(), "DMSchemaHDF5").varkw(),
             [cls](const Args& a) -> py::object {
                 py::object self = a["self"];
                 py::dict kw = a["kwargs"];
                 super(cls, self).attr("__init__")(a["schema"], **kw);
                 self.attr("index_cache") = py::none();
                 self.attr("mapping_cache") = py::none();
                 self.attr("removed_cache") = py::none();
                 self.attr("_write_target") = py::none();
                 self.attr("_shared_store") = py::none();
                 return py::none();
             })
        .method(Signature("_clear_cache").arg("self"),
                [](const Args& a) { return clear_cache(a["self"]); },
                "Drop the index, mapping and removed-value caches; the next read reloads them.")
        .method(Signature("_clear_removed_cache").arg("self"),
                [](const Args& a) -> py::object {
                    a["self"].attr("removed_cache") = py::none();
                    return py::none();
                })
        .property("table_name",
                  [](const Args& a) -> py::object {
                      return a["self"].attr("dataset_schema").attr("table_name");
                  })
        .property(
            "db_file",
            [](const Args& a) -> py::object { return a["self"].attr("schema").attr("db_file"); },
            [](const Args& a) -> py::object {
                py::object value = a["value"];
                a["self"].attr("schema").attr("db_file") =
                    truthy(value) ? py::object(py::str(value)) : py::object(py::none());
                return py::none();
            })
        .property("indices_table_path",
                  [](const Args& a) -> py::object {
                      return py::str("/" + table_text(a["self"]) + "/indices");
                  })
        .property("table_mapping_path",
                  [](const Args& a) -> py::object {
                      return py::str("/" + table_text(a["self"]) + "/table_mapping");
                  })
        .property("removed_path",
                  [](const Args& a) -> py::object {
                      return py::str("/" + table_text(a["self"]) + "/removed");
                  })
        .property("indices_buffer_table_path",
                  [](const Args& a) -> py::object {
                      return py::str("/" + table_text(a["self"]) + "/indices_buffer");
                  })
        .property("table_root_path",
                  [](const Args& a) -> py::object { return py::str("/" + table_text(a["self"])); })
        .property("orig_table_root_path",
                  [](const Args& a) -> py::object { return py::str("/" + orig_text(a["self"])); })
        .method(Signature("_get_connection").arg("self").arg("mode", py::str("r")),
                [d](const Args& a) -> py::object {
                    // Two handles must not write one file at once.
                    release_shared_store(a["self"], false);
                    notice_interrupted_writes(a["self"]);
                    make_parent(*d, a["self"], false);
                    return opened_store(
                        a["self"],
                        [&] { return (*d)["pt"].attr("open_file")(store_path(a["self"]), "mode"_a = a["mode"]); },
                        [](py::handle f) { return f.attr("fileno")(); });
                },
                "A PyTables file on db_file; the caller closes it.")
        .method(Signature("_get_connection_pd").arg("self").arg("mode", py::str("r")),
                [d](const Args& a) -> py::object {
                    // Two handles must not write one file at once.
                    release_shared_store(a["self"], false);
                    notice_interrupted_writes(a["self"]);
                    make_parent(*d, a["self"], true);
                    return opened_store(
                        a["self"],
                        [&] { return (*d)["pd"].attr("HDFStore")(store_path(a["self"]), "mode"_a = a["mode"]); },
                        [](py::handle store) { return store.attr("_handle").attr("fileno")(); });
                },
                "A pandas HDFStore on db_file; the caller closes it.")
        .method(Signature("_get_connection_h5").arg("self").arg("mode", py::str("r")),
                [d](const Args& a) -> py::object {
                    // Two handles must not write one file at once.
                    release_shared_store(a["self"], false);
                    notice_interrupted_writes(a["self"]);
                    make_parent(*d, a["self"], true);
                    // No HDF5 file lock: every change writes a copy of its own
                    // and renames it over the file, and the store lock orders
                    // this process's readers and writers; a lock would only
                    // let a program started meanwhile, or a file system
                    // without flock, fail the store.
                    return opened_store(
                        a["self"],
                        [&] {
                            return (*d)["h5py"].attr("File")(store_path(a["self"]), a["mode"],
                                                             "locking"_a = py::bool_(false));
                        },
                        [](py::handle f) { return f.attr("id").attr("get_vfd_handle")(); });
                },
                "An h5py File on db_file; the caller closes it.")
        .method(Signature("_target_fits").arg("self").arg("y"),
                [d, cls](const Args& a) -> py::object {
                    py::object self = a["self"];
                    if (!truthy(super(cls, self).attr("_target_fits")(a["y"]))) return py::bool_(false);
                    py::object dtype = target_dtype(self);
                    if (dtype.is_none()) return py::bool_(true);
                    const std::string kind = text((*d)["np"].attr("dtype")(dtype).attr("kind"));
                    if (kind != "U" && kind != "S") return py::bool_(true);
                    // Stored text is UTF-8 bytes of a fixed width, which drops
                    // trailing NULs and has no form for a lone surrogate; such
                    // text is kept exactly only as a code.
                    for (py::handle v : a["y"]) {
                        py::str s(v);
                        Py_ssize_t size = 0;
                        const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
                        if (data == nullptr) {
                            PyErr_Clear();
                            return py::bool_(false);
                        }
                        if (size > 0 && data[size - 1] == '\0') return py::bool_(false);
                    }
                    return py::bool_(true);
                },
                "Whether the stored target type holds every value of `y` exactly.")
        .method(Signature("_prepare_schema").arg("self"),
                [](const Args&) -> py::object { return py::none(); },
                "Nothing to prepare: the file and its groups come with the first write.")
        .method(Signature("_close").arg("self"),
                [](const Args&) -> py::object { return py::none(); },
                "Nothing to release: no handle outlives the operation that opened it.");
}

}  // namespace nimbrel::hdf5
