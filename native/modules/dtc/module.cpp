// nimbrel.services.coreset_tree.dtc: the decision-tree classification tree
// service.  It binds the decision-tree coreset and its records to the tree
// service with DTMixin and the classifier, supervised and estimation mixins.
// Its model is chosen among the installed boosting libraries at every
// construction; its constructor forces one-hot encoding when estimation is
// asked for and switches estimation on for the training coresets with
// `build_w_estimation`.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::tree_dtc {
namespace {

namespace sc = service_common;

const char* const kIntro =
    "Subclass of CoresetTreeService for decision-tree classification problems.\n"
    "Creates a coreset tree and works with it.\n\n"
    "Class weights are best given in coreset_params under \"class_weight\" (a dict from\n"
    "label to weight, e.g. {\"a\": 0.5, \"b\": 0.5}). get_coreset(inverse_class_weight=True)\n"
    "(the default) returns weights for a classifier that is given the class weights again,\n"
    "inverse_class_weight=False weights for one that is not.";

// The base's keywords: `n_classes` after `max_memory_gb`, `chunk_by` last.
const std::vector<const char*> kOrder = {
    "data_manager", "data_params", "n_instances", "max_memory_gb", "n_classes",
    "optimized_for", "chunk_size", "data_tuning_params", "coreset_params",
    "working_directory", "cache_dir", "node_train_function", "node_train_function_params",
    "node_metadata_func", "chunk_sample_ratio", "model_cls", "chunk_by"};

py::object init(const Imports& d, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    // Set before the base runs, which keeps the model class the instance has.
    py::object model_cls = a["model_cls"];
    if (!model_cls.is_none()) {
        self.attr("user_set_model") = py::bool_(true);
        self.attr("model_cls") = model_cls;
    } else {
        self.attr("model_cls") = d["helpers"].attr("default_classifier_cls")();
    }
    py::dict kw = sc::base_keywords(a, kOrder);
    kw["model_cls"] = py::none();
    sc::init_with_estimation(d, cls, a, kw);
    return py::none();
}

void start(py::module_& m) {
    ModuleStart start(m);
    sc::import_tree_init_names(start)
        .from("typing", {"Iterable"})
        .from("sklearn.ensemble", {"GradientBoostingClassifier"})
        .from("nimbrel.services.coreset_tree._mixin",
              {"CoresetTreeServiceClassifierMixin", "CoresetTreeServiceSupervisedMixin",
               "EstimationMixin"})
        .from("nimbrel.services.coreset_tree._dt_mixin", {"DTMixin"})
        .from("nimbrel.services.common",
              {"CoresetParams", "CoresetParamsDTC", "CategoricalEncoding",
               "DataTuningParamsClassification"})
        .from("nimbrel.core.coreset", {"CoresetDTC"});
    // The probes are looked up on the module object at every construction.
    py::module_::import("nimbrel.services.helpers");
    start.from("nimbrel.services", {"helpers"})
        .from("nimbrel.utils", {"user_warning"})
        .from("nimbrel.core.tree", {"TreeOptimizedFor"})
        .keep("copy", py::module_::import("copy"))
        .keep("inspect", py::module_::import("inspect"))
        .keep("encode_labels", import_attr("nimbrel.core.coreset._base", "_encode_labels"));
    const ImportsPtr d = start.imports();

    sc::TreeInit spec;
    spec.data_tuning_annotation = "Union[DataTuningParamsClassification, dict]";
    spec.n_classes = true;
    spec.optimized_for_required = false;
    spec.chunk_size_annotation = "int";
    spec.build_w_estimation = true;
    ClassBuilder b(m, "CoresetTreeServiceDTC",
                   py::make_tuple(m.attr("DTMixin"), m.attr("CoresetTreeServiceClassifierMixin"),
                                  m.attr("CoresetTreeServiceSupervisedMixin"),
                                  m.attr("EstimationMixin"), m.attr("CoresetTreeService")));
    const ClassRef cls = b.ref();
    const std::string doc = sc::tree_doc(
        kIntro, spec,
        "XGBClassifier when XGBoost is installed, else LGBMClassifier (LightGBM), else "
        "CatBoostClassifier,\n    else scikit-learn's GradientBoostingClassifier; chosen at "
        "every construction");
    b.doc(doc.c_str())
        .attr("_coreset_cls", m.attr("CoresetDTC"))
        .attr("_coreset_params_cls", m.attr("CoresetParamsDTC"))
        .attr("_estimator_types", sc::estimator_types())
        .attr("_data_tuning_params_cls", m.attr("DataTuningParamsClassification"))
        .method(sc::tree_init_signature(spec, m.attr("TreeOptimizedFor").attr("training")),
                [d, cls](const Args& a) { return init(*d, cls, a); },
                sc::tree_init_doc(spec).c_str(),
                {m.attr("telemetry")})
        .method(Signature("_print_model_warning")
                    .arg("self")
                    .arg("model")
                    .arg("model_type", py::str("Classifier")),
                [cls](const Args& a) -> py::object {
                    return super(cls, a["self"])
                        .attr("_print_model_warning")(a["model"], a["model_type"]);
                });
    sc::add_label_code_hooks(b, d, cls, true);
    b.build();
    start.done();
}

}  // namespace
}  // namespace nimbrel::tree_dtc

PYBIND11_MODULE(dtc, m) { nimbrel::tree_dtc::start(m); }
