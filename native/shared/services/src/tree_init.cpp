// The tree services' constructors: one declaration of their shared
// parameters (names, order, annotation texts, defaults), and the keywords
// they hand to the tree service base.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::service_common {

namespace {

// These annotation texts are shared by several parameters. They stay plain strings, resolvable by
// name in a module prepared by import_tree_init_names.
const char* const kPath = "Union[str, os.PathLike]";
const char* const kNodeTrain = "Callable[[np.ndarray, np.ndarray, np.ndarray], Any]";
const char* const kNodeMetadata =
    "Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]]";

}  // namespace

// base_keywords forwards these keywords to the tree service base. Each name is declared by
// tree_init_signature whatever the spec, so every lookup finds a value.
const std::vector<const char*> kBaseOrder = {
    "data_manager",      "data_params",       "n_instances",
    "max_memory_gb",     "optimized_for",     "chunk_size",
    "chunk_by",          "data_tuning_params", "coreset_params",
    "working_directory", "cache_dir",         "node_train_function",
    "node_train_function_params", "node_metadata_func", "chunk_sample_ratio",
    "model_cls"};

// Declares the keyword-only constructor parameters in the order help() and tree_init_doc show
// them. The spec's flags insert n_classes, k and build_w_estimation and decide whether
// optimized_for is required. Otherwise training becomes optimized_for's default.
Signature tree_init_signature(const TreeInit& spec, py::handle training) {
    const py::object none = py::none();
    Signature sig("__init__");
    sig.arg("self")
        .kwonly("data_manager", none, "DataManagerT")
        .kwonly("data_params", none, "Union[DataParams, dict]")
        .kwonly("data_tuning_params", none, spec.data_tuning_annotation)
        .kwonly("n_instances", none, "int")
        .kwonly("max_memory_gb", none, "Union[int, float]");
    if (spec.n_classes) sig.kwonly("n_classes", none, "int");
    if (spec.optimized_for_required) {
        // Declared with `required` instead of a default, which tree_init_doc reports as the single
        // required name.
        sig.kwonly("optimized_for", required, "Union[list, str]");
    } else {
        // Borrowing gives the signature its own reference to the caller's default object.
        sig.kwonly("optimized_for", py::reinterpret_borrow<py::object>(training),
                   "Union[list, str]");
    }
    sig.kwonly("chunk_size", none, spec.chunk_size_annotation)
        .kwonly("chunk_by", none, "Union[Callable, str, list]");
    // The default 8 is the same figure the class docstring states for k.
    if (spec.k) sig.kwonly("k", py::int_(8), "int");
    sig.kwonly("coreset_params", none, spec.coreset_params_annotation)
        .kwonly("working_directory", none, kPath)
        .kwonly("cache_dir", none, kPath)
        .kwonly("node_train_function", none, kNodeTrain)
        .kwonly("node_train_function_params", none, "dict")
        .kwonly("node_metadata_func", none, kNodeMetadata)
        .kwonly("chunk_sample_ratio", none, "float")
        .kwonly("model_cls", none, "Any");
    if (spec.build_w_estimation) sig.kwonly("build_w_estimation", py::bool_(false), "bool");
    return sig;
}

ModuleStart& import_tree_init_names(ModuleStart& start) {
    // What the annotation texts above name (os.PathLike, np.ndarray, the
    // typing names, DataManagerT, DataParams) resolves in the module.
    return start.import("os")
        .from("typing", {"Any", "Callable", "Tuple", "Union"})
        .import("numpy", "np")
        .from("nimbrel.services.coreset_tree._base", {"CoresetTreeService", "DataManagerT"})
        .from("nimbrel.data", {"DataParams"})
        .from("nimbrel.utils", {"telemetry"});
}

// Copies each named argument's value into a new dict under the same name. The order only fixes
// insertion order, since keyword arguments match by name.
py::dict base_keywords(const Args& a, const std::vector<const char*>& order) {
    py::dict kw;
    for (const char* name : order) kw[py::str(name)] = a[name];
    return kw;
}

}  // namespace nimbrel::service_common
