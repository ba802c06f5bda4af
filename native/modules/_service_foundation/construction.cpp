// Construction of a service: working directory, private cache directory, data
// manager, parameters; the read-only properties, the default data-manager
// class, the abstract hooks and the prediction pass-throughs; the cache
// directory's naming and its removal when the service goes.
#include "service_foundation.hpp"

namespace nimbrel::service_foundation {

namespace {

const char* const kCacheRoot = ".nimbrel_cache";

// Cache directories made by _make_cache_dir that no service has taken yet. A
// service removes at clean-up only the directory it made or took from here:
// a directory a caller or the configuration named may hold anything, and its
// name alone does not say that the service may delete it.
const py::object& unclaimed_cache_dirs(const Imports& d) { return d["unclaimed_cache_dirs"]; }

py::object get_save_name(py::handle cls) {
    return cls.attr("__name__").attr("lower")();
}

py::object make_cache_dir(const Imports& d, py::handle cls, py::handle root, bool create) {
    // Absolute: the service and its manager keep working in the same place
    // after the process changes directory.
    py::object base = d["pathlib"].attr("Path")(truthy(root) ? py::reinterpret_borrow<py::object>(root)
                                                            : d["get_working_directory"]())
                          .attr("absolute")();
    const std::string suffix = utf8(py::str(d["uuid"].attr("uuid4")())).substr(0, 8);
    py::object name = cls.attr("_get_save_name")() + py::str("_" + suffix);
    py::object cache_root = d["pathlib"].attr("Path")(base, kCacheRoot);
    py::object path = cache_root.attr("joinpath")(name);
    if (create) {
        // A root made here is removed again at exit once it is empty; one
        // that was there before is the user's.
        const bool made_root = !truthy(cache_root.attr("exists")());
        // Cache directories of services whose process was killed (and so
        // could not remove them) go when a service starts in the same place.
        if (!made_root) d["remove_orphans"](cache_root);
        d["remove_strays"](base, "kinds"_a = py::make_tuple("tmp"));
        path.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        d["mark_owner"](path);
        if (made_root) d["created_cache_roots"][py::str(cache_root)] = d["os"].attr("getpid")();
    }
    unclaimed_cache_dirs(d).attr("add")(py::str(path));
    return path;
}

// Takes `path` as this service's own cache directory when _make_cache_dir made
// it and no other service has taken it (loading makes one and hands it in).
bool claim_cache_dir(const Imports& d, py::handle path) {
    const py::object& unclaimed = unclaimed_cache_dirs(d);
    py::str key(path);
    if (!truthy(unclaimed.attr("__contains__")(key))) return false;
    unclaimed.attr("discard")(key);
    return true;
}

// (address of the service, process id): who may remove a cache directory.
py::object owner_key(const Imports& d, py::handle self) {
    return py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(self.ptr())),
                          d["os"].attr("getpid")());
}

// The manager class a name stands for ("sqlite" or "hdf5", exactly), or None:
// the data package's mapping, for a name given to a service and one the
// configuration holds alike.
py::object manager_cls_named(const Imports& d, py::handle value) {
    return d["manager_cls_named"](value);
}

// The class of the data manager that a service's `data_manager` argument
// stands for: a manager's own class, a manager class, the class a name stands
// for; None for anything else.
py::object manager_class(const Imports& d, py::handle given) {
    const py::object& base = d["DataManagerBase"];
    if (py::isinstance(given, base)) return py::type::of(given);
    if (py::isinstance<py::str>(given)) return manager_cls_named(d, given);
    if (PyType_Check(given.ptr()) && PyObject_IsSubclass(given.ptr(), base.ptr()) == 1) {
        return py::reinterpret_borrow<py::object>(given);
    }
    return py::none();
}

// The data manager a service works with, from what its `data_manager`
// argument holds: a manager (moved into the cache directory), a manager class
// or the name of one (a new manager in the cache directory).
py::object make_manager(const Imports& d, py::handle given, py::handle cache_dir) {
    if (py::isinstance(given, d["DataManagerBase"])) {
        py::object manager = py::reinterpret_borrow<py::object>(given);
        manager.attr("set_working_directory")(cache_dir);
        return manager;
    }
    const py::object manager_cls = manager_class(d, given);
    if (manager_cls.is_none()) {
        raise(PyExc_TypeError,
              "data_manager must be a data manager (a DataManagerBase instance), a data-manager "
              "class or one of the names 'hdf5' and 'sqlite', found " +
                  (py::isinstance<py::str>(given) ? nimbrel::repr(given) : type_name(given)));
    }
    return manager_cls("working_directory"_a = cache_dir);
}

py::object construct(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object cls = py::type::of(self);

    // 1. Working directory; an empty text counts as absent.
    // Every path the service keeps is absolute, so that a relative one given
    // here still names the same place after the process changes directory.
    // Bytes are a path as Python's file calls take them; what is no path is
    // refused before anything is made.
    const auto given_path = [&](const char* what, const char* name) -> py::object {
        return a[name].is_none() ? py::object(py::none())
                                 : d["path_arg"](what, a[name], "encodable"_a = false);
    };
    const py::object given_working_directory = given_path("`working_directory`", "working_directory");
    const py::object given_cache_dir = given_path("`cache_dir`", "cache_dir");
    py::object working_directory = d["pathlib"].attr("Path")(
        truthy(given_working_directory) ? given_working_directory : d["get_working_directory"]())
                                        .attr("absolute")();
    // 2. The configuration is read on every construction, a given cache_dir or not.
    py::object configured = d["NimbrelConfiguration"]().attr("get_param_str")("cache_dir");
    // A directory the manager cannot keep its file in (a name no file can
    // have, or one its library cannot open) is refused before the cache
    // directory is made in it.
    const py::object manager_cls = a["data_manager"].is_none()
                                       ? self.attr("_get_default_manager")()
                                       : manager_class(d, a["data_manager"]);
    const py::object refuse = py::getattr(manager_cls, "_refuse_working_directory", py::none());
    if (!refuse.is_none()) {
        if (a.truthy("cache_dir")) {
            refuse(given_cache_dir, "cache_dir");
        } else if (truthy(configured)) {
            refuse(configured, "The configured cache_dir");
        } else {
            refuse(working_directory, "working_directory");
        }
    }
    // 3. Cache directory. Ownership is recorded with the path, before anything
    // else can fail, so that a construction that fails later still cleans up.
    py::object cache_dir;
    bool owned = false;
    if (a.truthy("cache_dir")) {
        cache_dir = d["pathlib"].attr("Path")(given_cache_dir).attr("absolute")();
        owned = claim_cache_dir(d, cache_dir);
    } else if (truthy(configured)) {
        cache_dir = d["pathlib"].attr("Path")(configured).attr("absolute")();
    } else {
        cache_dir = make_cache_dir(d, cls, working_directory,
                                   truthy(cls.attr("create_cache_dir")));
        owned = claim_cache_dir(d, cache_dir);
    }
    // The owner is this object itself, not a flag it carries: a copy of the
    // service (pickle, deepcopy) shares the directory but does not own it, so
    // dropping the copy leaves the original's data in place.
    // (Identity rather than a weak reference: the collector clears weak
    // references before it runs the finaliser of an object in a cycle.)
    // The process id is part of the owner: a forked child holds the same
    // object at the same address, and its clean-up must not remove the
    // parent's directory.
    if (owned) {
        d["cache_dir_owners"][py::str(cache_dir)] = owner_key(d, self);
        d["cache_dir_services"][py::str(cache_dir)] = self;
    }
    self.attr("_cache_dir") = cache_dir;

    // 4. Data manager.
    py::object manager;
    if (!a["data_manager"].is_none()) {
        manager = make_manager(d, a["data_manager"], cache_dir);
    } else {
        manager = self.attr("_get_default_manager")()("working_directory"_a = cache_dir);
    }
    // 5. Data parameters; a false value keeps the manager's own.
    if (a.truthy("data_params")) {
        py::object dp = a["data_params"];
        if (py::isinstance<py::dict>(dp)) {
            dp = d["DataParams"](**py::dict(dp));
        } else if (!py::isinstance(dp, d["DataParams"])) {
            // Anything else would only fail later, far from the call, when the
            // manager reads a field of it.
            raise(PyExc_TypeError, "data_params must be a DataParams or a dict, found " +
                                       type_name(dp));
        }
        manager.attr("data_params") = dp;
    }
    // 6, 7.
    self.attr("data_manager") = manager;
    manager.attr("schema").attr("save_orig") = manager.attr("data_params").attr("save_orig");

    // 8. Coreset parameters.
    py::object coreset_params = a["coreset_params"];
    py::object params_cls = self.attr("coreset_params_cls");
    if (py::isinstance<py::dict>(coreset_params)) {
        coreset_params = params_cls(**py::dict(coreset_params));
    } else if (!coreset_params.is_none() && !py::isinstance(coreset_params, d["CoresetParams"])) {
        // As for the data parameters: anything else would fail far from the call.
        raise(PyExc_TypeError, "coreset_params must be a CoresetParams or a dict, found " +
                                   type_name(coreset_params));
    }
    // 9.
    py::dict params;
    params["data_tuning_params"] = a["data_tuning_params"];
    params["coreset_params"] = coreset_params;
    params["working_directory"] = py::str(working_directory);
    self.attr("params") = params;
    // 10-14.
    self.attr("coreset_params") = truthy(coreset_params) ? coreset_params : params_cls();
    self.attr("service_params") = py::none();
    self.attr("model") = py::none();
    self.attr("chunk_by") = a["chunk_by"];
    self.attr("storage_manager") = d["StorageManager"]();
    return py::none();
}

py::object get_default_manager(const Imports& d, py::handle cls) {
    py::object value =
        d["NimbrelConfiguration"]().attr("get_param_str")("default_data_manager");
    // Exact comparisons: a value in other letters or with blanks is not a choice.
    py::object named = manager_cls_named(d, value);
    return named.is_none() ? cls.attr("data_manager_cls") : named;
}

// Runs `body`, swallowing whatever it raises (interrupts too): clean-up runs
// at finalisation, where an error has nowhere to go.
template <class F>
void swallowing(F&& body) {
    try {
        body();
    } catch (py::error_already_set&) {
    } catch (...) {
    }
}

py::object cleanup(const Imports& d, py::handle self, bool remove_cache) {
    swallowing([&] {
        py::object manager = self.attr("data_manager");
        if (truthy(manager)) manager.attr("close")();
    });
    if (!remove_cache) return py::none();
    py::object cache_dir = self.attr("_cache_dir");
    if (!truthy(cache_dir)) return py::none();
    py::object owners = d["cache_dir_owners"];
    py::str key(cache_dir);
    py::object owner = owners.attr("get")(key);
    if (owner.is_none() || !compare(owner, owner_key(d, self), Py_EQ)) return py::none();
    owners.attr("pop")(key);
    d["cache_dir_services"].attr("pop")(key, py::none());
    // The directory must still carry the name this class gives its cache
    // directories; re.escape keeps a class name from acting as a pattern.
    py::object re = d["re"];
    py::object save_name = py::type::of(self).attr("_get_save_name")();
    py::object pattern = re.attr("escape")(save_name) + py::str("_.{8}$");
    py::object last = d["pathlib"].attr("Path")(cache_dir).attr("name");
    if (re.attr("match")(pattern, last).is_none()) return py::none();
    try {
        py::object path = d["pathlib"].attr("Path")(cache_dir);
        if (truthy(path.attr("exists")())) d["shutil"].attr("rmtree")(path);
    } catch (py::error_already_set& e) {
        const std::string text = str(e.value());
        d["user_warning"]("Failed to remove cache " + str(cache_dir) + " (" + text + ")");
    }
    return py::none();
}

// At interpreter exit: the cache directories of the services still alive (a
// script rarely deletes its services, and finalisers need not run at exit),
// then the empty ".nimbrel_cache" roots this process made.
void cleanup_at_exit(const Imports& d) {
    py::object pid = d["os"].attr("getpid")();
    py::list services = d["cache_dir_services"].attr("values")();
    for (py::handle service : services) {
        swallowing([&] { cleanup(d, service, true); });
    }
    py::list roots = d["created_cache_roots"].attr("items")();
    for (py::handle item : roots) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        if (!compare(entry[1], pid, Py_EQ)) continue;
        // rmdir removes only an empty directory: whatever else is in there stays.
        swallowing([&] { d["os"].attr("rmdir")(entry[0]); });
    }
}

}  // namespace

void add_construction(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    (*d)["atexit"].attr("register")(py::cpp_function([d]() { cleanup_at_exit(*d); }));
    py::object abstract = (*d)["abc"].attr("abstractmethod");

    b.property("is_supervised",
               [](const Args& a) -> py::object { return a["self"].attr("_is_supervised"); })
        .property("is_classification",
                  [](const Args& a) -> py::object { return a["self"].attr("_is_classification"); })
        .property("coreset_cls",
                  [](const Args& a) -> py::object { return a["self"].attr("_coreset_cls"); })
        .property("coreset_params_cls", [](const Args& a) -> py::object {
            return a["self"].attr("_coreset_params_cls");
        });

    b.method(Signature("__init__")
                 .arg("self")
                 .kwonly("data_manager", py::none(), "DataManagerT")
                 .kwonly("data_params", py::none(), "Union[DataParams, dict]")
                 .kwonly("data_tuning_params", required, "Union[DataTuningParams, dict]")
                 .kwonly("coreset_params", py::none(), "Union[CoresetParams, dict]")
                 .kwonly("working_directory", py::none(), "Union[str, os.PathLike]")
                 .kwonly("cache_dir", py::none(), "Union[str, os.PathLike]")
                 .kwonly("chunk_by", py::none(), "Union[Callable, str, list]"),
             [d](const Args& a) { return construct(*d, a); },
             "Set up a service.\n\n"
             "Parameters (keyword-only):\n"
             "    data_manager: a data manager to use instead of a new one, a data-manager\n"
             "        class or the name \"hdf5\" or \"sqlite\" of one.\n"
             "    data_params: description of the user's data (Preprocessing information).\n"
             "    data_tuning_params: data-tuning parameters, stored unchanged (required).\n"
             "    coreset_params: coreset algorithm parameters.\n"
             "    working_directory: local directory where intermediate data is stored.\n"
             "    cache_dir: cache directory to use; meant for re-creating a saved service.\n"
             "    chunk_by: key by which the data is split into chunks; when given, a\n"
             "        chunk size is ignored.");

    b.property("working_directory",
               [](const Args& a) -> py::object {
                   return a["self"].attr("params")["working_directory"];
               })
        .property("sample_all", [](const Args& a) -> py::object {
            return a["self"].attr("params").attr("get")("sample_all");
        });

    b.method(Signature("__del__").arg("self"),
             [d](const Args& a) -> py::object {
                 swallowing([&] { cleanup(*d, a["self"], true); });
                 return py::none();
             })
        .classmethod(Signature("_get_default_manager").arg("cls"),
                     [d](const Args& a) { return get_default_manager(*d, a["cls"]); },
                     "The data-manager class a new service uses when none is given: the one "
                     "the configuration's \"default_data_manager\" names (\"sqlite\" or "
                     "\"hdf5\"), else the class's data_manager_cls.");

    b.method(Signature("_get_coreset_internal").arg("self").varkw("params"),
             [](const Args&) -> py::object { return py::none(); },
             "The coreset rows for a purpose: a mapping with \"X\", \"w\" and, when "
             "present, \"y\".",
             {abstract})
        .method(Signature("_predict").arg("self").arg("X"),
                [](const Args& a) -> py::object {
                    return a["self"].attr("model").attr("predict")(a["X"]);
                })
        .method(Signature("_predict_proba").arg("self").arg("X"),
                [](const Args& a) -> py::object {
                    return a["self"].attr("model").attr("predict_proba")(a["X"]);
                })
        .method(Signature("_build_internal").arg("self").arg("datasets").varkw("build_params"),
                [](const Args&) -> py::object { return py::none(); },
                "Build from the lazy stream of checked datasets (consumed once).",
                {abstract});

    b.classmethod(Signature("_get_save_name").arg("cls"),
                  [](const Args& a) { return get_save_name(a["cls"]); },
                  "The class's name in lower case: the default save name and the stem of "
                  "its cache directories.")
        .classmethod(Signature("_make_cache_dir").arg("cls").arg("root").arg("create", py::bool_(true)),
                     [d](const Args& a) {
                         return make_cache_dir(*d, a["cls"], a["root"], a.truthy("create"));
                     },
                     "A new cache directory <root>/.nimbrel_cache/<save name>_<8 hex digits>, "
                     "created with its parents when `create` is true.")
        .method(Signature("_cleanup").arg("self").arg("remove_cache", py::bool_(true)),
                [d](const Args& a) {
                    return cleanup(*d, a["self"], a.truthy("remove_cache"));
                },
                "Close the data manager and, when `remove_cache` is true, remove the cache "
                "directory this service made (a directory it was given is kept).");
}

}  // namespace nimbrel::service_foundation
