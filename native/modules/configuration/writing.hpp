// What the configuration writers share beyond the module's declarations: the
// checked text of one parameter.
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

}  // namespace nimbrel::configuration
