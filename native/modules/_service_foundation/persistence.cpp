// Saving a service into a save directory and loading it back.
//
// A save is written whole into a hidden directory beside its final place and
// moved there only once complete: a failed save leaves no half-written
// directory that a load would take for the newest one, and a save that
// replaces an earlier one (`override`) leaves that one loadable until the new
// one is in place.  The model file is unpickled on load, so its SHA-256 is
// recorded at save time and a file that differs is refused.
#include "service_foundation.hpp"

namespace nimbrel::service_foundation {

namespace {

const char* const kParamsFile = "service_params.json";
const char* const kModelFile = "model.pickle";

// The save name becomes a directory inside the parent; a name that is not one
// path component would put the save (and, with `override`, the removal of an
// earlier one) somewhere else.
void check_save_name(const Imports& d, py::handle name) {
    const std::string text = utf8(name);
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
        text.find('\0') != std::string::npos) {
        raise(PyExc_ValueError, "The save name must be a single path component (no \"/\", not "
                                "\".\" or \"..\"), got " + nimbrel::repr(name));
    }
    d["refuse_unencodable_path"]("The save name", name);
}

py::object save_name(py::handle cls_or_self, py::handle name) {
    return truthy(name) ? py::reinterpret_borrow<py::object>(name)
                        : cls_or_self.attr("_get_save_name")();
}

// The `dir_path` of a load as text: bytes as Python's file calls take them.
py::object dir_text(const Imports& d, const Args& a) {
    return py::str(d["decoded_path"](a["dir_path"]));
}

// "coreset_params" as a save keeps it: each record's JSON form (one per usage
// for a tree), None when there are none.
py::object coreset_params_json(py::handle stored, bool is_tree) {
    if (!truthy(stored)) return py::none();
    if (!is_tree) return stored.attr("to_json")();
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(stored)) {
        out[item.first] = item.second.attr("to_json")();
    }
    return std::move(out);
}

// The package's own service class that `cls` is or derives from, by name: a
// save records it and a load compares it, so that a user's subclass saves and
// loads as the service it extends.
py::object service_class_name(py::handle cls) {
    for (py::handle base : cls.attr("__mro__")) {
        const py::object module = py::getattr(base, "__module__", py::none());
        if (py::isinstance<py::str>(module) && utf8(module).rfind("nimbrel.", 0) == 0) {
            return base.attr("__name__");
        }
    }
    return cls.attr("__name__");
}

// Copies the tree below `source` to `dest` through the storage manager, for
// stores that cannot rename.
void copy_tree(py::handle storage, py::handle source, py::handle dest) {
    storage.attr("mkdir")(dest, "parents"_a = true, "exist_ok"_a = true);
    for (py::handle child : storage.attr("iterdir")(source, "include_dirs"_a = true)) {
        py::object target = storage.attr("joinpath")(dest, storage.attr("name")(child));
        if (truthy(storage.attr("is_dir")(child))) {
            copy_tree(storage, child, target);
        } else {
            py::object data = storage.attr("read_bytes")(child).attr("getvalue")();
            storage.attr("dump_bytes")(data, target);
        }
    }
}

// Puts the complete save `staging` in the place of `final_dir`, replacing what
// is there.  On the local file system the directories are renamed, and an
// earlier save is only removed once the new one has taken its place.  A store
// that cannot rename gets a copy, made once the new save is complete.
void put_in_place(const Imports& d, py::handle storage, py::handle staging, py::handle final_dir,
                  py::handle backup) {
    if (!truthy(storage.attr("is_local")(final_dir))) {
        if (truthy(storage.attr("exists")(final_dir))) storage.attr("remove_dir")(final_dir);
        copy_tree(storage, staging, final_dir);
        storage.attr("remove_dir")(staging);
        return;
    }
    py::object rename = d["os"].attr("rename");
    // A link there, even one that leads nowhere, is moved aside as a save is.
    const py::object is_link = d["os"].attr("path").attr("islink");
    if (!truthy(storage.attr("exists")(final_dir)) && !truthy(is_link(final_dir))) {
        rename(staging, final_dir);
        return;
    }
    rename(final_dir, backup);
    try {
        rename(staging, final_dir);
    } catch (py::error_already_set&) {
        rename(backup, final_dir);
        throw;
    }
    // A save directory that was a link is replaced as a link: the link goes,
    // and the directory it pointed to stays as it was.
    if (truthy(is_link(backup))) {
        d["os"].attr("unlink")(backup);
    } else {
        storage.attr("remove_dir")(backup);
    }
}

// What killed saves left in the directory `parent`.  Locally: their unfinished
// ".saving" directories and temporary files are removed, and an earlier save
// that an `override` had moved aside is put back when its name is still free.
// In a cloud store (with `cloud`): the staging directories of saves killed on
// this machine are removed.  Entries of a writer that still runs are left alone.
void remove_stray_saves(const Imports& d, py::handle storage, py::handle parent, bool cloud = false) {
    if (!truthy(storage.attr("is_local")(parent))) {
        if (cloud) d["remove_stray_staging"](storage, parent);
        return;
    }
    d["remove_strays"](parent);
}

// Moves the complete save `staging` into the first free one of "<stamped>",
// "<stamped>_2", "<stamped>_3", ... in `parent` and returns that path: a second
// save of the name within the same second keeps the first, and a load takes
// the highest counter as the newest.  On the local file system the rename
// itself refuses a directory another save took since the check, so a save
// made at the same moment by another process is not replaced either.
py::object place_new_save(const Imports& d, py::handle storage, py::handle staging,
                          py::handle parent, py::handle stamped) {
    for (long counter = 1;; ++counter) {
        py::object last = counter == 1 ? py::reinterpret_borrow<py::object>(stamped)
                                       : py::str("{}_{}").format(stamped, counter);
        py::object final_dir = py::str(storage.attr("joinpath")(parent, last));
        if (truthy(storage.attr("exists")(final_dir))) continue;
        const bool local = truthy(storage.attr("is_local")(final_dir));
        // A link under the name, even one that leads nowhere, takes it.
        if (local && truthy(d["os"].attr("path").attr("islink")(final_dir))) continue;
        if (!local) {
            copy_tree(storage, staging, final_dir);
            storage.attr("remove_dir")(staging);
            return final_dir;
        }
        try {
            d["os"].attr("rename")(staging, final_dir);
            return final_dir;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) || !truthy(storage.attr("exists")(final_dir))) throw;
        }
    }
}

void write_save(const Imports& d, const Args& a, py::handle storage, py::handle save_dir) {
    py::object self = a["self"];
    const py::object model_path = storage.attr("joinpath")(save_dir, kModelFile);
    const py::object params_path = storage.attr("joinpath")(save_dir, kParamsFile);

    py::dict class_params = self.attr("params").attr("copy")();
    class_params["coreset_params"] =
        coreset_params_json(class_params.attr("get")("coreset_params"), a.truthy("is_tree"));

    py::object given = a["service_params"];
    const char* fixed[] = {"data_manager_schema", "data_manager_cls", "class_params"};
    if (truthy(given)) {
        if (!PyMapping_Check(given.ptr()) || !py::hasattr(given, "keys")) {
            raise(PyExc_TypeError, "service_params must be a mapping, not " + type_name(given));
        }
        given = py::dict(given);
        for (const char* key : fixed) {
            if (given.contains(key)) raise_multiple_values("update", py::str(key));
        }
    }
    py::object service_params = self.attr("service_params");
    if (!truthy(service_params)) service_params = py::dict();
    py::object manager = self.attr("data_manager");
    service_params["data_manager_schema"] = manager.attr("save")(save_dir);
    service_params["data_manager_cls"] = py::type::of(manager).attr("__name__");
    service_params["class_params"] = class_params;
    service_params["service_class"] = service_class_name(py::type::of(self));
    // What the service prints its arguments as, so that a loaded service
    // prints as its maker wrote it, not with what the loader passes.  Kept as
    // text: it is only ever printed.
    if (py::hasattr(self, "_shown_arguments")) {
        service_params["shown_arguments"] = self.attr("_shown_arguments")();
    }
    if (truthy(given)) service_params.attr("update")(given);

    py::object model = self.attr("model");
    const py::object digest_key = d["MODEL_DIGEST_KEY"];
    py::object model_bytes = py::none();
    if (truthy(model)) {
        model_bytes = d["data_helpers"].attr("joblib_dumps")(model);
        service_params[digest_key] = d["EncodedDataMixin"].attr("_model_digest")(model_bytes);
    } else if (service_params.contains(digest_key)) {
        service_params.attr("pop")(digest_key);
    }
    storage.attr("dump_bytes")(
        d["data_helpers"].attr("jsonobj_to_bytes")(service_params, d["JSONEncoderExtra"]),
        params_path);
    if (!model_bytes.is_none()) storage.attr("dump_bytes")(model_bytes, model_path);
}

py::object save(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object name = save_name(self, a["name"]);
    check_save_name(d, name);

    // Bytes are a path as Python's file calls take them, never text to print;
    // what is no path is refused before anything is made.
    py::object parent = a["dir_path"].is_none()
                            ? py::object(py::none())
                            : d["path_arg"]("`dir_path`", a["dir_path"], "encodable"_a = false);
    if (!truthy(parent)) parent = self.attr("working_directory");
    if (!truthy(parent)) parent = d["NimbrelConfiguration"]().attr("get_param_str")("dir_path");
    check_assert(truthy(parent),
                 "Cannot resolve `dir_path`. Neither `dir_path` nor `working_directory` are defined");
    parent = py::str(parent);
    py::object storage = self.attr("storage_manager");
    // Before anything is made: a path no file can have would fail only once
    // the directory is there.
    if (truthy(storage.attr("is_local")(parent))) d["refuse_unencodable_path"]("`dir_path`", parent);
    // Checked whether or not assertions run: the save would otherwise fail
    // further on, on a path that is not the one given.
    if (truthy(storage.attr("exists")(parent)) && !truthy(storage.attr("is_dir")(parent))) {
        raise(d["SaveDirectoryError"], "`dir_path` is not a directory (" + utf8(parent) + ")");
    }
    storage.attr("mkdir")(parent, "parents"_a = true, "exist_ok"_a = true);

    const bool override = a.truthy("override");
    py::object final_dir;
    py::object stamped;
    if (override) {
        final_dir = py::str(storage.attr("joinpath")(parent, name));
    } else {
        py::object now = d["datetime"].attr("datetime").attr("now")(
            d["datetime"].attr("timezone").attr("utc"));
        stamped = py::str("{}_{}").format(name, now.attr("strftime")("%Y%m%d_%H%M%S"));
    }
    remove_stray_saves(d, storage, parent, true);
    // Hidden names beside the save, never taken for a save by a load; they
    // carry the writer's process id, so that what a killed save left behind is
    // told apart from the work of a save still running.  In a cloud store,
    // where writers of many machines meet, they name the writer's machine too.
    const std::string tag = utf8(d["uuid"].attr("uuid4")().attr("hex")).substr(0, 8);
    const std::string host =
        truthy(storage.attr("is_local")(parent)) ? "" : "." + utf8(d["writer_host"]());
    const std::string hidden = "." + utf8(name) + host + ".nimbrel-" +
                               utf8(py::str(d["os"].attr("getpid")())) + "-" + tag;
    py::object staging = storage.attr("joinpath")(parent, py::str(hidden + ".saving"));
    py::object backup = storage.attr("joinpath")(parent, py::str(hidden + ".replaced"));

    // The parent was made above; at a container's root (which an empty
    // container's listing does not show) it is there all the same.
    storage.attr("mkdir")(staging, "parents"_a = true);
    try {
        write_save(d, a, storage, staging);
        if (override) {
            put_in_place(d, storage, staging, final_dir, backup);
        } else {
            final_dir = place_new_save(d, storage, staging, parent, stamped);
        }
    } catch (py::error_already_set&) {
        try {
            storage.attr("remove_dir")(staging);
        } catch (py::error_already_set&) {
            // The save's own error is the one the caller needs.
        }
        throw;
    }
    return final_dir;
}

py::object resolve_load_dir(const Imports& d, const Args& a) {
    py::object cls = a["cls"];
    py::object storage = a["storage_manager"];
    py::object name = save_name(cls, a["name"]);
    py::object dir_path = dir_text(d, a);
    // The path a save returned is a save itself: it holds the parameters file.
    if (truthy(storage.attr("exists")(storage.attr("joinpath")(dir_path, kParamsFile)))) {
        return dir_path;
    }
    // Stamped saves sort by their fixed-width UTC time, then by the counter a
    // second save in the same second carries; the name is taken literally,
    // whatever characters (periods too) it holds.
    py::object re = d["re"];
    py::object escaped = re.attr("escape")(name);
    py::object pattern = re.attr("compile")(escaped + py::str("_\\d{8}_\\d{4}"));
    py::object counted = re.attr("compile")(escaped + py::str("_\\d{8}_\\d{6}_([1-9]\\d*)"));
    py::list candidates;
    if (truthy(storage.attr("exists")(dir_path))) {
        for (py::handle child : storage.attr("iterdir")(dir_path, "include_dirs"_a = true)) {
            if (!truthy(storage.attr("is_dir")(child))) continue;
            py::object last = storage.attr("name")(child);
            if (!compare(last, name, Py_EQ) && pattern.attr("match")(last).is_none()) continue;
            // (name without its counter, counter, path)
            py::object match = counted.attr("fullmatch")(last);
            if (match.is_none()) {
                candidates.append(py::make_tuple(last, 0, child));
            } else {
                py::object digits = match.attr("group")(1);
                py::object stamp = last[py::slice(0, -(py::len(digits) + 1), 1)];
                candidates.append(py::make_tuple(stamp, py::int_(digits), child));
            }
        }
    }
    if (candidates.empty()) return storage.attr("joinpath")(dir_path, name);
    candidates.attr("sort")("reverse"_a = true);
    return py::reinterpret_borrow<py::tuple>(candidates[0])[2];
}

// The FileNotFoundError of a load that found no save: where it looked and for
// what, rather than the one parameters file it would have read.
[[noreturn]] void refuse_missing_save(const Imports& d, py::handle cls, const Args& a, py::handle storage,
                                      py::handle load_dir) {
    const py::object dir_path = dir_text(d, a);
    const std::string where = utf8(dir_path);
    if (!truthy(storage.attr("exists")(dir_path))) {
        raise(PyExc_FileNotFoundError,
              "No saved service found: " + where + " does not exist. Give `load` the path "
              "`save` returned, or the directory the service was saved in.");
    }
    const py::object name = save_name(cls, a["name"]);
    if (compare(py::str(load_dir), dir_path, Py_NE) &&
        truthy(storage.attr("is_dir")(load_dir))) {
        raise(PyExc_FileNotFoundError,
              "No saved service found: " + utf8(py::str(load_dir)) + " holds no " + kParamsFile +
                  " (a save that did not complete, or no save at all).");
    }
    raise(PyExc_FileNotFoundError,
          "No saved service found in " + where + ": it holds no " + kParamsFile +
              " and no save named " + nimbrel::repr(name) + " or " +
              nimbrel::repr(py::str(name) + py::str("_<UTC time>")) +
              ". Give `load` the path `save` returned, or the `name` the service was saved "
              "with (by default the class name in lower case).");
}

py::object load_params(const Imports& d, const Args& a) {
    py::object cls = a["cls"];
    py::object storage = d["StorageManager"]();
    // A save killed between moving the earlier save aside and moving the new
    // one in leaves the name free: the earlier save is put back first.
    if (truthy(storage.attr("is_dir")(dir_text(d, a)))) remove_stray_saves(d, storage, dir_text(d, a));
    py::object load_dir = cls.attr("_resolve_load_dir")(a["dir_path"], a["name"], storage);
    const py::object params_path = storage.attr("joinpath")(load_dir, kParamsFile);
    if (!truthy(storage.attr("exists")(params_path))) refuse_missing_save(d, cls, a, storage, load_dir);
    py::object raw = storage.attr("read_bytes")(params_path);
    py::object params = d["data_helpers"].attr("json_from_file")(
        raw.attr("read")(), params_path, "what"_a = "The saved service parameters file",
        "remedy"_a = "it cannot be loaded: load another save, or save the service again");
    // Another service's parameters and rows do not fit this class: refused
    // before anything is read or copied.  Saves made before the class was
    // recorded carry no name and load as they did.
    if (PyDict_Check(params.ptr())) {
        const py::object saved = params.attr("get")("service_class");
        const py::object own = service_class_name(cls);
        if (py::isinstance<py::str>(saved) && !compare(saved, own, Py_EQ)) {
            raise(PyExc_ValueError, "The save in " + utf8(py::str(load_dir)) + " was made by " +
                                        utf8(saved) + ": load it with " + utf8(saved) +
                                        ".load, not " + utf8(cls.attr("__name__")) + ".load");
        }
    }
    py::object schema = params["data_manager_schema"];
    py::object class_params = params["class_params"];
    py::object manager_name = params["data_manager_cls"];

    // A saved granularity names a function that is called on every sequence
    // value: it is resolved (or refused) before anything is read or written.
    py::object seq = schema["data_params"]["seq_column"];
    if (!seq.is_none()) {
        py::object granularity = seq.attr("get")("granularity");
        if (py::isinstance<py::dict>(granularity)) {
            py::object function = d["deserialize_function"](granularity);
            seq["granularity"] = function;
            schema["data_params_internal"]["seq_granularity_"] = function;
        }
    }
    // The working directory saved with the service names where that machine
    // worked; a path read from a save never decides where this process writes,
    // so the caller's directory (or the default) replaces it.
    py::object working_directory = d["decoded_path"](a["working_directory"]);
    if (!truthy(working_directory)) working_directory = d["get_working_directory"]();
    class_params["working_directory"] = working_directory;
    py::object manager = a["data_manager"];
    // The saved class is looked up by name among the known managers only: a
    // save names no code to import.
    py::object manager_cls = py::none();
    if (truthy(manager)) {
        manager_cls = py::type::of(manager);
    } else if (truthy(manager_name)) {
        manager_cls = d["resolve_manager_cls"](manager_name);
    }
    if (!truthy(manager_cls)) manager_cls = cls.attr("data_manager_cls");
    // A directory the manager cannot keep its file in is refused before the
    // cache directory is made in it.
    const py::object refuse = py::getattr(manager_cls, "_refuse_working_directory", py::none());
    if (truthy(working_directory) && !refuse.is_none()) refuse(working_directory, "working_directory");
    py::object cache_dir = truthy(working_directory)
                               ? cls.attr("_make_cache_dir")(working_directory)
                               : py::none();

    if (!truthy(manager)) {
        py::object record = manager_cls.attr("schema_cls")(**schema);
        manager = manager_cls.attr("load")(record, "working_directory"_a = cache_dir,
                                           "load_dir"_a = load_dir);
    }
    py::object tuning_cls = cls.attr("_data_tuning_params_cls");
    class_params["data_manager"] = manager;
    class_params["cache_dir"] = cache_dir;
    class_params["data_tuning_params"] = tuning_cls(**class_params["data_tuning_params"]);
    py::object sample_cls = tuning_cls.attr("_sample_params_cls");
    // Read as data: each entry must be the mapping a save writes before its
    // keywords reach the sample parameters.
    py::object saved_trees = params.attr("get")("tree_params");
    if (!PyList_Check(saved_trees.ptr())) {
        raise(PyExc_ValueError, "The saved service parameters cannot be read: tree_params must "
                                "be a list, found " + type_name(saved_trees));
    }
    py::list trees;
    for (py::handle entry : saved_trees) {
        py::object sample = PyDict_Check(entry.ptr()) ? entry.attr("get")("sample_params") : py::none();
        if (!PyDict_Check(sample.ptr())) {
            raise(PyExc_ValueError, "The saved service parameters cannot be read: every entry of "
                                    "tree_params must be a mapping with a \"sample_params\" mapping");
        }
        trees.append(sample_cls(**sample));
    }
    params["tree_params"] = trees;
    return py::make_tuple(params, load_dir);
}

py::object load(const Imports& d, const Args& a) {
    py::object cls = a["cls"];
    py::tuple loaded = cls.attr("_load_params")(a["dir_path"], a["name"],
                                                "data_manager"_a = a["data_manager"],
                                                "working_directory"_a = a["working_directory"]);
    py::object params = loaded[0];
    py::object load_dir = loaded[1];
    py::object local_dir = d["pathlib"].attr("Path")(load_dir);
    py::dict class_params = params.attr("pop")("class_params");
    py::object service = cls(**class_params);
    // Printed with the arguments its maker gave, not with the data manager,
    // cache directory and records the loader passed; a save that holds no such
    // text leaves out just the loader's own.
    const py::object shown = params.attr("get")("shown_arguments");
    bool all_text = PyList_Check(shown.ptr());
    if (all_text) {
        for (py::handle part : shown) all_text = all_text && py::isinstance<py::str>(part);
    }
    if (all_text) {
        service.attr("__dict__")["_shown_parts"] = shown;
    } else {
        py::dict given = service.attr("__dict__").attr("get")("_init_arguments", py::dict());
        for (const char* key : {"data_manager", "cache_dir"}) {
            if (given.contains(key)) given.attr("pop")(key);
        }
    }
    // Read through the storage manager (a cloud save too) and only when its
    // digest is the one the save recorded: unpickling runs code the file names.
    py::object model = d["EncodedDataMixin"].attr("_read_model_file")(
        service.attr("storage_manager"), load_dir, params);
    service.attr("model") = model;
    service.attr("service_params") = params;
    service.attr("_post_load")(local_dir);
    return service;
}

}  // namespace

void add_persistence(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    const py::object shared_storage = (*d)["StorageManager"]();
    b.classmethod(Signature("_load")
                      .arg("cls")
                      .arg("dir_path")
                      .arg("name", py::none(), "str")
                      .kwonly("data_manager", py::none(), "DataManagerT")
                      .kwonly("working_directory", py::none())
                      .returns("CoresetServiceBaseT"),
                  [d](const Args& a) { return load(*d, a); },
                  "A service of this class rebuilt from the save `dir_path` (a path `_save`\n"
                  "returned) or from the newest save named `name` in `dir_path`.  Loading\n"
                  "unpickles the saved model: load only saves you trust.")
        .method(Signature("_post_load").arg("self").arg("load_dir"),
                [](const Args&) -> py::object { return py::none(); },
                "Hook run once a loaded service has its model and service parameters.")
        .method(Signature("_save")
                    .arg("self")
                    .arg("dir_path", py::none())
                    .arg("name", py::none(), "str")
                    .arg("override", py::bool_(false))
                    .arg("service_params", py::none())
                    .arg("is_tree", py::bool_(false))
                    .returns("str"),
                [d](const Args& a) { return save(*d, a); },
                "Save the service into a new directory inside `dir_path` and return its path.\n\n"
                "With `override` the directory is named `name` alone and replaces an earlier\n"
                "save of that name once the new one is complete; otherwise the name carries\n"
                "the UTC time of the save.")
        .classmethod(Signature("_load_params")
                         .arg("cls")
                         .arg("dir_path")
                         .arg("name", py::none(), "str")
                         .kwonly("data_manager", py::none(), "DataManagerT")
                         .kwonly("working_directory", py::none()),
                     [d](const Args& a) { return load_params(*d, a); },
                     "(service parameters, load directory) of the save `_resolve_load_dir` finds,\n"
                     "with the data manager re-created in a new cache directory.")
        .classmethod(Signature("_resolve_load_dir")
                         .arg("cls")
                         .arg("dir_path")
                         .arg("name", py::none(), "str")
                         .arg("storage_manager", shared_storage),
                     [d](const Args& a) { return resolve_load_dir(*d, a); },
                     "The save to load: `dir_path` itself when it holds a save, else the newest\n"
                     "save named `name` in it: the greatest of the directories named `name`\n"
                     "or `name`_<UTC time>[_<counter>], else `dir_path`/`name`.");
}

}  // namespace nimbrel::service_foundation
