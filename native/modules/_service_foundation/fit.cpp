// Model fitting on a coreset: `_fit` takes the coreset of one tree from the
// service, settles how class weights are handled, encodes the rows through the
// `_prepare_encoded_data` hook, trains in `_fit_internal` and commits the model
// in `_fit_after`.  Services override the hooks; `_fit` is the same for all.
#include "service_foundation.hpp"

#include "nimbrel/shared/services.hpp"

namespace nimbrel::service_foundation {

namespace {

using service_common::call;

// `fixed` plus the entries of `extra` as keyword arguments of one call of
// `callee` (named as its __qualname__ in the duplicate-keyword error).
py::dict keywords_of(py::handle callee, py::dict fixed, py::handle extra) {
    const py::object name = py::getattr(callee, "__qualname__", py::str("function"));
    merge_keywords(str(name), fixed, extra);
    return fixed;
}

bool has_non_none(py::handle mapping, const char* key) {
    return !mapping.attr("get")(key).is_none();
}

// The estimator of `model` that the coreset weights are meant for, and the
// prefix that names its fit and constructor parameters through `model`: a
// scikit-learn Pipeline's own fit takes no weights and routes
// "<step>__sample_weight" to a step, and it is the last step, the estimator,
// that trains on the weighted rows.  Any other model is its own estimator.
struct WeightedStep {
    py::object estimator;
    std::string prefix;
};

WeightedStep weighted_step(const Imports& d, py::handle model) {
    if (!model.is_none() && py::isinstance(model, d["Pipeline"])) {
        py::object steps = model.attr("steps");
        if (py::len(steps) > 0) {
            py::object last = steps[py::int_(-1)];
            return {last[py::int_(1)], utf8(py::str(last[py::int_(0)])) + "__"};
        }
    }
    return {py::reinterpret_borrow<py::object>(model), ""};
}

// How the coreset is asked to treat class weights, when the caller did not say:
// a model or estimator parameters that weight classes themselves want the
// coreset weights without the class weights; class weights known only to the
// coreset stay in its weights.  For a Pipeline, its weighted step decides.
void settle_class_weight(const Imports& d, py::dict params, py::handle model,
                         py::handle model_params, py::handle coreset_params) {
    const char* key = "inverse_class_weight";
    py::object given = params.attr("get")(key, "empty");
    if (compare(given, py::str("empty"), Py_EQ)) {
        const WeightedStep step = weighted_step(d, model);
        const std::string class_weight = step.prefix + "class_weight";
        if (!model.is_none() &&
            !py::getattr(step.estimator, "class_weight", py::none()).is_none()) {
            params[key] = py::bool_(true);
        } else if (!model_params.is_none() &&
                   has_non_none(model_params, class_weight.c_str())) {
            params[key] = py::bool_(true);
        } else if (py::isinstance<py::dict>(coreset_params) &&
                   has_non_none(coreset_params, "class_weight")) {
            params[key] = py::bool_(false);
        }
    } else if (given.is_none()) {
        PyDict_DelItemString(params.ptr(), key);
    }
}

py::object fit(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object model = a["model"];
    py::object model_params = a["model_params"];
    py::object sparse_threshold = a["sparse_threshold"];
    py::dict params = a["params"];

    py::object coreset_params = a.truthy("coreset_params") ? a["coreset_params"]
                                                           : self.attr("coreset_params");
    if (py::isinstance(coreset_params, d["CoresetParams"])) {
        coreset_params = coreset_params.attr("to_dict")();
    }
    if (truthy(self.attr("is_classification"))) {
        settle_class_weight(d, params, model, model_params, coreset_params);
    }

    py::object get_coreset = self.attr("_get_coreset_internal");
    py::object coreset = call(
        get_coreset, py::tuple(),
        keywords_of(get_coreset, py::dict("purpose"_a = "fit", "tree_idx"_a = a["tree_idx"]),
                       params));

    py::object prepare = self.attr("_prepare_encoded_data");
    py::object parameters = d["inspect"].attr("signature")(prepare).attr("parameters");
    py::object X = coreset["X"];
    py::object y = coreset.attr("get")("y");
    py::object w = coreset["w"];
    py::object encoded;
    if (parameters.contains("calc_replacements")) {
        py::object calc_replacements = py::bool_(false);
        if (py::hasattr(self, "fit_params")) {
            py::object fit_params = self.attr("fit_params");
            calc_replacements = fit_params.attr("get")("refine", false);
            if (!truthy(calc_replacements)) calc_replacements = fit_params.attr("get")("resample", false);
        }
        encoded = prepare("X"_a = X, "y"_a = y, "weights"_a = w, "model"_a = model,
                          "params"_a = params, "calc_replacements"_a = calc_replacements,
                          "model_params"_a = model_params, "sparse_threshold"_a = sparse_threshold);
        model_params = encoded["model_params"];
    } else {
        encoded = prepare("X"_a = X, "y"_a = y, "weights"_a = w, "params"_a = params);
    }
    const std::vector<py::object> data = unpack(encoded["data"], 4);
    py::object preprocessing_info = encoded["preprocessing_info"];

    py::object fit_internal = self.attr("_fit_internal");
    py::dict keywords("model"_a = model, "params"_a = params,
                      "preprocessing_info"_a = preprocessing_info,
                      "sparse_threshold"_a = sparse_threshold,
                      "model_fit_params"_a = a["model_fit_params"]);
    py::object trained = call(fit_internal, py::make_tuple(data[1], data[2], data[3]),
                              keywords_of(fit_internal, keywords,
                                          truthy(model_params) ? model_params : py::none()));
    self.attr("_fit_after")(trained, params, "preprocessing_info"_a = preprocessing_info);
    return self.attr("model");
}

// The rows of X by its shape, not len(): a sparse matrix has no length.
py::object row_count(py::handle X) {
    py::object shape = X.attr("shape");
    if (py::len(shape) == 0) {
        raise(PyExc_TypeError, "X must hold one row per sample, found a 0-dimensional array");
    }
    return shape[py::int_(0)];
}

py::object prepare_encoded_data(const Imports& d, const Args& a) {
    py::object X = a["X"];
    py::dict out;
    out["data"] = py::make_tuple(d["np"].attr("arange")(row_count(X)), X, a["y"], a["weights"]);
    out["preprocessing_info"] = d["PreprocessingParams"]().attr("to_dict")();
    return std::move(out);
}

// Whether `model` declares that it fits on sparse input; a model without
// scikit-learn's tags is taken to, as it was given such input before.
bool accepts_sparse(const Imports& d, py::handle model) {
    try {
        return truthy(d["get_tags"](model).attr("input_tags").attr("sparse"));
    } catch (py::error_already_set&) {
        return true;
    }
}

py::object fit_internal(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object X = a["X"];
    if (!truthy(X.attr("size"))) {
        raise(PyExc_ValueError,
              "Can't fit on empty data! Check that the coreset contains data. Given X: " + str(X) +
                  " with shape: " + str(X.attr("shape")));
    }
    py::dict model_params = a["model_params"];
    py::object model = a["model"];
    if (model.is_none()) {
        model = call(self.attr("model_cls"), py::tuple(), model_params);
    } else {
        call(model.attr("set_params"), py::tuple(), model_params);
    }
    py::object fit = model.attr("fit");
    // Rows encoded as a sparse matrix go dense to a model that says it takes
    // no sparse input (the weighted PCA and SVD); the coreset is small.
    if (truthy(d["issparse"](X)) && !accepts_sparse(d, model)) X = X.attr("toarray")();
    py::dict weights;
    weights[py::str(weighted_step(d, model).prefix + "sample_weight")] = a["weights"];
    // A coreset of a few thousand rows trains faster on one thread than with
    // BLAS and OpenMP threads woken for every small step.
    within(d["fit_thread_limits"](row_count(X)), [&] {
        call(fit, py::make_tuple(X, a["y"]), keywords_of(fit, weights, a["model_fit_params"]));
    });
    return model;
}

py::object fit_after(const Args& a) {
    py::object self = a["self"];
    self.attr("model") = a["model"];
    self.attr("preprocessing_info") = a["preprocessing_info"];
    return py::none();
}

}  // namespace

void add_fit(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    b.method(Signature("_fit")
                 .arg("self")
                 .arg("tree_idx", "int")
                 .arg("model", py::none())
                 .arg("model_params", py::none())
                 .arg("coreset_params", py::none())
                 .arg("sparse_threshold", py::none())
                 .arg("model_fit_params", py::none())
                 .varkw("params"),
             [d](const Args& a) { return fit(*d, a); },
             "Train the service's model on the coreset of tree `tree_idx` and return it.\n\n"
             "Further keywords are the fit parameters, handed to `_get_coreset_internal` and\n"
             "to the encoding, training and commit hooks.")
        .method(Signature("_fit_after")
                    .arg("self")
                    .arg("model")
                    .arg("params", "dict")
                    .arg("preprocessing_info", py::none(), "dict"),
                [](const Args& a) { return fit_after(a); },
                "Make `model` the service's model, trained on rows encoded as\n"
                "`preprocessing_info` says.")
        .method(Signature("_prepare_encoded_data")
                    .arg("self")
                    .arg("X")
                    .arg("y")
                    .arg("weights")
                    .arg("params")
                    .varkw("kwargs"),
                [d](const Args& a) { return prepare_encoded_data(*d, a); },
                "Training data of the coreset rows, unencoded: {\"data\": (positions, X, y,\n"
                "weights), \"preprocessing_info\": the default preprocessing parameters}.")
        .method(service_common::fit_internal_signature(false),
                [d](const Args& a) { return fit_internal(*d, a); },
                "Train `model` (or a new `model_cls` estimator) on `X`, `y` with the weights\n"
                "(a Pipeline's last step gets them); further keywords are the estimator\n"
                "parameters.");
}

}  // namespace nimbrel::service_foundation
