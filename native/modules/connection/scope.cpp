// The scoped connection that DatabricksConnection.get_connection hands out: the
// connection opens when the with block starts and closes when it ends.  Only the
// connector's own errors are logged.
#include "connection.hpp"

namespace nimbrel::connection {

void log_error(py::handle record, const char* level, const char* prefix,
               const py::error_already_set& e) {
    record.attr("_logger").attr(level)(std::string(prefix) + "%s", py::str(e.value()));
}

namespace {

bool is_connector_error(py::handle record, const py::error_already_set& e) {
    return e.matches(record.attr("_dbsql_error"));
}

py::object enter(py::handle self) {
    py::object record = self.attr("_record");
    py::object path = self.attr("_http_path");
    if (path.is_none()) path = record.attr("http_path");
    py::object sql = record.attr("dbsql");
    py::object connection;
    try {
        connection = sql.attr("connect")(
            "server_hostname"_a = record.attr("workspace_url"), "http_path"_a = path,
            "access_token"_a = record.attr("api_key"), "catalog"_a = record.attr("catalog"),
            "schema"_a = record.attr("schema"));
    } catch (py::error_already_set& e) {
        if (is_connector_error(record, e)) {
            log_error(record, "error", "Error connecting to Databricks: ", e);
        }
        throw;
    }
    self.attr("_connection") = connection;
    return connection;
}

py::object exit(py::handle self, py::handle exc_type) {
    py::object connection = self.attr("_connection");
    if (connection.is_none()) return py::bool_(false);
    self.attr("_connection") = py::none();
    py::object record = self.attr("_record");
    try {
        connection.attr("close")();
    } catch (py::error_already_set& e) {
        if (is_connector_error(record, e)) {
            log_error(record, "warning", "Error closing Databricks connection: ", e);
        } else if (!exc_type.is_none() && e.matches(PyExc_Exception)) {
            // The block's own error is what the caller needs to see; a failed close
            // on top of it is only logged.
            log_error(record, "warning", "Error closing Databricks connection: ", e);
        } else {
            throw;
        }
    }
    // An error of the block goes on to the caller unchanged.
    return py::bool_(false);
}

}  // namespace

py::object build_connection_scope(py::module_& m) {
    ClassBuilder b(m, "_ConnectionScope");
    b.doc("An open Databricks connection for the duration of a with block.")
        .method(Signature("__init__").arg("self").arg("record").arg("http_path", py::none()),
                [](const Args& a) -> py::object {
                    py::object self = a["self"];
                    self.attr("_record") = a["record"];
                    self.attr("_http_path") = a["http_path"];
                    self.attr("_connection") = py::none();
                    return py::none();
                })
        .method(Signature("__enter__").arg("self"),
                [](const Args& a) { return enter(a["self"]); })
        .method(Signature("__exit__").arg("self").arg("exc_type").arg("exc_value").arg("traceback"),
                [](const Args& a) { return exit(a["self"], a["exc_type"]); });
    return b.build();
}

}  // namespace nimbrel::connection
