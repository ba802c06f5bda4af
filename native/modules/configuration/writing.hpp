// What the configuration writers share beyond the module's declarations: the
// checked text of one parameter, the lock that serialises updates of one file,
// and the owner a rewritten file keeps.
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

// Give `file` (a path or an open descriptor) the owner and group of the file whose
// os.stat result is `model`, as far as the process may: only a privileged process
// may give a file away, and any process only its own groups.  What it may not do
// is left as it was; no write fails for it.
void take_owner(const Imports& d, py::handle file, py::handle model);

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
