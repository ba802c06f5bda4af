// The text the writers put into configuration files, and the in-place edit of
// one parameter.  Everything written must read back as it was meant: the reader
// interpolates "%" and takes a line break as the start of a new line.
//
// The edit follows the lines the way the INI reader does (same header and entry
// patterns, same continuation rule), so it finds a parameter in the right section
// only and treats names as the reader does, letter case folded.
#include "writing.hpp"

namespace nimbrel::configuration {

namespace {

bool has_line_break(const py::str& text) {
    return truthy(text.attr("__contains__")("\n")) || truthy(text.attr("__contains__")("\r"));
}

// The reader's full-line comment prefixes (its default dialect).
const py::tuple& comment_prefixes() {
    static Once<py::tuple> prefixes;
    return prefixes.get([] { return py::make_tuple("#", ";"); });
}

py::str parameter_line(const py::str& name, const py::str& value) {
    return py::str("    ") + name + py::str("=") + value + py::str("\n");
}

}  // namespace

py::str name_or_type_error(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr())) {
        raise(PyExc_TypeError,
              format("{} must be a str, not {} ({!r})", what, type_name(value), value));
    }
    return py::reinterpret_borrow<py::str>(value);
}

py::str section_text(py::handle section) {
    const py::str text = name_or_type_error(section, "Section name");
    if (has_line_break(text)) {
        raise(PyExc_ValueError,
              format("Section name {!r} contains a line break, which a configuration file "
                     "cannot hold",
                     text));
    }
    return text;
}

py::str name_text(py::handle name) {
    const py::str text = name_or_type_error(name, "Parameter name");
    if (has_line_break(text)) {
        raise(PyExc_ValueError,
              format("Parameter name {!r} contains a line break, which a configuration file "
                     "cannot hold",
                     text));
    }
    return text;
}

py::str value_text(py::handle value, py::handle section, py::handle name) {
    py::str text(value);
    if (has_line_break(text)) {
        // The value itself may be a secret: the message names only where it belongs.
        raise(PyExc_ValueError,
              format("The value of parameter {!r} in section {!r} contains a line break, "
                     "which a configuration file cannot hold",
                     name, section));
    }
    return text.attr("replace")("%", "%%");
}

ParameterText parameter_text(py::handle section, py::handle name, py::handle value) {
    ParameterText p{section_text(section), name_text(name), py::str()};
    p.value = value_text(value, p.section, p.name);
    // "[]" and "=value" are lines the reader refuses, and one refused line makes the
    // whole file unreadable.
    if (py::len(p.section) == 0) raise(PyExc_ValueError, "Section name must not be empty");
    if (py::len(p.name) == 0) raise(PyExc_ValueError, "Parameter name must not be empty");
    return p;
}

py::list set_parameter(const Imports& d, py::list lines, py::handle section, py::handle name,
                       py::handle value) {
    const ParameterText p = parameter_text(section, name, value);
    const py::str& section_s = p.section;
    const py::str& name_s = p.name;
    const py::str& value_s = p.value;

    py::object parser = d["ConfigParser"]();
    py::object header_re = parser.attr("SECTCRE");
    py::object entry_re = parser.attr("OPTCRE");
    py::object optionxform = parser.attr("optionxform");
    py::object key = optionxform(name_s);

    const py::ssize_t n = static_cast<py::ssize_t>(py::len(lines));
    py::ssize_t header = -1;   // the section's header line
    py::ssize_t setting = -1;  // the line that sets the name within the section
    py::ssize_t setting_end = -1;
    py::ssize_t value_start = 0;  // where the setting's value begins in its line
    py::ssize_t entry = -1;       // the line of the entry being read
    py::ssize_t indent_level = PY_SSIZE_T_MAX;
    py::object current = py::none();  // section of the line being read

    for (py::ssize_t i = 0; i < n; ++i) {
        py::str line(lines[static_cast<std::size_t>(i)]);
        py::str stripped(line.attr("strip")());
        if (py::len(stripped) == 0 || truthy(stripped.attr("startswith")(comment_prefixes()))) {
            continue;  // blank lines and comments end nothing
        }
        const py::ssize_t indent = static_cast<py::ssize_t>(py::len(line)) -
                                   static_cast<py::ssize_t>(py::len(line.attr("lstrip")()));
        if (entry >= 0 && indent > indent_level) {
            // A deeper line continues the entry's value: it goes with its setting.
            if (entry == setting) setting_end = i + 1;
            continue;
        }
        indent_level = indent;
        entry = -1;
        py::object m = header_re.attr("match")(stripped);
        if (!m.is_none()) {
            current = m.attr("group")("header");
            if (header < 0 && equal(current, section_s)) header = i;
            continue;
        }
        m = entry_re.attr("match")(stripped);
        if (current.is_none() || m.is_none() || !truthy(m.attr("group")("option"))) continue;
        entry = i;
        if (setting < 0 && equal(current, section_s) &&
            equal(optionxform(m.attr("group")("option").attr("rstrip")()), key)) {
            setting = i;
            setting_end = i + 1;
            value_start = indent + m.attr("start")("value").cast<py::ssize_t>();
        }
    }

    py::list out;
    auto copy = [&](py::ssize_t from, py::ssize_t to) {
        for (py::ssize_t i = from; i < to; ++i) out.append(lines[static_cast<std::size_t>(i)]);
    };
    if (setting >= 0) {
        // The setting keeps its indentation, name and delimiter; its old value,
        // continuation lines included, gives way to the new one.
        copy(0, setting);
        py::str line(lines[static_cast<std::size_t>(setting)]);
        py::object kept = line[py::slice(0, value_start, 1)];
        out.append(kept + value_s + py::str("\n"));
        copy(setting_end, n);
    } else if (header >= 0) {
        copy(0, header + 1);
        out.append(py::str("\n"));
        out.append(parameter_line(name_s, value_s));
        copy(header + 1, n);
    } else {
        copy(0, n);
        out.append(py::str("\n"));
        out.append(py::str("[") + section_s + py::str("]\n"));
        out.append(parameter_line(name_s, value_s));
    }
    return out;
}

}  // namespace nimbrel::configuration
