// What the compiled coreset classes share: the constructor steps of a class
// whose algorithm is one of a listed set, and the choice among the
// leverage-style functions of coreset_svd.  Include after toolkit.hpp.
#pragma once

#include "nimbrel/toolkit.hpp"

#include <utility>

namespace nimbrel {

// "Sensitivity must be in [...]": an algorithm name outside the class's list.
[[noreturn]] inline void refuse_algorithm(py::handle self) {
    raise(PyExc_ValueError, "Sensitivity must be in " + repr(self.attr("_possible_sensitivities")));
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
