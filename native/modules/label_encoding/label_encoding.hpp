// Shared by the sources of nimbrel.core.sklearn_extra.label_encoding.
#pragma once

#include "nimbrel/toolkit.hpp"

#include <pybind11/numpy.h>

namespace nimbrel::label_encoding {

// WeightedArrayEncoder: its constructor, fitting and counting rules
// (fitting.cpp) and its output side (output.cpp).
void build_encoder(py::module_& m, const ImportsPtr& d);
void add_output_methods(ClassBuilder& b, const ImportsPtr& d);

}  // namespace nimbrel::label_encoding
