// Random state and the wrappers that pick a numpy/pandas call by installed version.
#include "array_ops.hpp"

namespace nimbrel::array_ops {

namespace {

// Passed as the message of the error check_random_state raises for a value of another type.
const char* const kRandomStateMessage = "Random state must be np.random.Generator or int ";

}  // namespace

// Leaves the seeding rules to check_random_state; the kwargs select how None and seeds are
// treated, as the docstring states.
void def_check_random_state(py::module_& m, const ImportsPtr&) {
    def(m,
        Signature("check_random_state")
            .arg("random_state", py::none(), "Union[int, Generator]")
            .returns("Generator"),
        [](const Args& a) -> py::object {
            // bool counts as an int seed; numpy integer scalars do not.
            return check_random_state(a["random_state"],
                                      py::kwargs(py::dict("none"_a = "new", "seeds"_a = "int",
                                                          "message"_a = kRandomStateMessage)));
        },
        "Check the random state's type and return a numpy Generator.\n\n"
        "An int seeds a new generator, None gives a new generator on fresh entropy, a\n"
        "Generator is returned as it is; anything else raises ValueError.");
}

// Returns pandas' (codes, uniques) pair, sorted because sort is passed positionally as True.
// Pandas 2 drops the na_sentinel keyword, so the installed version picks which keyword carries
// None.
py::object pd_factorize(const Imports& d, py::handle a) {
    // Missing values keep a code of their own (sorted last) under both keywords.
    if (!version_below(d, d["pd"], "2")) {
        return d["pd"].attr("factorize")(a, true, "use_na_sentinel"_a = py::none());
    }
    return d["pd"].attr("factorize")(a, true, "na_sentinel"_a = py::none());
}

void def_pd_factorize(py::module_& m, const ImportsPtr& d) {
    def(m, Signature("pd_factorize").arg("a"),
        [d](const Args& a) { return pd_factorize(*d, a["a"]); },
        "Factorise with pandas, sorted, missing values kept as a value.");
}

// Before numpy 1.24 hstack has no dtype keyword, so the stacked result is cast afterwards with
// astype instead.
void def_np_hstack(py::module_& m, const ImportsPtr& d) {
    def(m, Signature("np_hstack").arg("tup").kwonly("dtype", py::none()),
        [d](const Args& a) -> py::object {
            py::object hstack = (*d)["np"].attr("hstack");
            if (version_below(*d, (*d)["np"], "1.24.0")) {
                return hstack(a["tup"]).attr("astype")(a["dtype"]);
            }
            return hstack(a["tup"], "dtype"_a = a["dtype"]);
        },
        "Stack arrays horizontally with a result dtype on every numpy version.");
}

void def_np_concatenate(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("np_concatenate")
            .arg("arrays")
            .arg("axis", py::none())
            .arg("out", py::none())
            .kwonly("dtype", py::none())
            .kwonly("casting", py::str("same_kind")),
        [d](const Args& a) -> py::object {
            py::object concatenate = (*d)["np"].attr("concatenate");
            // Before numpy 1.20 concatenate takes neither dtype nor casting: dtype is applied
            // afterwards by astype, and casting is dropped, with a warning only when it differs
            // from the default.
            if (version_below(*d, (*d)["np"], "1.20.0")) {
                py::object casting = a["casting"];
                if (!compare(casting, py::str("same_kind"), Py_EQ)) {
                    warn("`casting` parameter is not the default: " + str(casting) + ". Ignoring it.");
                }
                return concatenate(a["arrays"], "axis"_a = a["axis"], "out"_a = a["out"])
                    .attr("astype")(a["dtype"]);
            }
            return concatenate(a["arrays"], "axis"_a = a["axis"], "out"_a = a["out"],
                               "dtype"_a = a["dtype"], "casting"_a = a["casting"]);
        },
        "Join arrays with a result dtype and casting rule on every numpy version.");
}

}  // namespace nimbrel::array_ops
