// Shared by the intake sources: the checks of the input and the build pipeline.
#pragma once

#include "service_foundation.hpp"

namespace nimbrel::service_foundation {

// The module constant `name` (one of the three message texts).
py::object message(const Imports& d, const char* name);
[[noreturn]] void raise_message(const Imports& d, py::handle type, const char* name);
// array.shape[0]
py::object rows(py::handle array);
// Refuse `other` (y, sample_weight) when its rows do not pair up with X's:
// the fixed message `name` of the module, then the two counts.
void check_same_rows(const Imports& d, py::handle X, py::handle other, const char* name,
                     const char* other_name);
// frame[label] = values, replacing the column or adding it at the end.
// Called from C++, pandas' own `frame[label] = ...` takes the caller for a
// chained assignment (it counts references) and warns.
void set_column(py::handle frame, py::handle label, py::handle values);

// Input normalisation and checks; the chunking mode of a build call.
void add_intake_checks(ClassBuilder& b, const Context& c);
// Frame typing and the conversion of a build call's arrays.
void add_intake_typing(ClassBuilder& b, const Context& c);

}  // namespace nimbrel::service_foundation
