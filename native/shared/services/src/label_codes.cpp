// Classification services: XGBoost's classifiers take only the labels 0..k-1,
// so they are trained and scored on label codes and their predictions turned
// back into the data's labels.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::service_common {

namespace {

// The key under which a service keeps the labels its model was trained to
// tell apart by code; saved and loaded with the service.
const char* const kModelClasses = "model_classes";

// The other models the services train take the labels as they are (and may
// refer to them, as a class_weight mapping does), so only XGBoost's get codes.
bool wants_label_codes(py::handle model_class) {
    for (auto base : py::reinterpret_borrow<py::tuple>(
             py::getattr(model_class, "__mro__", py::tuple()))) {
        const std::string module = str(py::getattr(base, "__module__", py::str("")));
        if (module == "xgboost" || module.rfind("xgboost.", 0) == 0) return true;
    }
    return false;
}

// XGBoost reads a numpy array of the other byte order as if it were native,
// silently: such an array reaches its models converted.
py::object native_order(const Imports& d, py::handle X) {
    py::object a = py::reinterpret_borrow<py::object>(X);
    if (!py::isinstance(X, d["np"].attr("ndarray"))) return a;
    py::object dtype = a.attr("dtype");
    if (truthy(dtype.attr("isnative"))) return a;
    return a.attr("astype")(dtype.attr("newbyteorder")("="));
}

// The labels each model trained on codes tells apart, by the model object
// (held weakly, one table for the services of a class): the rounds of one fit
// train several models and keep one.  A service records the labels of its
// committed model under kModelClasses in `service_params`.
struct LabelCodes {
    py::object by_model;  // weakref.WeakKeyDictionary: model -> classes
    py::object index;     // pandas.Index
    py::object labels;    // nimbrel.services.helpers.predicted_labels
};

py::dict service_params_of(py::handle self) {
    py::object service_params = self.attr("service_params");
    if (!py::isinstance<py::dict>(service_params)) {
        service_params = py::dict();
        self.attr("service_params") = service_params;
    }
    return service_params;
}

// The labels `model` was trained to tell apart by code, when one of the
// hooks trained it on codes; else None.
py::object own_classes(const LabelCodes& codes, py::handle model) {
    if (!wants_label_codes(py::type::of(model))) return py::none();
    return codes.by_model.attr("get")(model);
}

// The labels the codes of `model` stand for: its own, else those recorded for
// the service's committed model (a loaded service); None when neither is
// known.
py::object classes_of(const LabelCodes& codes, py::handle self, py::handle model) {
    py::object known = own_classes(codes, model);
    if (!known.is_none()) return known;
    py::object service_params = self.attr("service_params");
    if (!py::isinstance<py::dict>(service_params)) return py::none();
    return service_params.attr("get")(kModelClasses);
}

// `_fit_internal`: the next class's training hook, on label codes where the
// model wants them; the labels they stand for are kept for the model trained.
py::object fit_with_label_codes(const Imports& d, const LabelCodes& codes, const ClassRef& cls,
                                const Args& a) {
    py::object self = a["self"];
    py::object model = a["model"];
    py::object y = a["y"];
    py::object classes = py::none();
    py::object X = a["X"];
    py::object model_class = model.is_none() ? self.attr("model_cls") : py::type::of(model);
    const bool coded = wants_label_codes(model_class);
    if (coded) {
        X = native_order(d, X);
        if (!y.is_none()) {
            const std::vector<py::object> encoded = unpack(d["encode_labels"](y, py::len(y)), 2);
            y = encoded[0];
            classes = encoded[1];
        }
    }
    py::dict keywords("model"_a = model, "params"_a = a["params"],
                      "preprocessing_info"_a = a["preprocessing_info"],
                      "sparse_threshold"_a = a["sparse_threshold"],
                      "model_fit_params"_a = a["model_fit_params"]);
    py::object hook = super(cls, self).attr("_fit_internal");
    merge_keywords("_fit_internal", keywords, a["model_params"]);
    py::object trained = call(hook, py::make_tuple(X, y, a["weights"]), keywords);
    if (coded && !classes.is_none()) codes.by_model[trained] = classes;
    return trained;
}

// `_fit_after`: the next class's commit, and the labels of the committed
// model recorded for `predict` (and a save).  Recorded only at the commit: a
// failed fit, or a round of a fit that is not kept, leaves the service's model
// and its labels as they were.
py::object commit_with_label_codes(const LabelCodes& codes, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    py::object model = a["model"];
    super(cls, self).attr("_fit_after")(model, a["params"],
                                        "preprocessing_info"_a = a["preprocessing_info"]);
    if (!wants_label_codes(py::type::of(model))) {
        py::object service_params = self.attr("service_params");
        if (py::isinstance<py::dict>(service_params)) {
            service_params.attr("pop")(kModelClasses, py::none());
        }
        return py::none();
    }
    py::object classes = own_classes(codes, model);
    if (!classes.is_none()) service_params_of(self)[kModelClasses] = classes.attr("tolist")();
    return py::none();
}

// `_score(self, model, data)`: the next class's score of `model` on (X, y, w),
// with `y` given as the codes of the model's labels when it was trained on
// codes: its predictions and `y` then speak the same encoding.  A label the
// model never saw gets a code it never predicts (-1).
py::object score_with_label_codes(const Imports& d, const LabelCodes& codes, const ClassRef& cls,
                                  const Args& a) {
    py::object self = a["self"];
    py::object model = a["model"];
    py::object data = a["data"];
    if (wants_label_codes(py::type::of(model))) {
        const std::vector<py::object> xyw = unpack(data, 3);
        py::object y = xyw[1];
        py::object classes = classes_of(codes, self, model);
        if (!y.is_none() && !classes.is_none()) {
            y = codes.index(classes).attr("get_indexer")(d["np"].attr("asarray")(y));
        }
        data = py::make_tuple(native_order(d, xyw[0]), y, xyw[2]);
    }
    return super(cls, self).attr("_score")(model, data);
}

// `_predict(self, X)`: the next class's predictions, as the data's labels:
// those of the service's model, else those recorded for the service; in one
// array type, whichever store the rows came from and whether the service was
// saved since (the recorded labels are a list).
py::object predict_labels(const Imports& d, const LabelCodes& codes, const ClassRef& cls,
                          const Args& a) {
    py::object self = a["self"];
    py::object X = a["X"];
    py::object model = self.attr("model");
    if (wants_label_codes(py::type::of(model))) X = native_order(d, X);
    py::object predicted = super(cls, self).attr("_predict")(X);
    return codes.labels(self, predicted, classes_of(codes, self, model));
}

}  // namespace

ClassBuilder& add_label_code_hooks(ClassBuilder& b, const ImportsPtr& d, const ClassRef& cls,
                                   bool scores_models) {
    const auto codes = std::make_shared<const LabelCodes>(
        LabelCodes{py::module_::import("weakref").attr("WeakKeyDictionary")(),
                   py::module_::import("pandas").attr("Index"),
                   py::module_::import("nimbrel.services.helpers").attr("predicted_labels")});
    b.method(fit_internal_signature(false),
             [d, codes, cls](const Args& a) { return fit_with_label_codes(*d, *codes, cls, a); },
             "The service base's training hook; XGBoost's classifiers, which take only the "
             "labels\n0..k-1, are trained on the codes of the labels, kept for `predict`.")
        .method(Signature("_fit_after")
                    .arg("self")
                    .arg("model")
                    .arg("params", "dict")
                    .arg("preprocessing_info", py::none(), "dict"),
                [codes, cls](const Args& a) { return commit_with_label_codes(*codes, cls, a); },
                "The service base's commit of `model`, with the labels its codes stand for.")
        .method(Signature("_predict").arg("self").arg("X"),
                [d, codes, cls](const Args& a) { return predict_labels(*d, *codes, cls, a); },
                "The model's predictions, as the labels of the data.");
    if (scores_models) {
        b.method(Signature("_score").arg("self").arg("model").arg("data"),
                 [d, codes, cls](const Args& a) {
                     return score_with_label_codes(*d, *codes, cls, a);
                 },
                 "The service base's score of `model` on (X, y, w), `y` given in the "
                 "encoding\nthe model was trained on.");
    }
    return b;
}

}  // namespace nimbrel::service_common
