// What the compiled coreset classes share: the constructor steps of a class
// whose algorithm is one of a listed set, and the choice among the
// leverage-style functions of coreset_svd.  Include after toolkit.hpp.
#pragma once

#include "nimbrel/toolkit.hpp"

#include <utility>

namespace nimbrel {

// "Sensitivity must be in [...]": an algorithm name outside `possible`.
[[noreturn]] inline void refuse_sensitivity(py::handle possible) {
    raise(PyExc_ValueError, "Sensitivity must be in " + nimbrel::repr(possible));
}

// The same for an algorithm outside the class's own list.
[[noreturn]] inline void refuse_algorithm(py::handle self) {
    refuse_sensitivity(self.attr("_possible_sensitivities"));
}

// The base constructor with the coreset's `random_state`, then the algorithm
// (one of `_possible_sensitivities`) and the further keywords of the
// sensitivity function stored as `_algorithm` and `sensitivity_kwargs`.
inline void init_with_algorithm(const ClassRef& cls, py::handle self, py::handle random_state,
                                py::handle algorithm, py::handle sensitivity_kwargs) {
    super(cls, self).attr("__init__")("random_state"_a = random_state);
    if (!self.attr("_possible_sensitivities").contains(algorithm)) refuse_algorithm(self);
    self.attr("_algorithm") = algorithm;
    self.attr("sensitivity_kwargs") = sensitivity_kwargs;
}

// What sets one coreset class's `sensitivity` signature apart from the
// others, set by name: `SensitivityOptions().with_estimate()`.
struct SensitivityOptions {
    bool y_required = false;             // `y` has no default: rows need labels
    bool estimate = false;               // takes `estimate: bool = False` (last)
    const char* returns = "np.ndarray";  // the return annotation; null for none

    SensitivityOptions& requiring_y() {
        y_required = true;
        return *this;
    }
    SensitivityOptions& with_estimate() {
        estimate = true;
        return *this;
    }
    SensitivityOptions& unannotated() {
        returns = nullptr;
        return *this;
    }
};

// `sensitivity(self, X, y=None, w=None[, estimate=False]) -> np.ndarray`, the
// signature every coreset class's `sensitivity` has, shaped by `options`.
inline Signature sensitivity_signature(const SensitivityOptions& options = {}) {
    Signature sig("sensitivity");
    sig.arg("self").arg("X");
    if (options.y_required) {
        sig.arg("y");
    } else {
        sig.arg("y", py::none());
    }
    sig.arg("w", py::none());
    if (options.estimate) sig.arg("estimate", py::bool_(false), "bool");
    if (options.returns != nullptr) sig.returns(options.returns);
    return sig;
}

// `compute_sensitivities(self, X, y=None, w=None[, estimate=False])`.
inline Signature compute_sensitivities_signature(bool estimate = false) {
    Signature sig("compute_sensitivities");
    sig.arg("self").arg("X").arg("y", py::none()).arg("w", py::none());
    if (estimate) sig.arg("estimate", py::bool_(false), "bool");
    return sig;
}

// `to_dict(self, with_important=True, to_list=True, sensi_only=False,
// use_keep_selected_only=True)`, the state's shape for every coreset class.
inline Signature to_dict_signature() {
    return Signature("to_dict")
        .arg("self")
        .arg("with_important", py::bool_(true), "bool")
        .arg("to_list", py::bool_(true), "bool")
        .arg("sensi_only", py::bool_(false), "bool")
        .arg("use_keep_selected_only", py::bool_(true), "bool");
}

// `__init__(self, *, algorithm=<default_algorithm>, random_state=None,
// **sensitivity_kwargs)`: the constructor of a class with nothing of its own
// to keep beyond init_with_algorithm's steps.
inline ClassBuilder& algorithm_constructor(ClassBuilder& b, const char* default_algorithm) {
    const ClassRef cls = b.ref();
    return b.method(Signature("__init__")
                        .arg("self")
                        .kwonly("algorithm", py::str(default_algorithm), "str")
                        .kwonly("random_state", py::none(), "Union[int, Generator]")
                        .varkw("sensitivity_kwargs"),
                    [cls](const Args& a) -> py::object {
                        init_with_algorithm(cls, a["self"], a["random_state"], a["algorithm"],
                                            a["sensitivity_kwargs"]);
                        return py::none();
                    });
}

// With estimation asked for, the algorithm must be one the class can keep an
// estimation state for (`_possible_estimators`).
inline void check_estimation_algorithm(py::handle self, bool enable_estimation,
                                       py::handle algorithm) {
    py::object estimators = self.attr("_possible_estimators");
    if (enable_estimation && !estimators.contains(algorithm)) {
        raise(PyExc_ValueError,
              "For estimation, " + one_of_message("`algorithm`", estimators, algorithm, true));
    }
}

// `compute_sensitivities(self, X, y=None, w=None, estimate=False)` of a class
// that can estimate: the base's `_compute_sensitivities` with `estimate`.
inline ClassBuilder& estimating_compute_sensitivities(ClassBuilder& b) {
    return b.method(compute_sensitivities_signature(true),
                    [](const Args& a) -> py::object {
                        return a["self"].attr("_compute_sensitivities")(
                            a["X"], a["y"], a["w"], "estimate"_a = a["estimate"]);
                    },
                    "Compute (or with `estimate`, estimate) and keep the sensitivities of `X`; "
                    "return the coreset.");
}

// The coreset_svd function named by `choice` ("svd", "super", "group" or
// "woodruff", compared in this order by Python equality), or nullptr.
inline const char* svd_sensitivity_name(py::handle choice) {
    for (const auto& [name, function] : {std::pair{"svd", "sensitivity_svd"},
                                         std::pair{"super", "sensitivity_svd_super"},
                                         std::pair{"group", "sensitivity_svd_groups"},
                                         std::pair{"woodruff", "sensitivity_woodruff"}}) {
        if (compare(choice, py::str(name), Py_EQ)) return function;
    }
    return nullptr;
}

}  // namespace nimbrel
