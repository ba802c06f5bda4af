// Shared declarations of the configuration module.
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::configuration {

// Function bodies reach the names module.cpp's start() binds through Imports.
// get_library_code is looked up on "module" (this module) at every rebuild.

// Names derived from the product word.
struct FileNames {
    py::str config_file;  // ".nimbrel.config"
    py::str path_var;     // "NIMBREL_CONFIG_PATH"
    py::str prefix;       // "NIMBREL_"
};
FileNames file_names(const Imports& d);

// ".nimbrel.config" in the current working directory and in the home directory.
py::object cwd_config_file(const Imports& d, const FileNames& names);
py::object home_config_file(const Imports& d, const FileNames& names);

// A configuration record {"section", "name", "value"}.
py::dict make_record(py::handle section, py::handle name, py::handle value);
// The records of one INI file; none when nothing exists at `path` or it cannot be opened.
py::list parse_file(const Imports& d, py::handle path);
// Append the records of a two-level dictionary {section: {name: value}} to `out`.
void parse_dict(const Imports& d, py::handle config, py::list& out);

// --- Writing -----------------------------------------------------------------

// The text a section, name or value takes in a file, refusing line breaks: the
// reader would take what follows a line break as lines of their own.
py::str section_text(py::handle section);
py::str name_text(py::handle name);
// Values also get "%" doubled, so that the reader's interpolation gives back the
// value as written instead of refusing the file.
py::str value_text(py::handle value, py::handle section, py::handle name);

// Set one parameter in the INI text `lines` (lines keeping their ends): the
// section's own setting is replaced, else the parameter is added under the
// section's header, else the section is appended.  Returns the new lines.
py::list set_parameter(const Imports& d, py::list lines, py::handle section, py::handle name,
                       py::handle value);

// Configuration files hold credentials: a new one is readable by its owner only
// (they are written whole through the toolkit's replace_file).
inline constexpr int kConfigFileMode = 0600;

// --- The classes ---------------------------------------------------------------

py::object build_singleton(py::module_& m);
void add_sources(ClassBuilder& cls, const ImportsPtr& d);
void add_getters(ClassBuilder& cls, py::object singleton);
void add_writers(ClassBuilder& cls, const ImportsPtr& d);

// Module-level functions.
void def_library_code(py::module_& m);
void def_parsers(py::module_& m, const ImportsPtr& d);

// a == b, as Python compares them.
inline bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

}  // namespace nimbrel::configuration
