// CoresetLG: the coreset class for classification data of any number of
// classes, with the QDA and lightweight sensitivities in the call form it uses
// for every sensitivity function.
//
// Estimating calls (`estimate=True`) may run on one object from several
// threads at once.  They read the object, and the only writes they make are the
// keyword adjustments every call makes; each is one dictionary operation (the
// interpreter lock makes it atomic) and is made only when the entry does not
// already hold its value, so estimating calls after a computing call change
// nothing at all.  The estimation state is read once per call, so a call sees
// one state from start to end.
#include "logit_coreset.hpp"

namespace nimbrel::logit_coreset {

namespace {

const char* const kUnified = "unified";
const char* const kQda = "qda";
const char* const kLightweight = "lightweight";
const char* const kPerFeature = "lightweight_per_feature";

// sensitivity_kwargs[key] = value, unless it already holds exactly that value.
void set_entry(py::dict kwargs, const char* key, py::handle value) {
    PyObject* held = PyDict_GetItemString(kwargs.ptr(), key);  // borrowed
    if (held == value.ptr()) return;
    if (PyDict_SetItemString(kwargs.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

// Remove `key` if present; one step, so concurrent calls cannot trip over it.
void drop_entry(py::dict kwargs, const char* key) {
    kwargs.attr("pop")(key, py::none());
}

py::object init(const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    super(cls, self).attr("__init__")("random_state"_a = a["random_state"]);
    py::object algorithm = a["algorithm"];
    self.attr("_algorithm") = algorithm;
    self.attr("sensitivity_kwargs") = a["sensitivity_kwargs"];
    self.attr("enable_estimation") = a["enable_estimation"];
    self.attr("estimation_params_") = py::none();
    py::object possible = self.attr("_possible_sensitivities");
    if (!possible.contains(algorithm)) refuse_sensitivity(possible);
    check_estimation_algorithm(self, a.truthy("enable_estimation"), algorithm);
    return py::none();
}

py::object sensitivity(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object module = d["module"];
    py::object algorithm = self.attr("algorithm");
    const std::string name = py::isinstance<py::str>(algorithm) ? str(algorithm) : std::string();
    py::dict kwargs = self.attr("sensitivity_kwargs");
    const char* function = nullptr;
    if (name == kUnified) {
        function = "sensitivity_unified";
    } else if (name == kQda) {
        function = "sensitivity_lgqda";
    } else if (name == kLightweight || name == kPerFeature) {
        function = "sensitivity_lg_lightweight";
        if (name == kPerFeature) set_entry(kwargs, "per_feature", Py_True);
        // Class weights mean nothing to a class-blind score.
        drop_entry(kwargs, "class_weight");
    } else {
        refuse_algorithm(self);
    }
    py::object enable = self.attr("enable_estimation");
    if (self.attr("_possible_estimators").contains(algorithm)) {
        set_entry(kwargs, "return_info", enable);
    }
    py::object X = a["X"];
    py::object y = a["y"];
    py::object w = a["w"];
    if (a.truthy("estimate")) {
        self.attr("_check_estimation_requirements")();
        py::object params = self.attr("estimation_params_");
        if (name == kUnified) {
            // Estimates bound the same quantity as the computed sensitivities,
            // so they use the regularisation the coreset was built with.
            py::object reg_lambda = kwargs.attr("get")("reg_lambda", 1.0);
            return module.attr("estimate_unified")(X, y, "d_dict"_a = params, "w"_a = w,
                                                   "reg_lambda"_a = reg_lambda);
        }
        if (name == kQda) {
            raise(PyExc_NotImplementedError, "QDA sensitivities cannot be estimated");
        }
        return module.attr("estimate_lightweight")(
            "X"_a = X, "w"_a = w, "mu"_a = params["mu"], "w_sum"_a = params["w_sum"],
            "di_sum"_a = params["di_sum"], "per_feature"_a = py::bool_(name == kPerFeature));
    }
    py::object result = module.attr(function)("X"_a = X, "y"_a = y, "w"_a = w, **kwargs);
    if (!truthy(enable)) return result;
    py::tuple pair = result;
    self.attr("estimation_params_") = pair[1];
    self.attr("_estimation_algorithm_used") = algorithm;
    return pair[0];
}

py::object union_(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object algorithm = self.attr("algorithm");
    if (!self.attr("_possible_unions").contains(algorithm)) {
        PyErr_SetString(PyExc_NotImplementedError,
                        ("union for " + str(algorithm) + " does not exist yet").c_str());
        throw py::error_already_set();
    }
    py::list coresets = a["coresets"];
    const char* const mixed = "All provided coresets must have been prepared with the same "
                              "sensitivity algorithm";
    if (py::len(coresets) > 0) {
        py::object first = coresets[0].attr("algorithm");
        for (py::handle c : coresets) {
            if (!compare(c.attr("algorithm"), first, Py_EQ)) raise(PyExc_ValueError, mixed);
        }
        py::object used = py::getattr(coresets[0], "_estimation_algorithm_used", py::none());
        for (py::handle c : coresets) {
            if (!compare(py::getattr(c, "_estimation_algorithm_used", py::none()), used, Py_EQ)) {
                raise(PyExc_ValueError, mixed);
            }
        }
    }
    if (str(algorithm) == kUnified) {
        py::list states;
        for (py::handle c : coresets) states.append(c.attr("estimation_params_"));
        // The precision the states were computed in: saved states read back
        // as float64 are cut at the rounding they carry.
        py::dict kwargs = self.attr("sensitivity_kwargs");
        py::object dtype = kwargs.contains("dtype") ? py::object(kwargs["dtype"]) : py::none();
        self.attr("estimation_params_") =
            d["module"].attr("union_unified")(states, "dtype"_a = dtype);
    }
    self.attr("enable_estimation") = py::bool_(true);
    self.attr("_estimation_algorithm_used") = algorithm;
    return self;
}

}  // namespace

void build_coreset_lg(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetLG", py::make_tuple(m.attr("CoresetBase")));
    const ClassRef cls = b.ref();
    b.doc("Coreset for classification (logistic regression and other classifiers).\n\n"
          "algorithm: \"unified\" (default; per-class leverage bounds), \"qda\", "
          "\"lightweight\" or\n\"lightweight_per_feature\". With ``enable_estimation`` "
          "(not for \"qda\") the coreset keeps\na state from which sensitivities of new rows "
          "are estimated; \"unified\" states of several\ncoresets can be united. Further "
          "keywords are passed to the sensitivity function.")
        .attr("_coreset_type", py::str("classification"))
        .attr("_possible_sensitivities", names({kUnified, kQda, kLightweight, kPerFeature}))
        .attr("_possible_estimators", names({kUnified, kLightweight, kPerFeature}))
        .attr("_possible_unions", names({kUnified}))
        .method(Signature("__init__")
                    .arg("self")
                    .kwonly("algorithm", py::str(kUnified), "str")
                    .kwonly("enable_estimation", py::bool_(false), "bool")
                    .kwonly("random_state", py::none(), "Union[int, Generator]")
                    .varkw("sensitivity_kwargs"),
                [cls](const Args& a) { return init(cls, a); })
        .method(sensitivity_signature(SensitivityOptions().with_estimate()),
                [d](const Args& a) { return sensitivity(*d, a); },
                "One sensitivity per row of `X` with labels `y`. With `estimate`, the rows are "
                "scored from\nthe stored estimation state and nothing is stored (safe from "
                "several threads at once).");
    estimating_compute_sensitivities(b);
    b.method(Signature("union").arg("self").arg("coresets", "List['CoresetLG']").returns(
                    "'CoresetLG'"),
                [d](const Args& a) { return union_(*d, a); },
                "Take the united estimation state of `coresets` (all \"unified\", same "
                "estimation\nalgorithm) and enable estimation; return the coreset.");
    b.build();

    def(m,
        Signature("sensitivity_lgqda")
            .arg("X")
            .arg("y")
            .arg("w", py::none())
            .arg("n_components", py::none(), "int")
            .arg("priors", py::none(), "np.ndarray")
            .arg("svd_function", py::str("svd"), "str")
            .arg("class_weight", py::none(), "Dict[Any, float]")
            .arg("dtype", py::str("float32"), "str"),
        [d](const Args& a) -> py::object {
            return (*d)["module"].attr("sensitivity_qda")(
                a["X"], a["y"], a["w"], "n_components"_a = a["n_components"],
                "priors"_a = a["priors"], "svd_function"_a = a["svd_function"],
                "class_weight"_a = a["class_weight"], "dtype"_a = a["dtype"]);
        },
        "QDA sensitivities of classification rows (see coreset_qda.sensitivity_qda).");

    def(m,
        Signature("sensitivity_lg_lightweight")
            .arg("X")
            .arg("y", py::none())
            .arg("w", py::none())
            .arg("per_feature", py::bool_(false), "bool")
            .arg("return_info", py::bool_(false), "bool")
            .arg("dtype", py::none(), "Optional[str]")
            .returns("Union[np.ndarray, Tuple[np.ndarray, dict]]"),
        [d](const Args& a) -> py::object {
            return (*d)["module"].attr("sensitivity_lightweight")(
                "X"_a = a["X"], "w"_a = a["w"], "per_feature"_a = a["per_feature"],
                "return_info"_a = a["return_info"], "dtype"_a = a["dtype"]);
        },
        "Lightweight sensitivities (labels are not used); with `return_info`, also the "
        "state.");
}

}  // namespace nimbrel::logit_coreset
