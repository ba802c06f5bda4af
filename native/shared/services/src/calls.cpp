// Calls with keywords assembled at run time, and the training hooks' signature.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::service_common {

py::object call(py::handle callee, py::tuple args, py::dict kwargs) {
    PyObject* result = PyObject_Call(callee.ptr(), args.ptr(), kwargs.ptr());
    // PyObject_Call returns a new reference, or null with the Python error already set; the throw
    // carries that error into C++, and reinterpret_steal adopts the reference without adding
    // another.
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

Signature fit_internal_signature(bool with_n_clusters) {
    Signature sig("_fit_internal");
    sig.arg("self")
        .arg("X")
        .arg("y")
        .arg("weights")
        .arg("model", py::none())
        .arg("params", py::none())
        .arg("preprocessing_info", py::none(), "dict")
        .arg("sparse_threshold", py::none(), "float");
    if (with_n_clusters) {
        // The k-means hook puts n_clusters before model_fit_params and leaves that parameter
        // without the "dict" annotation.
        sig.arg("n_clusters", py::none()).arg("model_fit_params", py::none());
    } else {
        sig.arg("model_fit_params", py::none(), "dict");
    }
    // Any keyword that none of the named parameters takes is gathered into model_params.
    return sig.varkw("model_params");
}

}  // namespace nimbrel::service_common
