// DatabricksConnection: a dataclass of five optional texts.  A field its creator
// leaves out (or gives as None) comes from the configuration section
// "databricks"; a record without a workspace address or an access key is refused.
#include "connection.hpp"

namespace nimbrel::connection {

namespace {

const char* const kMissingCredentials =
    "Databricks connection requires workspace_url and api_key to be configured. Please run "
    "'nimbrel-init' to set up your configuration file properly. For more information, use "
    "'nimbrel-init --help'.";

const char* const kConnectorMissing =
    "databricks-sql-connector package is required. Install it with: pip install "
    "databricks-sql-connector";

// Every field, in declaration order (a derived record's own fields included), that
// is still None is filled from its default; then the credentials must be there.
py::object post_init(const Imports& d, py::handle self) {
    self.attr("_dbsql") = py::none();
    self.attr("_logger") = d["logger"];
    py::object missing = d["dataclasses"].attr("MISSING");
    for (py::handle f : d["dataclasses"].attr("fields")(self)) {
        py::object name = f.attr("name");
        if (!py::getattr(self, name).is_none()) continue;
        py::object factory = f.attr("default_factory");
        py::object default_value = f.attr("default");
        if (!factory.is(missing)) {
            py::setattr(self, name, factory());
        } else if (!default_value.is(missing)) {
            py::setattr(self, name, default_value);
        } else {
            raise(PyExc_ValueError,
                  "No default value or default factory for field " + str(name));
        }
    }
    py::list missing_keys;
    for (const char* key : {"workspace_url", "api_key"}) {
        if (py::getattr(self, key).is_none()) missing_keys.append(py::str(key));
    }
    if (py::len(missing_keys) > 0) {
        // Then where the keys are read from: the command named above is not
        // installed with nimbrel.
        py::object where = d["settings_hint"]("databricks", missing_keys);
        raise(PyExc_ValueError, std::string(kMissingCredentials) +
                                    (truthy(where) ? " " + utf8(where) : std::string()));
    }
    return py::none();
}

// The fields with their values; the access key (any field kept out of the generated
// text form) shows as '***' so that logs and tracebacks never carry it.
py::object text_form(const Imports& d, py::handle self) {
    py::list parts;
    for (py::handle f : d["dataclasses"].attr("fields")(self)) {
        py::object name = f.attr("name");
        py::object value = py::getattr(self, name);
        const bool shown = truthy(f.attr("repr")) || value.is_none();
        parts.append(py::str(name) + py::str("=") + (shown ? py::repr(value) : py::str("'***'")));
    }
    py::object qualname = py::type::of(self).attr("__qualname__");
    return py::str(qualname) + py::str("(") + py::str(", ").attr("join")(parts) + py::str(")");
}

// The connector's SQL module, loaded once per record; a failed load leaves the
// record unloaded, so the next use tries again.
py::object load_connector(const Imports& d, py::handle self) {
    py::object loaded = self.attr("_dbsql");
    if (!loaded.is_none()) return loaded;
    py::object sql;
    py::object exc;
    try {
        sql = d["importlib"].attr("import_module")("databricks.sql");
        exc = d["importlib"].attr("import_module")("databricks.sql.exc");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_in_except(e, PyExc_ImportError, kConnectorMissing);
    }
    py::object error = exc.attr("Error");
    self.attr("_dbsql") = sql;
    self.attr("_dbsql_error") = error;
    return sql;
}

}  // namespace

py::object build_databricks_connection(py::module_& m, const ImportsPtr& d, py::object scope) {
    py::object supplier = def(
        m, Signature("_from_configuration").arg("name", "str").returns("Optional[str]"),
        [d](const Args& a) -> py::object {
            // A new construction re-reads every configuration source.
            return (*d)["NimbrelConfiguration"]().attr("get_param_str")(a["name"],
                                                                   "section"_a = "databricks");
        },
        "The text of ``name`` in the configuration section \"databricks\", or None.");
    py::object field = (*d)["dataclasses"].attr("field");
    const py::object& partial = (*d)["partial"];

    ClassBuilder b(m, "DatabricksConnection");
    b.decorate((*d)["dataclasses"].attr("dataclass"));
    b.doc("Credentials of a Databricks SQL warehouse and the source of connections to it.\n\n"
          "Fields left out or given as None are read from the configuration section "
          "\"databricks\". The databricks-sql-connector is loaded on first use.");
    for (const char* name : kFields) {
        const bool secret = std::string(name) == kSecretField;
        b.annotation(name, "Optional[str]")
            .attr(name, field("default_factory"_a = partial(supplier, name), "repr"_a = !secret));
    }
    b.method(Signature("__post_init__").arg("self").returns("None"),
             [d](const Args& a) { return post_init(*d, a["self"]); },
             "Fill the fields still None from the configuration; refuse a record without "
             "workspace_url or api_key.")
        .method(Signature("__repr__").arg("self").returns("str"),
                [d](const Args& a) { return text_form(*d, a["self"]); })
        .property(
            "dbsql", [d](const Args& a) { return load_connector(*d, a["self"]); }, {},
            "The connector's SQL module (databricks.sql), loaded on first use.")
        .method(Signature("get_connection").arg("self").arg("http_path", py::none(), "Optional[str]"),
                [scope](const Args& a) { return scope(a["self"], a["http_path"]); },
                "A context manager yielding an open connection (to ``http_path``, else the "
                "record's) for the duration of the block, closed when the block ends.");
    return b.build();
}

}  // namespace nimbrel::connection
