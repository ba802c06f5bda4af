// A tiny module for the test suite only: it reaches the parts of the toolkit
// that production modules do not use yet (classes, super(), errors with a
// context, assertions, warnings).
#include "nimbrel/toolkit.hpp"

namespace nb = nimbrel;

namespace {

void build_functions(py::module_& m) {
    nb::def(m,
            nb::Signature("echo")
                .arg("a", "int")
                .arg("b", py::none(), "Optional[str]")
                .arg("c", py::float_(1.5), "float")
                .varargs("rest")
                .kwonly("flag", py::bool_(false), "bool")
                .kwonly("needed", nb::required, "dict")
                .varkw("extra")
                .returns("tuple"),
            [](const nb::Args& a) {
                return py::make_tuple(a["a"], a["b"], a["c"], a["rest"], a["flag"], a["needed"],
                                      a["extra"]);
            },
            "Return the bound arguments.");
    nb::def(m, nb::Signature("two").arg("x").arg("y"),
            [](const nb::Args& a) { return py::make_tuple(a["x"], a["y"]); });
    nb::def(m, nb::Signature("bad_result").arg("value").returns("dict"),
            [](const nb::Args& a) { return a["value"]; });
    nb::def(m, nb::Signature("fail_in_except"), [](const nb::Args&) -> py::object {
        try {
            nb::raise(PyExc_KeyError, "inner");
        } catch (py::error_already_set& e) {
            nb::raise_in_except(e, PyExc_ValueError, "outer");
        }
    });
    nb::def(m, nb::Signature("checked").arg("ok"), [](const nb::Args& a) {
        nb::check_assert(a.truthy("ok"), "not ok");
        return py::none();
    });
    nb::def(m, nb::Signature("warn_me").arg("message", "str"), [](const nb::Args& a) {
        nb::warn(a.get<std::string>("message"));
        return py::none();
    });
}

void build_classes(py::module_& m) {
    py::object abc = nb::import("abc");
    nb::ClassBuilder base(m, "ProbeBase", py::make_tuple(abc.attr("ABC")));
    base.doc("An abstract base built in C++.")
        .attr("LIMIT", py::int_(3))
        .annotation("LIMIT", "int")
        .method(nb::Signature("area").arg("self"),
                [](const nb::Args&) -> py::object { return py::none(); }, nullptr,
                {abc.attr("abstractmethod")})
        .method(nb::Signature("describe").arg("self").returns("str"), [](const nb::Args& a) {
            return py::str("base:" + nb::str(a["self"].attr("area")()));
        });
    base.build();

    nb::ClassBuilder sq(m, "ProbeSquare", py::make_tuple(m.attr("ProbeBase")));
    const nb::ClassRef ref = sq.ref();
    sq.method(nb::Signature("__init__").arg("self").arg("side", py::float_(1.0), "float"),
              [](const nb::Args& a) {
                  a["self"].attr("side") = a["side"];
                  return py::none();
              })
        .method(nb::Signature("area").arg("self"),
                [](const nb::Args& a) -> py::object {
                    py::object s = a["self"].attr("side");
                    return s * s;
                })
        .method(nb::Signature("describe").arg("self"),
                [ref](const nb::Args& a) -> py::object {
                    py::object parent = nb::super(ref, a["self"]).attr("describe")();
                    return py::str("square/") + parent;
                })
        .classmethod(nb::Signature("unit").arg("cls"),
                     [](const nb::Args& a) -> py::object { return a["cls"](py::float_(1.0)); })
        .staticmethod(nb::Signature("sides"), [](const nb::Args&) { return py::int_(4); })
        .property(
            "perimeter",
            [](const nb::Args& a) -> py::object {
                return py::float_(4.0) * a["self"].attr("side");
            },
            [](const nb::Args& a) -> py::object {
                a["self"].attr("side") = py::float_(a["value"].cast<double>() / 4.0);
                return py::none();
            },
            "Four sides.");
    sq.build();

    py::object base_est = nb::import_attr("sklearn.base", "BaseEstimator");
    nb::ClassBuilder est(m, "ProbeEstimator", py::make_tuple(base_est));
    est.method(nb::Signature("__init__")
                   .arg("self")
                   .kwonly("alpha", py::float_(1.0), "float")
                   .kwonly("name", py::str("x"), "str"),
               [](const nb::Args& a) {
                   a["self"].attr("alpha") = a["alpha"];
                   a["self"].attr("name") = a["name"];
                   return py::none();
               });
    est.build();
}

}  // namespace

PYBIND11_MODULE(_toolkit_probe, m) {
    nb::init_module(m);
    build_functions(m);
    build_classes(m);
}
