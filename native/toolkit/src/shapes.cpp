// Shape helpers shared by the modules that take a data matrix.
#include "nimbrel/toolkit.hpp"

namespace nimbrel {

std::pair<py::ssize_t, py::ssize_t> unpack_shape2(py::handle X, const char* name) {
    if (!py::hasattr(X, "shape")) {
        raise(PyExc_TypeError, format("{} must be a two-dimensional array (numpy array, data frame "
                                      "or sparse matrix), found {}",
                                      name, type_name(X)));
    }
    py::tuple shape = py::tuple(X.attr("shape"));
    const auto nd = static_cast<py::ssize_t>(shape.size());
    if (nd > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (nd < 2) {
        raise(PyExc_ValueError, "need more than " + std::to_string(nd) + " value" +
                                    (nd == 1 ? "" : "s") + " to unpack");
    }
    return {shape[0].cast<py::ssize_t>(), shape[1].cast<py::ssize_t>()};
}

}  // namespace nimbrel
