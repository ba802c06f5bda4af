// The classification services: the common base that hands out coreset
// weights without the class weights, the logistic-regression service and the
// decision-tree service with its default model among the installed boosting
// libraries.
#include "algs.hpp"

namespace nimbrel::algs {

namespace {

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

void build_dtc(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetServiceDTC", py::make_tuple(m.attr("CoresetServiceClassification")));
    const ClassRef cls = b.ref();
    const std::string doc = std::string(
        "Single-coreset service for decision-tree classification: a CoresetDTC coreset of\n"
        "5% of the rows by default (coreset_size 0.05); fit trains XGBClassifier when\n"
        "XGBoost is installed, else LGBMClassifier (LightGBM), else CatBoostClassifier,\n"
        "else scikit-learn's GradientBoostingClassifier, chosen at construction (the\n"
        "constructor takes no model class; give fit a model instance for another).\n"
        "Class weights go in coreset_params under \"class_weight\".") + kFlatUsage;
    b.doc(doc.c_str())
        .attr("coreset_cls", m.attr("CoresetDTC"))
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
                "Set up the service from keyword arguments, each optional: data_manager,\n"
                "data_params, coreset_size, coreset_params, sample_all, working_directory and\n"
                "cache_dir.  The class documentation says what each means.",
                {(*d)["telemetry"]});
    b.build();
}

}  // namespace

void build_classification(py::module_& m, const ImportsPtr& d) {
    {
        ClassBuilder b(m, "CoresetServiceClassification", py::make_tuple(m.attr("CoresetService")));
        const ClassRef cls = b.ref();
        const std::string doc = std::string(
            "Base of the single-coreset classification services: name a coreset class\n"
            "and a model class in a subclass. Class weights go in coreset_params under\n"
            "\"class_weight\"; get_coreset divides them out of the weights.") + kFlatUsage;
        b.doc(doc.c_str())
            .attr("is_classification", py::bool_(true))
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
        // Every classification service trains a model that takes only label
        // codes (XGBoost's, the decision-tree service's default) on codes.
        service_common::add_label_code_hooks(b, d, cls, false);
        b.build();
    }
    {
        ClassBuilder b(m, "CoresetServiceLG", py::make_tuple(m.attr("CoresetServiceClassification")));
        const std::string doc = std::string(
            "Single-coreset service for logistic regression: a CoresetLG coreset; fit\n"
            "trains LogisticRegression with the coreset weights. Class weights go in\n"
            "coreset_params under \"class_weight\"; get_coreset divides them out of the\n"
            "weights.") + kFlatUsage;
        b.doc(doc.c_str())
            .attr("coreset_cls", m.attr("CoresetLG"))
            .attr("coreset_params_cls", m.attr("CoresetParamsLG"))
            .attr("model_cls", m.attr("LogisticRegression"));
        b.build();
    }
    build_dtc(m, d);
}

}  // namespace nimbrel::algs
