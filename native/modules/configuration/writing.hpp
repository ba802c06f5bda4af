// What the configuration writers share beyond the module's declarations: the
// checked text of one parameter and the lock that serialises updates of one file.
#pragma once

#include "configuration.hpp"

namespace nimbrel::configuration {

// A section or parameter name must be text: anything else would be written in a
// form of its own choosing (str() of it), not as the caller's name.  `what` names
// it in the TypeError ("Section name", "Parameter name").
py::str name_or_type_error(py::handle value, const char* what);

// Section, name and value of one parameter as `set_parameter` writes them, every
// check done: the writer calls this before it touches the disk.
struct ParameterText {
    py::str section;
    py::str name;
    py::str value;
};
ParameterText parameter_text(py::handle section, py::handle name, py::handle value);

// An exclusive lock on "<target>.lock", held from construction to destruction.
// Every update of `target` (a resolved path) takes it around its read, change and
// replace, so updates of different parameters never undo one another.
class FileLock {
public:
    FileLock(const Imports& d, py::handle target);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    py::object close_;
    py::object fd_;
};

}  // namespace nimbrel::configuration
