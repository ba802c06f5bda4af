// Singleton: the metaclass whose classes have one object each.  The first
// construction creates it; every later one hands its arguments to that object's
// add_params and returns the same object.
#include "configuration.hpp"

namespace nimbrel::configuration {

py::object build_singleton(py::module_& m) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    ClassBuilder b(m, "Singleton", py::make_tuple(type));
    const ClassRef ref = b.ref();
    b.doc("Metaclass: one object per class, kept in ``_instances``; later constructions "
          "update it through ``add_params``.")
        // One registry for every class built on Singleton; a derived class is a key of
        // its own.
        .attr("_instances", py::dict())
        .method(Signature("__call__").arg("cls").varargs("args").varkw("kwargs"),
                [ref](const Args& a) -> py::object {
                    py::dict instances = ref.get().attr("_instances");
                    py::object cls = a["cls"];
                    py::tuple args = a["args"];
                    py::dict kwargs = a["kwargs"];
                    if (!instances.contains(cls)) {
                        // Registered only once the constructor has succeeded.
                        py::object obj = super(ref, cls).attr("__call__")(*args, **kwargs);
                        instances[cls] = obj;
                        return obj;
                    }
                    py::object obj = instances[cls];
                    if (py::hasattr(obj, "add_params")) obj.attr("add_params")(*args, **kwargs);
                    return obj;
                });
    return b.build();
}

}  // namespace nimbrel::configuration
