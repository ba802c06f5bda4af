// nimbrel.data.databricks.connection: the credentials record of a Databricks SQL
// warehouse and scoped connections to it.  The databricks-sql-connector is an
// optional dependency, loaded by a record when it first needs it.
#include "connection.hpp"

namespace {

void build_module(py::module_& m) {
    namespace conn = nimbrel::connection;
    nimbrel::init_module(m);
    m.attr("Optional") = nimbrel::import_attr("typing", "Optional");

    auto deps = std::make_shared<conn::Deps>();
    deps->NimbrelConfiguration =
        nimbrel::import_attr("nimbrel.configuration", "NimbrelConfiguration");
    m.attr("NimbrelConfiguration") = deps->NimbrelConfiguration;
    deps->dataclasses = py::module_::import("dataclasses");
    deps->importlib = py::module_::import("importlib");
    deps->logger = nimbrel::import_attr("logging", "getLogger")(m.attr("__name__"));
    const conn::DepsPtr d = deps;

    py::object scope = conn::build_connection_scope(m);
    conn::build_databricks_connection(m, d, scope);
}

}  // namespace

PYBIND11_MODULE(connection, m) {
    // dataclasses resolves text annotations through the class's module in
    // sys.modules; a module is there while its body runs, as a Python one would be.
    py::object modules = py::module_::import("sys").attr("modules");
    py::object name = m.attr("__name__");
    modules[name] = m;
    try {
        build_module(m);
    } catch (...) {
        modules.attr("pop")(name, py::none());
        throw;
    }
}
