// Where configuration comes from on disk: the product word and the names derived
// from it, the home and working-directory files, and the INI and dictionary
// readers that turn a source into configuration records.
#include "configuration.hpp"

namespace nimbrel::configuration {

namespace {

const char* const kLibraryCode = "nimbrel";

}  // namespace

FileNames file_names(const Imports& d) {
    // Looked up on the module at every rebuild, so the names follow the function.
    const py::str word(d["module"].attr("get_library_code")());
    FileNames names;
    names.config_file = py::str(".") + word + py::str(".config");
    names.path_var = (word + py::str("_CONFIG_PATH")).attr("upper")();
    names.prefix = (word + py::str("_")).attr("upper")();
    return names;
}

py::object cwd_config_file(const Imports& d, const FileNames& names) {
    return d["os_path"].attr("join")(d["os"].attr("getcwd")(), names.config_file);
}

py::object home_config_file(const Imports& d, const FileNames& names) {
    return d["os_path"].attr("join")(d["os_path"].attr("expanduser")("~"), names.config_file);
}

py::dict make_record(py::handle section, py::handle name, py::handle value) {
    py::dict record;
    record["section"] = section;
    record["name"] = name;
    record["value"] = value;
    return record;
}

py::list parse_file(const Imports& d, py::handle path) {
    py::list records;
    if (!truthy(d["os_path"].attr("exists")(path))) return records;
    // The reader skips a path it cannot open (a directory, no permission); what it
    // refuses, cannot decode or cannot interpolate propagates unchanged.
    py::object parser = d["ConfigParser"]();
    parser.attr("read")(path);
    for (py::handle section : parser.attr("sections")()) {
        // items() lists the DEFAULT names first, then the section's own, with
        // references resolved.
        for (py::handle item : parser.attr("items")(section)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            records.append(make_record(section, pair[0], pair[1]));
        }
    }
    return records;
}

void parse_dict(const Imports& d, py::handle config, py::list& out) {
    for (py::handle item : py::reinterpret_borrow<py::object>(config).attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object section = pair[0];
        py::object params = pair[1];
        // A section must itself be a mapping of names to values; the text is the
        // one the interpreter gives for `{**params}`.
        if (!py::isinstance(params, d["Mapping"])) {
            raise(PyExc_TypeError, "'" + type_name(params) + "' object is not a mapping");
        }
        for (py::handle entry : params.attr("items")()) {
            py::tuple nv = py::reinterpret_borrow<py::tuple>(entry);
            out.append(make_record(section, nv[0], nv[1]));
        }
    }
}

void def_library_code(py::module_& m) {
    def(m, Signature("get_library_code").returns("str"),
        [](const Args&) -> py::object { return py::str(kLibraryCode); },
        "The product word from which the configuration file and variable names derive.");
}

void def_parsers(py::module_& m, const ImportsPtr& d) {
    def(m, Signature("_parse_file").arg("path").returns("List[dict]"),
        [d](const Args& a) -> py::object { return parse_file(*d, a["path"]); },
        "The configuration records of one INI file; none when the file does not exist.");
    def(m, Signature("_parse_dict").arg("config", "dict").returns("List[dict]"),
        [d](const Args& a) -> py::object {
            py::list records;
            parse_dict(*d, a["config"], records);
            return records;
        },
        "The configuration records of a dictionary {section: {name: value}}.");
}

}  // namespace nimbrel::configuration
