// The estimation rules of the logistic-regression and decision-tree tree
// services: one-hot encoding forced when estimation is asked for, and the
// checks that a service asked to keep or unite estimation state can do so,
// made before the base constructor sets anything up.
#include "nimbrel/shared/services.hpp"

#include "nimbrel/coreset.hpp"

namespace nimbrel::service_common {

namespace {

const char* const kTraining = "training";

// The algorithm a record gives the coreset class: its own, or the class's
// default when the record leaves it unset (None is not passed on).
py::object record_algorithm(const Imports& d, py::handle coreset_cls, py::handle record) {
    py::object algorithm = py::getattr(record, "algorithm", py::none());
    if (!algorithm.is_none()) return algorithm;
    py::object param =
        d["inspect"].attr("signature")(coreset_cls).attr("parameters").attr("get")("algorithm");
    if (param.is_none()) return py::none();
    return param.attr("default");
}

// Whether `coreset_params` asks for sensitivity estimation: a dict (or
// subclass) whose "enable_estimation" is truthy, or a `CoresetParams` record
// whose `enable_estimation` is.
bool estimation_requested(const Imports& d, py::handle coreset_params) {
    if (coreset_params.is_none()) return false;
    if (py::isinstance<py::dict>(coreset_params)) {
        return truthy(coreset_params.attr("get")("enable_estimation", false));
    }
    if (py::isinstance(coreset_params, d["CoresetParams"])) {
        return truthy(coreset_params.attr("enable_estimation"));
    }
    return false;
}

// The `data_params` the base receives when estimation is asked for, one-hot
// encoded on a copy.
py::object one_hot_data_params(const Imports& d, py::handle data_params) {
    py::object params = data_params.is_none() ? py::dict() : d["copy"].attr("copy")(data_params);
    py::object encoding = d["CategoricalEncoding"];
    py::object key = encoding.attr("ENCODING_METHOD_KEY");
    py::object ohe = encoding.attr("OHE");
    py::object method = params.attr("get")(key);
    if (!method.is_none() && compare(method, ohe, Py_NE)) {
        d["user_warning"](format("Categorical encoding method '{}' unsupported in conjunction "
                                 "with estimation - defaulting to '{}'",
                                 method, ohe));
    }
    params[key] = ohe;
    return params;
}

// A service with `build_w_estimation` needs a training tree whose coreset
// algorithm can unite the nodes' estimation states, and a training tree that
// keeps estimation state needs an algorithm that can carry one.
void check_estimation_setup(const Imports& d, py::handle self, py::handle optimized_for,
                            py::handle coreset_params, bool build_w_estimation) {
    // The base's own rules: the same errors it would raise for these values.
    py::object usages = self.attr("_check_optimized_for")(optimized_for);
    if (build_w_estimation && !usages.contains(kTraining)) {
        raise(PyExc_ValueError,
              "build_w_estimation keeps estimation state in the coresets of the training "
              "tree, but optimized_for=" + nimbrel::repr(usages) + " builds no training tree");
    }
    py::object records = self.attr("_coreset_params_by_usage")(coreset_params);
    py::object coreset_cls = self.attr("_coreset_cls");
    for (py::handle usage : usages) {
        py::object record = records[usage];
        const bool training = str(usage) == kTraining;
        const bool keeps_state = truthy(py::getattr(record, "enable_estimation", py::bool_(false))) ||
                                 (training && build_w_estimation);
        if (!keeps_state) continue;
        py::object algorithm = record_algorithm(d, coreset_cls, record);
        // The coreset class's own refusal, made before any data is read.
        check_estimation_algorithm(coreset_cls, true, algorithm);
        // The base's union rule, on the algorithm the coreset class will use.
        if (training && build_w_estimation) self.attr("_check_union_algorithm")(algorithm);
    }
}

}  // namespace

void init_with_estimation(const Imports& d, const ClassRef& cls, const Args& a, py::dict kw) {
    py::object self = a["self"];
    self.attr("build_w_estimation") = a["build_w_estimation"];
    check_estimation_setup(d, self, a["optimized_for"], a["coreset_params"],
                           a.truthy("build_w_estimation"));
    if (estimation_requested(d, a["coreset_params"])) {
        kw["data_params"] = one_hot_data_params(d, a["data_params"]);
    }
    super(cls, self).attr("__init__")(**kw);
    // The value as the base left it on the instance.
    if (truthy(self.attr("build_w_estimation"))) {
        self.attr("coreset_params")[kTraining].attr("enable_estimation") = py::bool_(true);
    }
}

py::list estimator_types() {
    py::list types;
    for (const char* t : {"unified", "lightweight", "lightweight_per_feature"}) types.append(t);
    return types;
}

}  // namespace nimbrel::service_common
