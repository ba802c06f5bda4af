// nimbrel.services.coreset_tree._mixin: the six mixins that the tree services
// list ahead of CoresetTreeService.  They hold no state of their own: the
// flags say whether a service takes a target and whether it classifies, and
// the methods are entry points over the base's operations.
#include "mixin.hpp"

namespace nimbrel::mixin {
namespace {

// Builds the six mixin classes against one set of imported names; `d` is handed to each add_*
// function, and the refinement operations copy it into their lambdas, so the names imported here
// are the ones those methods look up when called, such as d["nodes_below"] or d["np"].
void start(py::module_& m) {
    ModuleStart start(m);
    // Each name listed here becomes reachable through `d` by the name it is given; `keep` stores
    // the builtins open and int under those names beside the module imports.
    start.import("os")
        .from("pathlib", {"Path"})
        .from("typing", {"Any", "Callable", "Dict", "Iterable", "Iterator", "List", "Optional",
                          "Tuple", "Union"})
        .import("numpy", "np")
        .import("pandas", "pd")
        .from("nimbrel.utils", {"telemetry"})
        .import("math")
        .from("nimbrel.services.common", {"FoldIterator", "PreprocessingParams"})
        .from("nimbrel.core.tree.common", {"nodes_below"})
        .from("nimbrel.core.tree._level", {"round_sizes", "round_draws"})
        .from("nimbrel.core.tree.utils", {"evaluate_max_batch_size"})
        .from("nimbrel.core.coreset.dtree_coreset", {"fast_1dim_unique"})
        .from("nimbrel.core.array_ops", {"argisin"})
        // The base module imports nothing from here, so this import is safe
        // while the package initialises.
        .from("nimbrel.services.coreset_tree._base", {"CoresetTreeService"})
        .from("nimbrel.services.coreset_tree._docs", {"operation_doc"})
        .from("nimbrel._data_checks", {"missing_target_message"})
        // Estimators.
        .import("json")
        .import("hashlib")
        .import("inspect")
        .from("concurrent.futures", {"wait", "FIRST_EXCEPTION"})
        .from("numpy.random", {"Generator"})
        .from("joblib", {"cpu_count"})
        .from("nimbrel.utils", {"localtime", "colored"})
        .from("nimbrel.common", {"get_parallel_executor", "_n_workers", "blas_ceiling"})
        .from("nimbrel.core.tree.utils", {"evaluate_max_batch_size"})
        .from("nimbrel.core.tree", {"index_array"})
        .from("nimbrel.core.coreset._base", {"CoresetBase"})
        .from("nimbrel.core.estimator", {"SensitivityEstimatorBase", "SensitivityEstimatorUnified",
                                         "SensitivityEstimatorLightweight"})
        .from("nimbrel.data.data_auto_processor", {"preprocess_data_ohe"})
        .from("nimbrel._sparse_route", {"SPARSE_THRESHOLD"})
        .from("nimbrel.data.storage.atomic", {"remove_strays", "fsync_dir"})
        .from("nimbrel.data.helpers", {"json_from_file"})
        .from("nimbrel.data.utils", {"decoded_path", "path_arg"})
        .from("nimbrel.services.coreset_tree._base", {"calc_blas_limits"})
        .keep("open", import_attr("builtins", "open"))
        .keep("int", import_attr("builtins", "int"));
    // Taken once every import is listed, so the add_* calls below all receive the same complete
    // set of names.
    const ImportsPtr d = start.imports();

    // This mixin sets both flags false; the supervised and classifier mixins each set only their
    // own flag true, so a class that lists both of those gets both flags true through ordinary
    // Python attribute lookup.
    ClassBuilder unsupervised(m, "CoresetTreeServiceUnsupervisedMixin");
    unsupervised.doc("Marks a tree service that takes no target.")
        .attr("_is_supervised", py::bool_(false))
        .attr("_is_classification", py::bool_(false));
    unsupervised.build();

    // Each class is filled in (doc, flags, operations) before its build() call creates it on the
    // module.
    ClassBuilder supervised(m, "CoresetTreeServiceSupervisedMixin");
    supervised.doc("Marks a tree service that takes a target; its public build operations.")
        .attr("_is_supervised", py::bool_(true));
    add_supervised_builds(supervised, d);
    supervised.build();

    ClassBuilder classifier(m, "CoresetTreeServiceClassifierMixin");
    classifier.doc("Marks a classification tree service; its public data operations.")
        .attr("_is_classification", py::bool_(true));
    add_classifier_operations(classifier, d);
    classifier.build();

    // ResampleMixin and RefinementMixin set no flags; their operations share the node selection
    // and budget splitting of nodes.cpp.
    ClassBuilder resample(m, "ResampleMixin");
    resample.doc("Training data of resampling rounds.");
    add_resample_operations(resample, d);
    resample.build();

    ClassBuilder refinement(m, "RefinementMixin");
    refinement.doc("Training data and rounds of model refinement.");
    add_refinement_operations(refinement, d);
    refinement.build();

    // _estimator_types is a single empty list held on the class, so every instance reads that same
    // list object until an instance or subclass binds the name to another value.
    ClassBuilder estimation(m, "EstimationMixin");
    estimation.doc("Sensitivity estimators built from a tree's coresets.")
        .attr("_estimator_types", py::list())
        .annotation("_estimator_types", "List[str]");
    add_estimation_operations(estimation, d);
    estimation.build();

    // Called once, after all six classes are built.
    start.done();
}

}  // namespace
}  // namespace nimbrel::mixin

// pybind11 rule: the name _mixin must match the extension's file name, or Python cannot find this
// init function when importing the module.
PYBIND11_MODULE(_mixin, m) { nimbrel::mixin::start(m); }
