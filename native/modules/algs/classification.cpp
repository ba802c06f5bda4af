// The classification services: the common base that hands out coreset
// weights without the class weights, the logistic-regression service and the
// decision-tree service with its default model among the installed boosting
// libraries.
#include "algs.hpp"

namespace nimbrel::algs {

namespace {

// The key under which the decision-tree service keeps the labels its model was
// trained to tell apart by code; saved and loaded with the service.
const char* const kModelClasses = "model_classes";

// The labels of the coreset rows `idxs`, as the data holds them: decoded from
// the coreset's own labels; a loaded service has no coreset object, and reads
// them from its stored coreset rows, which come in the coreset's order.
py::object coreset_labels(py::handle self, py::handle idxs, py::handle weights) {
    py::object coreset = self.attr("coreset");
    if (!coreset.is_none()) {
        py::object encoded = coreset.attr("y_encoded")[idxs];
        return coreset.attr("_decode_classes")(encoded);
    }
    py::object labels = self.attr("_get_coreset_internal")()["y"];
    if (labels.is_none() || py::len(labels) != py::len(weights)) {
        raise(PyExc_ValueError, "The stored coreset rows do not match the coreset: their labels "
                                "cannot be read");
    }
    return labels;
}

// get_coreset(inverse_class_weight=True): the base's (indices, weights), the
// weights divided by the class weight of each row's label when asked and the
// coreset parameters carry class weights.  A label the class weights do not
// name keeps its weight.
py::object get_coreset(const Imports& d, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    const std::vector<py::object> result =
        unpack(super(cls, self).attr("get_coreset")(), 2, TooFewText::NeedMore);
    py::object idxs = result[0];
    py::object weights = result[1];
    py::object coreset_params = self.attr("coreset_params").attr("to_dict")();
    if (a.truthy("inverse_class_weight") && coreset_params.contains("class_weight")) {
        py::object class_weight = coreset_params["class_weight"];
        if (!class_weight.is_none()) {
            // Class weights are keyed by the labels as the data holds them.
            py::object labels = coreset_labels(self, idxs, weights);
            py::list factors;
            for (auto label : labels) factors.append(class_weight.attr("get")(label, 1.0));
            weights = weights / d["np"].attr("asarray")(factors, "dtype"_a = "float64");
        }
    }
    return py::make_tuple(idxs, weights);
}

// XGBoost's classifiers take only the labels 0..k-1; the other models the
// service trains take the labels as they are (and may refer to them, as a
// class_weight mapping does), so only XGBoost's get codes.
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

// Training hook of the decision-tree service: the base's, with the labels
// turned into codes for a model that needs them; the labels those codes stand
// for are kept with the service so that predictions come back as labels.
py::object dtc_fit_internal(const Imports& d, const ClassRef& cls, const Args& a) {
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

py::object dtc_predict(const Imports& d, const ClassRef& cls, const Args& a) {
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

void build_dtc(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetServiceDTC", py::make_tuple(m.attr("CoresetServiceClassification")));
    const ClassRef cls = b.ref();
    b.attr("coreset_cls", m.attr("CoresetDTC"))
        .attr("coreset_params_cls", m.attr("CoresetParamsDTC"))
        .method(Signature("__init__")
                    .arg("self")
                    .kwonly("data_manager", py::none(), "DataManagerT")
                    .kwonly("data_params", py::none(), "Union[DataParams, dict]")
                    .kwonly("coreset_size", py::float_(0.05), "Union[int, dict, float]")
                    .kwonly("coreset_params", py::none(), "Union[CoresetParams, dict]")
                    .kwonly("sample_all", py::none(), "Iterable")
                    .kwonly("working_directory", py::none(), kPathAnnotation)
                    .kwonly("cache_dir", py::none(), kPathAnnotation),
                [d, cls](const Args& a) -> py::object {
                    py::object self = a["self"];
                    // Chosen anew at every construction, before the base runs:
                    // the base keeps the model class the instance has.
                    self.attr("model_cls") = (*d)["helpers"].attr("default_classifier_cls")();
                    super(cls, self).attr("__init__")(
                        "data_manager"_a = a["data_manager"], "data_params"_a = a["data_params"],
                        "coreset_size"_a = a["coreset_size"],
                        "coreset_params"_a = a["coreset_params"],
                        "sample_all"_a = a["sample_all"],
                        "working_directory"_a = a["working_directory"],
                        "cache_dir"_a = a["cache_dir"]);
                    return py::none();
                },
                nullptr, {(*d)["telemetry"]})
        .method(fit_internal_signature(false),
                [d, cls](const Args& a) { return dtc_fit_internal(*d, cls, a); },
                "The service base's training hook; XGBoost's classifiers, which take only the "
                "labels\n0..k-1, are trained on the codes of the labels, kept for `predict`.")
        .method(Signature("_predict").arg("self").arg("X"),
                [d, cls](const Args& a) { return dtc_predict(*d, cls, a); },
                "The model's predictions, as the labels of the data.");
    b.build();
}

}  // namespace

void build_classification(py::module_& m, const ImportsPtr& d) {
    {
        ClassBuilder b(m, "CoresetServiceClassification", py::make_tuple(m.attr("CoresetService")));
        const ClassRef cls = b.ref();
        b.attr("is_classification", py::bool_(true))
            .attr("_is_supervised", py::bool_(true))
            .method(Signature("get_coreset")
                        .arg("self")
                        .arg("inverse_class_weight", py::bool_(true), "bool")
                        .returns("Tuple[Iterable, Iterable]"),
                    [d, cls](const Args& a) { return get_coreset(*d, cls, a); },
                    "Get the coreset: its indexes and weights.\n\n"
                    "If class weights were provided and `inverse_class_weight` is true, the\n"
                    "weights are divided by the class weights, so the class weights have to be\n"
                    "passed again to the model's fit.\n\n"
                    "Parameters\n"
                    "----------\n"
                    "inverse_class_weight : boolean, default True\n"
                    "    True: return weights / class weights; False: the weights as they are.\n\n"
                    "Returns\n"
                    "-------\n"
                    "A pair of iterables (idxs, weights).",
                    {(*d)["telemetry"]});
        b.build();
    }
    {
        ClassBuilder b(m, "CoresetServiceLG", py::make_tuple(m.attr("CoresetServiceClassification")));
        b.attr("coreset_cls", m.attr("CoresetLG"))
            .attr("coreset_params_cls", m.attr("CoresetParamsLG"))
            .attr("model_cls", m.attr("LogisticRegression"));
        b.build();
    }
    build_dtc(m, d);
}

}  // namespace nimbrel::algs
