// CoresetTreeServiceClassifierMixin: the public data operations of the
// classification tree services.  Each checks its arguments (the binder),
// confirms that a tree is built, and hands every argument by keyword to the
// tree service base's private operation that does the work.
#include "mixin.hpp"

namespace nimbrel::mixin {
namespace {

// Docstring shared by get_cleaning_samples and the deprecated get_important_samples, each passed
// through operation_doc with its own signature.
const char* const kCleaningDoc =
    "The samples most worth a human look, from the tree optimized for \"cleaning\",\n"
    "in descending order of importance: {\"idx\", \"X\", \"y\", \"importance\"}.  Give\n"
    "`class_size` (recommended) or `size`: with `size` 100 and `class_size`\n"
    "{\"A\": 10, \"B\": 50, \"C\": \"all\"} the result holds 10 samples of A, 50 of B,\n"
    "every sample of C and the rest of the 100 from the other classes.  A class\n"
    "given \"any\" limits the selection to the classes named.  With\n"
    "`ignore_seen_samples` samples returned before are left out and the returned\n"
    "ones are marked seen.  Call after a build.";

// Builds the same argument list under any name, so the deprecated alias accepts exactly what
// get_cleaning_samples does. It is called separately for a method's doc and for its registration,
// because each Signature is used up by one of them.
Signature cleaning_signature(const char* name) {
    return Signature(name)
        .arg("self")
        .arg("size", py::none(), "int")
        .arg("class_size", py::none(), "Dict[Any, Union[int, str]]")
        .arg("ignore_indices", py::none(), "Iterable")
        .arg("select_from_indices", py::none(), "Iterable")
        .arg("select_from_function", py::none(),
             "Callable[[Iterable, Iterable, Union[Iterable, None], Union[Iterable, None]], "
             "Iterable[Any]]")
        .arg("ignore_seen_samples", py::bool_(true), "bool")
        .returns("Union[ValueError, dict]");
}

// Collects the six cleaning arguments by name, leaving out self, for forwarding with ** to either
// _get_cleaning_samples or get_cleaning_samples. This key list has to match the names in
// cleaning_signature.
py::dict cleaning_kwargs(const Args& a) {
    py::dict kw;
    for (const char* key : {"size", "class_size", "ignore_indices", "select_from_indices",
                            "select_from_function", "ignore_seen_samples"}) {
        kw[py::str(key)] = a[key];
    }
    return kw;
}

}  // namespace

void add_classifier_operations(ClassBuilder& b, const ImportsPtr& d) {
    // The telemetry object is looked up once and attached to all four methods registered here.
    const py::object telemetry = (*d)["telemetry"];
    // The sparse_threshold default is read from the imports at registration, so it is fixed when
    // the class is built.
    Signature coreset_sig = Signature("get_coreset")
                 .arg("self")
                 .arg("tree_idx", py::int_(0), "int")
                 .arg("level", py::int_(0), "int")
                 .arg("seq_from", py::none(), "Any")
                 .arg("seq_to", py::none(), "Any")
                 .arg("preprocessing_stage", py::str("user"), "Union[str, None]")
                 .arg("sparse_threshold", (*d)["SPARSE_THRESHOLD"], "float")
                 .arg("as_df", py::bool_(false), "bool")
                 .arg("with_index", py::bool_(false), "bool")
                 .arg("inverse_class_weight", py::bool_(true), "bool")
                 .arg("save_path", py::none(), "Union[str, os.PathLike]")
                 .returns("dict");
    // The doc is made from coreset_sig before b.method takes the signature by move; reversing the
    // two would hand operation_doc a moved-from signature.
    const std::string coreset_doc = operation_doc(
        d,
        "The coreset of a level of a tree optimized for \"training\": {\"ind\", \"X\",\n"
        "\"y\", \"w\", \"n_represents\", \"features_out\" (stage \"auto\"), \"props\"}.",
        coreset_sig);
    b.method(std::move(coreset_sig),
             [](const Args& a) -> py::object {
                 py::object self = a["self"];
                 // Every operation checks that a tree is built before doing any other work.
                 self.attr("_requires_tree")();
                 // save_path is resolved before the coreset is read, so a path that
                 // _coreset_save_path rejects costs no coreset pass.
                 const py::object save_path = self.attr("_coreset_save_path")(a["save_path"]);
                 py::object data = self.attr("_get_tree_coreset")(
                     "tree_idx"_a = a["tree_idx"], "level"_a = a["level"],
                     "seq_from"_a = a["seq_from"], "seq_to"_a = a["seq_to"],
                     "preprocessing_stage"_a = a["preprocessing_stage"],
                     "sparse_threshold"_a = a["sparse_threshold"], "as_df"_a = a["as_df"],
                     "with_index"_a = a["with_index"],
                     "inverse_class_weight"_a = a["inverse_class_weight"]);
                 // A falsy save_path, such as the default None, skips saving; the coreset is
                 // returned either way.
                 if (truthy(save_path)) {
                     // Frames asked for are saved as returned; otherwise the save
                     // reads the coreset again, as frames, with the same selection.
                     self.attr("_save_coreset")(
                         save_path, "tree_idx"_a = a["tree_idx"], "level"_a = a["level"],
                         "preprocessing_stage"_a = a["preprocessing_stage"],
                         "with_index"_a = a["with_index"],
                         "coreset_data"_a = a.truthy("as_df") ? data : py::none(),
                         "seq_from"_a = a["seq_from"], "seq_to"_a = a["seq_to"],
                         "inverse_class_weight"_a = a["inverse_class_weight"]);
                 }
                 return data;
             },
             coreset_doc.c_str(), {telemetry});
    // The signature is built twice: this copy serves only the doc, and the next call builds the
    // one the method consumes.
    const std::string cleaning_doc =
        operation_doc(d, kCleaningDoc, cleaning_signature("get_cleaning_samples"));
    b.method(cleaning_signature("get_cleaning_samples"),
             [](const Args& a) -> py::object {
                 py::object self = a["self"];
                 self.attr("_requires_tree")();
                 return self.attr("_get_cleaning_samples")(**cleaning_kwargs(a));
             },
             cleaning_doc.c_str(), {telemetry});
    const std::string deprecated_doc =
        operation_doc(d, "Deprecated: use get_cleaning_samples, which takes the same arguments.",
                      cleaning_signature("get_important_samples"));
    b.method(cleaning_signature("get_important_samples"),
             [](const Args& a) -> py::object {
                 // The warning is raised before the call, so the caller sees it even if
                 // get_cleaning_samples then raises.
                 warn("get_important_samples() is deprecated and will be removed in the future. "
                      "Use get_cleaning_samples() instead.",
                      PyExc_DeprecationWarning, 1);
                 // Delegates through the public get_cleaning_samples on self, which runs the tree
                 // check and any override there, instead of calling the private operation
                 // directly.
                 return a["self"].attr("get_cleaning_samples")(**cleaning_kwargs(a));
             },
             deprecated_doc.c_str(), {telemetry});
    // Unlike get_coreset, level defaults to None and as_df to True here.
    Signature tuning_sig = Signature("get_hyperparameter_tuning_data")
                 .arg("self")
                 .arg("tree_idx", py::int_(0), "int")
                 .arg("level", py::none(), "int")
                 .arg("validation_method", py::str("cross validation"), "str")
                 .arg("preprocessing_stage", py::str("user"), "Union[str, None]")
                 .arg("sparse_threshold", (*d)["SPARSE_THRESHOLD"], "float")
                 .arg("validation_size", py::float_(0.2), "float")
                 .arg("seq_train_from", py::none(), "Any")
                 .arg("seq_train_to", py::none(), "Any")
                 .arg("seq_validate_from", py::none(), "Any")
                 .arg("seq_validate_to", py::none(), "Any")
                 .arg("inverse_class_weight", py::bool_(true), "bool")
                 .arg("as_df", py::bool_(true), "bool")
                 .returns("Dict[str, Union[np.ndarray, FoldIterator, Any]]");
    const std::string tuning_doc = operation_doc(
        d,
        "Coreset data of a tree optimized for \"training\" and a fold iterator for a\n"
        "hyper-parameter search: {\"ind\", \"X\", \"y\", \"w\", \"splitter\",\n"
        "\"model_params\"}.  `X`, `y` and `w` hold the training data of all folds\n"
        "followed by the validation data of all folds: a grid search with the\n"
        "splitter must not refit on the whole returned data.",
        tuning_sig);
    b.method(std::move(tuning_sig),
             [](const Args& a) -> py::object {
                 py::object self = a["self"];
                 self.attr("_requires_tree")();
                 // All twelve arguments except self are forwarded by keyword; the key list must
                 // match tuning_sig's argument names.
                 py::dict kw;
                 for (const char* key :
                      {"tree_idx", "level", "validation_method", "preprocessing_stage",
                       "sparse_threshold", "validation_size", "seq_train_from", "seq_train_to",
                       "seq_validate_from", "seq_validate_to", "inverse_class_weight", "as_df"}) {
                     kw[py::str(key)] = a[key];
                 }
                 return self.attr("_get_hyperparameter_tuning_data")(**kw);
             },
             tuning_doc.c_str(), {telemetry});
}

}  // namespace nimbrel::mixin
