// Writing configuration files: the whole merged configuration to a file of the
// caller's choice, and one parameter into the file that takes precedence.
// Nothing here changes the configuration held in memory.
#include "writing.hpp"

namespace nimbrel::configuration {

namespace {

// The lines of the merged configuration: records ordered by section, then name
// (stable, so the first of a section and name is the source of highest
// priority), each section and name written once.
py::str merged_text(const Imports& d, py::handle config_as_list) {
    py::list entries;
    for (py::handle record : config_as_list) {
        const py::str section = name_or_type_error(
            py::reinterpret_borrow<py::object>(record).attr("get")("section", "default"),
            "Section name");
        const py::str name = name_or_type_error(record["name"], "Parameter name");
        // The reader refuses "[]" and "=value" lines, and one refused line would make
        // the whole file unreadable; such records (only odd variable names give
        // them) are not written.
        if (py::len(section) == 0 || py::len(name) == 0) continue;
        entries.append(py::make_tuple(section, name, record["value"]));
    }
    py::object sorted = d["builtins"].attr("sorted")(entries, "key"_a = d["itemgetter"](0, 1));

    py::list lines;
    py::object last_section = py::str("");
    py::object last_key = py::none();
    for (py::handle entry : sorted) {
        py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
        py::object section = e[0];
        py::object name = e[1];
        py::tuple key = py::make_tuple(section, name);
        if (!last_key.is_none() && key.equal(last_key)) continue;
        last_key = key;
        if (!section.equal(last_section)) {
            lines.append(py::str("[") + section_text(section) + py::str("]\n"));
            last_section = section;
        }
        lines.append(py::str("  ") + name_text(name) + py::str("=") +
                     value_text(e[2], section, name) + py::str("\n"));
    }
    return py::str("").attr("join")(lines);
}

py::list read_lines(const Imports& d, py::handle path) {
    if (!truthy(d["os_path"].attr("isfile")(path))) return py::list();
    py::object file = d["builtins"].attr("open")(path);
    try {
        py::list lines = file.attr("readlines")();
        file.attr("close")();
        return lines;
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
}

}  // namespace

void add_writers(ClassBuilder& cls, const ImportsPtr& d) {
    cls.method(Signature("save_to_file").arg("self").arg("path").returns("None"),
               [d](const Args& a) -> py::object {
                   // What is no path is refused before anything is written.
                   import_attr("nimbrel.data.utils", "path_arg")("`path`", a["path"],
                                                                 "encodable"_a = false);
                   replace_file(a["path"], merged_text(*d, a["self"].attr("config_as_list")),
                                kConfigFileMode);
                   return py::none();
               },
               "Write the merged configuration, every source with duplicates removed, to "
               "``path``.");
    cls.method(Signature("update_create_config_file")
                   .arg("self")
                   .arg("section_name")
                   .arg("param_name")
                   .arg("param_value")
                   .returns("None"),
               [](const Args& a) -> py::object {
                   py::object self = a["self"];
                   self.attr("_update_create_config_file_by_name")(
                       self.attr("top_priority_file_path")(), a["section_name"], a["param_name"],
                       a["param_value"]);
                   return py::none();
               },
               "When a configuration file exists, update the parameter in its section, else "
               "add the parameter under its section; when no file exists, create the "
               "configuration file in the home directory with that parameter.");
    cls.staticmethod(Signature("_update_create_config_file_by_name")
                         .arg("file_path")
                         .arg("section_name")
                         .arg("param_name")
                         .arg("param_value")
                         .returns("None"),
                     [d](const Args& a) -> py::object {
                         // What cannot be written is refused before the disk is touched.
                         parameter_text(a["section_name"], a["param_name"], a["param_value"]);
                         // The lock guards the file itself, whichever link leads to it;
                         // owner-only, as the configuration file it guards.
                         const FileLock lock((*d)["os_path"].attr("realpath")(a["file_path"]),
                                             kConfigFileMode);
                         py::list lines = set_parameter(*d, read_lines(*d, a["file_path"]),
                                                        a["section_name"], a["param_name"],
                                                        a["param_value"]);
                         replace_file(a["file_path"], py::str("").attr("join")(lines),
                                      kConfigFileMode);
                         return py::none();
                     },
                     "Set one parameter in the file ``file_path``, creating the file when it "
                     "does not exist.  Updates of one file by several processes or threads "
                     "take turns through the lock file \"<file>.lock\" beside it, so none "
                     "is lost.");
    cls.staticmethod(Signature("top_priority_file_path").returns("str"),
                     [d](const Args&) -> py::object {
                         const FileNames names = file_names(*d);
                         py::object configured =
                             (*d)["os"].attr("environ").attr("get")(names.path_var, "");
                         py::object candidates[] = {
                             configured,
                             truthy(configured)
                                 ? (*d)["os_path"].attr("join")(configured, names.config_file)
                                 : py::object(py::str("")),
                             cwd_config_file(*d, names),
                         };
                         for (const auto& c : candidates) {
                             if (truthy(c) && truthy((*d)["os_path"].attr("isfile")(c))) return c;
                         }
                         return home_config_file(*d, names);
                     },
                     "The configuration file that takes precedence: the one named by "
                     "NIMBREL_CONFIG_PATH (a file, or a directory holding it), else the "
                     "working directory's, else the home directory's (existing or not).");
}

}  // namespace nimbrel::configuration
