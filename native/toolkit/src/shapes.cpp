// Shape helpers shared by the modules that take a data matrix, and unpacking
// of a result into a fixed number of names.
#include "nimbrel/toolkit.hpp"

#include <algorithm>

namespace nimbrel {

namespace {

[[noreturn]] void raise_need_more(std::size_t got) {
    raise(PyExc_ValueError, "need more than " + std::to_string(got) + " value" +
                                (got == 1 ? "" : "s") + " to unpack");
}

}  // namespace

// Returns the first two entries of X.shape, raising the texts a two-name unpack of the shape would
// give: a shape of length 3 gives "too many values to unpack (expected 2)", and a shape of length
// 1 gives "need more than 1 value to unpack".
std::pair<py::ssize_t, py::ssize_t> unpack_shape2(py::handle X, const char* name) {
    if (!py::hasattr(X, "shape")) {
        raise(PyExc_TypeError, format("{} must be a two-dimensional array (numpy array, data frame "
                                      "or sparse matrix), found {}",
                                      name, type_name(X)));
    }
    py::tuple shape = py::tuple(X.attr("shape"));
    const auto nd = static_cast<py::ssize_t>(shape.size());
    if (nd > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (nd < 2) raise_need_more(static_cast<std::size_t>(nd));
    return {shape[0].cast<py::ssize_t>(), shape[1].cast<py::ssize_t>()};
}

// Reads the items of value for n names and raises the interpreter's unpacking errors; too_few
// chooses which of the two wordings a short input gets.
std::vector<py::object> unpack(py::handle value, std::size_t n, TooFewText too_few) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        // The non-iterable text is used only when the type offers no way to iterate at all; a
        // TypeError raised from inside __iter__ is passed on as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
        }
        throw py::error_already_set();
    }
    auto items_of = py::reinterpret_steal<py::iterator>(it);
    std::vector<py::object> items;
    // A count is the caller's: room grows with the items read, not with it.
    items.reserve(std::min<std::size_t>(n, 16));
    for (auto item : items_of) {
        // Raises at the first item past n instead of draining the iterator, so an endless iterator
        // still ends with an error.
        if (items.size() == n) {
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < n) {
        if (too_few == TooFewText::NeedMore) raise_need_more(items.size());
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                    ", got " + std::to_string(items.size()) + ")");
    }
    return items;
}

}  // namespace nimbrel
