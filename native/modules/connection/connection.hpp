// Shared declarations of the Databricks connection module.
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::connection {

// Function bodies reach the names module.cpp's start() binds through Imports.
// The connector itself is not among them: a record loads it on first use.

// The record's fields, in declaration order; each defaults to the key of the same
// name in the configuration section "databricks".
inline constexpr const char* kFields[] = {"catalog", "schema", "http_path", "api_key",
                                          "workspace_url"};
// Shown masked in the record's text form.
inline constexpr const char* kSecretField = "api_key";

// The class of the scoped connection that get_connection hands out.
py::object build_connection_scope(py::module_& m);
// DatabricksConnection, a dataclass whose defaults come from the configuration.
py::object build_databricks_connection(py::module_& m, const ImportsPtr& d, py::object scope);

// Log `prefix` + the error's text at `level` ("error", "warning") on the record's logger.
void log_error(py::handle record, const char* level, const char* prefix,
               const py::error_already_set& e);

}  // namespace nimbrel::connection
