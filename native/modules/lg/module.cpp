// nimbrel.services.coreset_tree.lg: the logistic-regression tree service.  It
// binds the classification coreset, its records and scikit-learn's
// LogisticRegression to the tree service with the estimation, classifier and
// supervised mixins; its constructor forces one-hot encoding when estimation
// is asked for and switches estimation on for the training coresets with
// `build_w_estimation`.  A model given to `fit` that takes only label codes
// (XGBoost's) is trained, scored and read on codes, as in the other
// classification services.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::tree_lg {
namespace {

namespace sc = service_common;

const char* const kIntro =
    "Subclass of CoresetTreeService for Logistic Regression.\n"
    "Creates a coreset tree and works with it.\n\n"
    "Class weights are best given in coreset_params under \"class_weight\" (a dict from\n"
    "label to weight), so that the coreset is built with them. Then either keep\n"
    "passing class_weight to the classifier and take the coreset with\n"
    "get_coreset(inverse_class_weight=True) (the default), or stop passing it and take\n"
    "the coreset with inverse_class_weight=False.";

// The base's keywords: `n_classes` after `max_memory_gb`.
const std::vector<const char*> kOrder = {
    "data_manager", "data_params", "n_instances", "max_memory_gb", "n_classes",
    "optimized_for", "chunk_size", "chunk_by", "data_tuning_params", "coreset_params",
    "working_directory", "cache_dir", "node_train_function", "node_train_function_params",
    "node_metadata_func", "chunk_sample_ratio", "model_cls"};

py::object init(const Imports& d, const ClassRef& cls, const Args& a) {
    sc::init_with_estimation(d, cls, a, sc::base_keywords(a, kOrder));
    return py::none();
}

void start(py::module_& m) {
    ModuleStart start(m);
    sc::import_tree_init_names(start)
        .from("sklearn.linear_model", {"LogisticRegression"})
        .from("nimbrel.services.coreset_tree._mixin",
              {"EstimationMixin", "CoresetTreeServiceClassifierMixin",
               "CoresetTreeServiceSupervisedMixin"})
        .from("nimbrel.services.common",
              {"CoresetParams", "CoresetParamsLG", "CategoricalEncoding",
               "DataTuningParamsClassification"})
        .from("nimbrel.core.coreset", {"CoresetLG"})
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
    spec.build_w_estimation = true;
    ClassBuilder b(m, "CoresetTreeServiceLG",
                   py::make_tuple(m.attr("EstimationMixin"),
                                  m.attr("CoresetTreeServiceClassifierMixin"),
                                  m.attr("CoresetTreeServiceSupervisedMixin"),
                                  m.attr("CoresetTreeService")));
    const ClassRef cls = b.ref();
    const std::string doc = sc::tree_doc(kIntro, spec, "LogisticRegression");
    b.doc(doc.c_str())
        .attr("_coreset_cls", m.attr("CoresetLG"))
        .attr("_coreset_params_cls", m.attr("CoresetParamsLG"))
        .attr("_data_tuning_params_cls", m.attr("DataTuningParamsClassification"))
        .attr("model_cls", m.attr("LogisticRegression"))
        .attr("_estimator_types", sc::estimator_types())
        .method(sc::tree_init_signature(spec, m.attr("TreeOptimizedFor").attr("training")),
                [d, cls](const Args& a) { return init(*d, cls, a); },
                sc::tree_init_doc(spec).c_str(),
                {m.attr("telemetry")});
    sc::add_label_code_hooks(b, d, cls, true);
    b.build();
    start.done();
}

}  // namespace
}  // namespace nimbrel::tree_lg

PYBIND11_MODULE(lg, m) { nimbrel::tree_lg::start(m); }
