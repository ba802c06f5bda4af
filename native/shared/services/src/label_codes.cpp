// Decision-tree classification services: XGBoost's classifiers take only the
// labels 0..k-1, so they are trained on label codes and their predictions
// turned back into the data's labels.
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

// `_fit_internal`: the next class's training hook, on label codes where the
// model wants them; the labels they stand for kept in `service_params`.
py::object fit_with_label_codes(const Imports& d, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    py::object model = a["model"];
    py::object y = a["y"];
    py::object classes = py::none();
    py::object X = a["X"];
    py::object model_class = model.is_none() ? self.attr("model_cls") : py::type::of(model);
    if (wants_label_codes(model_class)) {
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
    // Recorded only once the model is trained: a failed fit keeps the
    // service's earlier model, and the labels that go with it.
    py::object service_params = self.attr("service_params");
    if (!py::isinstance<py::dict>(service_params)) {
        service_params = py::dict();
        self.attr("service_params") = service_params;
    }
    if (classes.is_none()) {
        service_params.attr("pop")(kModelClasses, py::none());
    } else {
        service_params[kModelClasses] = classes.attr("tolist")();
    }
    return trained;
}

// `_predict(self, X)`: the next class's predictions, as the data's labels.
py::object predict_labels(const Imports& d, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    py::object X = a["X"];
    if (wants_label_codes(py::type::of(self.attr("model")))) X = native_order(d, X);
    py::object predicted = super(cls, self).attr("_predict")(X);
    py::object service_params = self.attr("service_params");
    if (!py::isinstance<py::dict>(service_params)) return predicted;
    py::object classes = service_params.attr("get")(kModelClasses);
    if (classes.is_none()) return predicted;
    py::object np = d["np"];
    py::object codes = np.attr("asarray")(predicted).attr("astype")(np.attr("intp"));
    return np.attr("asarray")(classes)[codes];
}

}  // namespace

ClassBuilder& add_label_code_hooks(ClassBuilder& b, const ImportsPtr& d, const ClassRef& cls) {
    return b
        .method(fit_internal_signature(false),
                [d, cls](const Args& a) { return fit_with_label_codes(*d, cls, a); },
                "The service base's training hook; XGBoost's classifiers, which take only the "
                "labels\n0..k-1, are trained on the codes of the labels, kept for `predict`.")
        .method(Signature("_predict").arg("self").arg("X"),
                [d, cls](const Args& a) { return predict_labels(*d, cls, a); },
                "The model's predictions, as the labels of the data.");
}

}  // namespace nimbrel::service_common
