// nimbrel.configuration: the process-wide configuration object, gathered from
// keyword parameters, dictionaries, NIMBREL_* environment variables and
// ".nimbrel.config" INI files, with typed lookups and file writers.
//
// Nothing is read at import: the object exists from its first construction on.
#include "configuration.hpp"

namespace nimbrel::configuration {

namespace {

void start(py::module_& m) {
    namespace cfg = nimbrel::configuration;
    ModuleStart start(m);
    start.from("typing", {"Optional"})
        .keep("module", m)
        .keep("os", import("os"))
        .keep("os_path", import_attr("os", "path"))
        .keep("ConfigParser", import_attr("configparser", "ConfigParser"))
        .keep("Mapping", import_attr("collections.abc", "Mapping"))
        .keep("builtins", import("builtins"))
        .keep("itemgetter", import_attr("operator", "itemgetter"));
    const ImportsPtr d = start.imports();

    cfg::def_library_code(m);
    cfg::def_parsers(m, d);

    py::object singleton = cfg::build_singleton(m);
    py::dict kwds;
    kwds["metaclass"] = singleton;
    nimbrel::ClassBuilder cls(m, "NimbrelConfiguration", py::tuple(), kwds);
    cls.doc("The configuration of the process: one object, rebuilt from every source at "
            "each construction.\n\n"
            "Sources, highest priority first: keyword parameters and ``config_dict`` "
            "dictionaries of all construction calls so far, ``NIMBREL_*`` environment "
            "variables, the file named by ``config_file_path`` or ``NIMBREL_CONFIG_PATH``, "
            "\".nimbrel.config\" in the working directory, then in the home directory.");
    cfg::add_sources(cls, d);
    cfg::add_getters(cls, singleton);
    cfg::add_writers(cls, d);
    cls.build();
    start.done();
}

}  // namespace

}  // namespace nimbrel::configuration

PYBIND11_MODULE(configuration, m) { nimbrel::configuration::start(m); }
