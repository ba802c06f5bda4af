// nimbrel.data.databricks.connection: the credentials record of a Databricks SQL
// warehouse and scoped connections to it.  The databricks-sql-connector is an
// optional dependency, loaded by a record when it first needs it.
#include "connection.hpp"

namespace nimbrel::connection {

namespace {

void start(py::module_& m) {
    ModuleStart start(m);
    start.from("typing", {"Optional"})
        .from("nimbrel.configuration", {"NimbrelConfiguration"})
        .from("nimbrel.utils", {"settings_hint"})
        .keep("dataclasses", import("dataclasses"))
        .keep("importlib", import("importlib"))
        .keep("partial", import_attr("functools", "partial"))
        .keep("logger", import_attr("logging", "getLogger")(m.attr("__name__")));
    const ImportsPtr d = start.imports();

    py::object scope = build_connection_scope(m);
    build_databricks_connection(m, d, scope);
    start.done();
}

}  // namespace

}  // namespace nimbrel::connection

PYBIND11_MODULE(connection, m) { nimbrel::connection::start(m); }
