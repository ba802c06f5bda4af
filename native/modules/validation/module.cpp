// nimbrel.core.sklearn_extra.validation: one calling convention for
// scikit-learn's feature bookkeeping and check_array on both sides of release
// 1.6, which moved the bookkeeping from estimator methods to module functions
// and renamed check_array's finiteness switch.
//
// The bodies look `sklearn`, `check_array_sk` and `inspect` up in the module's
// namespace at every call, as a Python function reads its globals.
#include "nimbrel/toolkit.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace nimbrel::validation {

namespace {

// The release numbers of a version text, component by component: each part
// counts by its leading digits ("1.6.dev0" gives 1, 6, 0; "1.6rc1" gives 1, 6),
// so a pre-release of 1.6 already has its interface.
std::vector<long> release_numbers(const std::string& text) {
    std::vector<long> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) break;
        long value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        out.push_back(value);
        if (i >= text.size() || text[i] != '.') break;
        ++i;
    }
    return out;
}

bool at_least_1_6(py::handle sklearn) {
    const std::vector<long> release =
        release_numbers(py::str(sklearn.attr("__version__")).cast<std::string>());
    const std::vector<long> bound{1, 6};
    for (std::size_t i = 0; i < bound.size(); ++i) {
        const long part = i < release.size() ? release[i] : 0;
        if (part != bound[i]) return part > bound[i];
    }
    return true;
}

const char* const kCheckArrayParams[] = {
    "array", "accept_sparse", "accept_large_sparse", "dtype", "order", "copy",
    "force_writeable", "ensure_all_finite", "ensure_non_negative", "ensure_2d", "allow_nd",
    "ensure_min_samples", "ensure_min_features", "estimator", "input_name",
};

void def_functions(py::module_& m) {
    py::module_ mod = m;
    def(m, Signature("_check_n_features").arg("estimator").arg("X").arg("reset"),
        [mod](const Args& a) -> py::object {
            if (at_least_1_6(mod.attr("sklearn"))) {
                return mod.attr("_check_n_features_sk")("estimator"_a = a["estimator"],
                                                         "X"_a = a["X"], "reset"_a = a["reset"]);
            }
            return a["estimator"].attr("_check_n_features")("X"_a = a["X"],
                                                            "reset"_a = a["reset"]);
        });
    def(m, Signature("_check_feature_names").arg("estimator").arg("X").kwonly("reset", required),
        [mod](const Args& a) -> py::object {
            if (at_least_1_6(mod.attr("sklearn"))) {
                return mod.attr("_check_feature_names_sk")(
                    "estimator"_a = a["estimator"], "X"_a = a["X"], "reset"_a = a["reset"]);
            }
            return a["estimator"].attr("_check_feature_names")("X"_a = a["X"],
                                                               "reset"_a = a["reset"]);
        });
    def(m,
        Signature("check_array")
            .arg("array")
            .arg("accept_sparse", py::bool_(false))
            .kwonly("accept_large_sparse", py::bool_(true))
            .kwonly("dtype", py::str("numeric"))
            .kwonly("order", py::none())
            .kwonly("copy", py::bool_(false))
            .kwonly("force_writeable", py::bool_(false))
            .kwonly("ensure_all_finite", py::none())
            .kwonly("ensure_non_negative", py::bool_(false))
            .kwonly("ensure_2d", py::bool_(true))
            .kwonly("allow_nd", py::bool_(false))
            .kwonly("ensure_min_samples", py::int_(1))
            .kwonly("ensure_min_features", py::int_(1))
            .kwonly("estimator", py::none())
            .kwonly("input_name", py::str("")),
        [mod](const Args& a) -> py::object {
            py::dict table;
            for (const char* name : kCheckArrayParams) table[name] = a[name];
            // Left unset (None), finiteness is checked on every release: 1.6 and
            // 1.7 read None as True, later releases refuse None outright, and
            // before 1.6 the switch is called force_all_finite.
            py::object finite = a["ensure_all_finite"];
            if (finite.is_none()) finite = py::bool_(true);
            table["ensure_all_finite"] = finite;
            if (!at_least_1_6(mod.attr("sklearn"))) table["force_all_finite"] = finite;
            const py::object target = mod.attr("check_array_sk");
            const py::object known =
                mod.attr("inspect").attr("signature")(target).attr("parameters");
            py::dict kept;
            for (auto item : table) {
                if (known.contains(item.first)) kept[item.first] = item.second;
            }
            return target(**kept);
        });
}

void start(py::module_& m) {
    ModuleStart start(m);
    start.import("sklearn").from_as("sklearn.utils", "check_array", "check_array_sk")
        .import("inspect");
    if (at_least_1_6(m.attr("sklearn"))) {
        start.from_as("sklearn.utils.validation", "_check_n_features", "_check_n_features_sk")
            .from_as("sklearn.utils.validation", "_check_feature_names",
                     "_check_feature_names_sk");
    }
    def_functions(m);
    start.done();
}

}  // namespace

}  // namespace nimbrel::validation

PYBIND11_MODULE(validation, m) { nimbrel::validation::start(m); }
