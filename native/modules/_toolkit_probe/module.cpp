// A tiny module for the test suite only: it reaches the parts of the toolkit
// that production modules do not use yet (classes, super(), errors with a
// context, assertions, warnings).
#include "nimbrel/toolkit.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/parallel.hpp"

#include <pybind11/eval.h>

#include <new>
#include <stdexcept>

namespace nimbrel::probe {

namespace nb = nimbrel;

namespace {

// Registers the module-level probe functions, each aimed at one toolkit feature: argument binding
// by signature, unpack, a declared return type, a chained error, check_assert, chunked parallel
// work without the GIL, the executor's thread count and warnings.
void build_functions(py::module_& m) {
    // The signature uses every parameter kind: positional with and without a default, *rest,
    // keyword-only with a default and a required one, and **extra. The body returns all seven
    // bound values in declaration order, so a test can compare them with how Python itself binds
    // the same call.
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
    // Two plain positional parameters with no default and no annotation, returned as a pair.
    nb::def(m, nb::Signature("two").arg("x").arg("y"),
            [](const nb::Args& a) { return py::make_tuple(a["x"], a["y"]); });
    nb::def(m, nb::Signature("unpacked").arg("value").arg("n", "int"), [](const nb::Args& a) {
        py::list out;
        // nb::unpack is asked for exactly `n` items of `value`; the items are copied into a list
        // and then returned as a tuple.
        for (auto& item : nb::unpack(a["value"], a.get<std::size_t>("n"))) out.append(item);
        return py::tuple(out);
    });
    // Returns its argument unchanged under a declared "dict" return, so whatever value a test
    // passes meets the return annotation as it is.
    nb::def(m, nb::Signature("bad_result").arg("value").returns("dict"),
            [](const nb::Args& a) { return a["value"]; });
    nb::def(m, nb::Signature("fail_in_except"), [](const nb::Args&) -> py::object {
        // The KeyError "inner" is raised and caught as error_already_set, and the ValueError
        // "outer" is raised inside the handler with the caught error passed along. The outer error
        // is therefore raised while the inner one is being handled.
        try {
            nb::raise(PyExc_KeyError, "inner");
        } catch (py::error_already_set& e) {
            nb::raise_in_except(e, PyExc_ValueError, "outer");
        }
    });
    nb::def(m, nb::Signature("checked").arg("ok"), [](const nb::Args& a) {
        // Passes the truthiness of `ok` and the message "not ok" to check_assert; a true `ok`
        // returns None.
        nb::check_assert(a.truthy("ok"), "not ok");
        return py::none();
    });
    // for_chunks over n rows on the kernels' executor; the chunk `fail_at`
    // throws (kind "memory": std::bad_alloc, else std::runtime_error).  Returns
    // the chunk sums of the row numbers, or raises what the chunk threw.
    nb::def(m,
            nb::Signature("parallel_chunks")
                .arg("n", "int")
                .arg("fail_at", py::int_(-1), "int")
                .arg("kind", py::str("memory"), "str"),
            [](const nb::Args& a) -> py::object {
                const auto n = a.get<std::int64_t>("n");
                const auto fail_at = a.get<std::int64_t>("fail_at");
                const bool memory = a.get<std::string>("kind") == "memory";
                // One output slot per chunk, sized by the same chunk_count that for_chunks uses.
                // This lets each chunk write out[c] without sharing a slot.
                auto sums = nb::new_vector<double>(kernels::chunk_count(n));
                double* out = sums.mutable_data();
                {
                    // The GIL is released only inside this block, and the chunk body touches plain
                    // doubles only. The block closes before `sums` goes back to Python.
                    nb::WithoutGil nogil;
                    kernels::for_chunks(n, [&](std::int64_t c, std::int64_t b, std::int64_t e) {
                        if (c == fail_at) {
                            if (memory) throw std::bad_alloc();
                            throw std::runtime_error("chunk failed");
                        }
                        double s = 0;
                        // Sums the row numbers b..e-1. For example, b=0 and e=4 give 0+1+2+3 = 6.
                        for (std::int64_t i = b; i < e; ++i) s += static_cast<double>(i);
                        out[c] = s;
                    }, 1 << 20);
                }
                return sums;
            });
    nb::def(m, nb::Signature("executor_threads"), [](const nb::Args&) -> py::object {
        // Called before the thread count is read, so that executor() is read only after
        // ensure_executor has run.
        nb::ensure_executor();
        return py::int_(kernels::executor()->threads);
    });
    nb::def(m, nb::Signature("warn_me").arg("message", "str"), [](const nb::Args& a) {
        nb::warn(a.get<std::string>("message"));
        return py::none();
    });
}

void build_classes(py::module_& m, const nb::Imports& d) {
    // ProbeBase derives from ABC. `area` gets the abstractmethod decorator, and `describe` calls
    // self.area() and prefixes the result with "base:".
    nb::ClassBuilder base(m, "ProbeBase", py::make_tuple(d["ABC"]));
    base.doc("An abstract base built in C++.")
        .attr("LIMIT", py::int_(3))
        .annotation("LIMIT", "int")
        .method(nb::Signature("area").arg("self"),
                [](const nb::Args&) -> py::object { return py::none(); }, nullptr,
                {d["abstractmethod"]})
        .method(nb::Signature("describe").arg("self").returns("str"), [](const nb::Args& a) {
            return py::str("base:" + nb::str(a["self"].attr("area")()));
        });
    // Must be built before ProbeSquare, which looks ProbeBase up on the module as its base.
    base.build();

    // A class decorator applies to the class, the nearest one first.
    nb::ClassBuilder tagged(m, "ProbeTagged");
    // The second decorate call sets order to ['inner'], and the first then appends 'outer', giving
    // ['inner', 'outer']. In the other order the outer lambda would read a cls.order that does not
    // exist yet.
    tagged.decorate(py::eval("lambda cls: setattr(cls, 'order', cls.order + ['outer']) or cls"))
        .decorate(py::eval("lambda cls: setattr(cls, 'order', ['inner']) or cls"));
    tagged.build();

    nb::ClassBuilder sq(m, "ProbeSquare", py::make_tuple(m.attr("ProbeBase")));
    // The reference is taken before build() so the describe lambda can capture it for super().
    const nb::ClassRef ref = sq.ref();
    sq.method(nb::Signature("__init__").arg("self").arg("side", py::float_(1.0), "float"),
              [](const nb::Args& a) {
                  a["self"].attr("side") = a["side"];
                  return py::none();
              })
        .method(nb::Signature("area").arg("self"),
                [](const nb::Args& a) -> py::object {
                    py::object s = a["self"].attr("side");
                    // Python multiplication, so an int side gives an int area and a float side a
                    // float area.
                    return s * s;
                })
        .method(nb::Signature("describe").arg("self"),
                [ref](const nb::Args& a) -> py::object {
                    // The base's describe calls self.area(), which resolves to ProbeSquare.area.
                    // ProbeSquare(2.0).describe() therefore gives "square/base:4.0".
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
                // The setter casts the value to double, so perimeter = 10 stores side 2.5, and
                // side becomes a float even when it was an int.
                a["self"].attr("side") = py::float_(a["value"].cast<double>() / 4.0);
                return py::none();
            },
            "Four sides.");
    sq.build();

    nb::ClassBuilder est(m, "ProbeEstimator", py::make_tuple(d["BaseEstimator"]));
    est.method(nb::Signature("__init__")
                   .arg("self")
                   .kwonly("alpha", py::float_(1.0), "float")
                   .kwonly("name", py::str("x"), "str"),
               [](const nb::Args& a) {
                   // Each keyword is stored under its own parameter name, which is how
                   // scikit-learn's get_params reads an estimator's parameters back from its
                   // __init__ signature.
                   a["self"].attr("alpha") = a["alpha"];
                   a["self"].attr("name") = a["name"];
                   return py::none();
               });
    est.build();
}

void start(py::module_& m) {
    nb::ModuleStart start(m);
    // These are kept before any class is built, since build_classes reads ABC, abstractmethod and
    // BaseEstimator through the imports.
    start.keep("ABC", nb::import_attr("abc", "ABC"))
        .keep("abstractmethod", nb::import_attr("abc", "abstractmethod"))
        .keep("BaseEstimator", nb::import_attr("sklearn.base", "BaseEstimator"));
    build_functions(m);
    build_classes(m, *start.imports());
    // Called last, after every function and class is in the module.
    start.done();
}

}  // namespace

}  // namespace nimbrel::probe

PYBIND11_MODULE(_toolkit_probe, m) { nimbrel::probe::start(m); }
