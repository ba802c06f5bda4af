// The tree services' documentation texts and the classes that only bind an
// algorithm.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::service_common {

// Assembles the class docstring from fixed text plus the spec's flags. n_classes, k,
// optimized_for_required and build_w_estimation each add or change a section, so the documented
// parameters follow the ones tree_init_signature declares for the same spec. model_default goes
// verbatim into the model_cls entry. n_classes_unused matters only when spec.n_classes is false:
// it then adds an n_classes entry saying the value is ignored.
std::string tree_doc(const std::string& intro, const TreeInit& spec,
                     const std::string& model_default, bool n_classes_unused) {
    // These are the figures the size decision reads. The same string is reused in the chunk_size
    // entry, so both places name the same list. With n_classes set it reads "n_instances,
    // n_classes, max_memory_gb".
    std::string sizing = spec.n_classes ? "n_instances, n_classes, max_memory_gb"
                                        : "n_instances, max_memory_gb";
    // The opening sentence of the parameters heading is left open on purpose; the next line closes
    // its parenthesis.
    std::string text = intro +
        "\n\nThe service decides from " + sizing + " and the number of features (taken\n"
        "from the data) whether to build a real tree or a single coreset over the whole\n"
        "dataset, and derives the chunk size and the coreset size from the same figures\n"
        "unless they are given (less recommended).\n\n"
        "Build it once (build, build_from_df, build_from_file, ...; partial_build* add\n"
        "data later), then fit, predict, get_coreset, get_cleaning_samples (a tree\n"
        "optimized for \"cleaning\"), save and load.\n\n"
        "Parameters (keyword-only; every one is optional";
    // With optimized_for required the heading reads "every one is optional but optimized_for)";
    // otherwise it just closes the parenthesis.
    text += spec.optimized_for_required ? " but optimized_for)\n" : ")\n";
    text +=
        "----------\n"
        "data_manager : DataManagerBase subclass instance, optional\n"
        "    Where the rows the trees sample are kept: DataManagerHDF5 (the default, an\n"
        "    HDF5 file in the cache directory), DataManagerSqlite or DataManagerMemory.\n"
        "    By default only the sampled data is stored.\n"
        "data_params : DataParams or dict, optional\n"
        "    What the data's columns are. Keys (all optional):\n"
        "    \"target\": {\"name\": column}, the label column of a supervised service (or\n"
        "        give the targets apart: y=, target_datasets=, target_file_path=);\n"
        "    \"features\": [{\"name\": column, \"dtype\": type}, ...] or column names, the\n"
        "        feature columns in order (default: every other column); a text or\n"
        "        object dtype makes a column categorical, one-hot encoded in training;\n"
        "    \"index\": {\"name\": column}, the user's own index column; without it a\n"
        "        row's index is its position across the data in the order it is read\n"
        "        (a directory's files in sorted name order);\n"
        "    \"properties\": columns kept with the rows but not trained on (cleaning\n"
        "        samples' select_from_function receives them);\n"
        "    \"seq_column\": {\"name\": column, \"granularity\": None, a pandas frequency\n"
        "        such as \"D\" or a function, \"datetime_format\": format}, a sequence\n"
        "        (time) column for the seq_from/seq_to arguments and chunk_by;\n"
        "    \"save_orig\": True also stores the rows as given, for preprocessing_stage\n"
        "        \"original\";\n"
        "    \"save_all\": True stores every row, not only the sampled ones;\n"
        "    \"cat_encoding_method\": \"OHE\" (one-hot, the encoding built).\n"
        "data_tuning_params : DataTuningParams or dict, optional\n"
        "    How the training trees sample; each key takes one value or a list, and\n"
        "    every combination of values makes one training tree (tree_idx 0, 1, ...).\n"
        "    \"coreset_size\": draws per node, an int or a float in (0, 1] (a share of\n"
        "    the chunk size); default from the data. Also \"deterministic_size\" and\n"
        "    \"det_weights_behaviour\"";
    // The classification-only tuning keys are appended after the shared ones. Without n_classes
    // the sentence ends right after "det_weights_behaviour".
    text += spec.n_classes
                ? ", and for classification \"sample_all\" (labels all of\n"
                  "    whose rows are taken), \"class_size\" (draws per label), \"minimum_size\"\n"
                  "    and \"fair\".\n"
                : ".\n";
    text +=
        "n_instances : int, optional\n"
        "    The total number of instances that will be processed (an estimate will\n"
        "    do): the one figure of the decision not taken from the data. Without it,\n"
        "    the first data read stands for the whole.\n"
        "max_memory_gb : int or float, optional\n"
        "    The most memory to use, in GB (a fraction such as 0.25 too); the machine's\n"
        "    total memory when not given.\n"
        "    Only 80% of either is counted.\n";
    // There are three outcomes: a real n_classes entry, an entry marking the value as accepted but
    // unused, or no entry when neither flag is set.
    if (spec.n_classes) {
        text +=
            "n_classes : int, optional\n"
            "    The number of classes; taken from the data when not given (from the\n"
            "    first file when several files are given).\n";
    } else if (n_classes_unused) {
        text +=
            "n_classes : int, optional\n"
            "    Taken for the common constructor and not used: the service has no\n"
            "    classes.\n";
    }
    // The explicit std::string on the left makes every following + a std::string concatenation;
    // the ternary's const char* operand could not be added to a string literal directly. The
    // default shown is "training" unless optimized_for is required.
    text += std::string("optimized_for : str or list") +
            (spec.optimized_for_required ? ", required\n" : ", default \"training\"\n") +
            "    The main usage of the service: \"training\" (a tree whose coresets train\n"
            "    models: fit, get_coreset, get_hyperparameter_tuning_data), \"cleaning\"\n"
            "    (a tree of the most important rows: get_cleaning_samples) or both, as a\n"
            "    list.\n"
            "chunk_size : int, optional\n"
            "    The number of instances per tree leaf; given, it overrides optimized_for,\n"
            "    " + sizing + ". Rows short of a chunk wait for the next\n"
            "    partial build. 0 makes one leaf per input chunk (file chunk, frame or\n"
            "    array); -1 one coreset over the entire dataset, when it fits into memory.\n"
            "chunk_by : function, label, or list of labels, optional\n"
            "    Splits the data by this key (a column, columns, or a function of the\n"
            "    frame); given, chunk_size is ignored.\n";
    // The default of 8 written here matches the py::int_(8) that tree_init_signature gives k.
    if (spec.k) {
        text +=
            "k : int, default 8\n"
            "    Only for a service optimized for cleaning: the number of clusters the\n"
            "    cleaning tree's coresets form, and of centroids they generate (its\n"
            "    coresets use the \"practical\" sensitivity).  It does not set the\n"
            "    model's clusters: fit(n_clusters=...) does (by default the model class's\n"
            "    own count, 8 for KMeans).\n";
    }
    // The coreset_params key list is left unterminated; the branches below either continue it with
    // class-specific keys or close it with a period.
    text +=
        "coreset_params : CoresetParams or dict, optional\n"
        "    Parameters of the coreset class, for every tree, or a dict of them by\n"
        "    usage ({\"training\": ..., \"cleaning\": ...}). Keys: \"algorithm\" (the\n"
        "    sensitivity), \"random_state\" (an int or a numpy Generator: the same seed\n"
        "    gives the same trees, samples and fits), \"dtype\" (\"float32\")";
    // n_classes is tested before k, so a spec with both flags documents only the classification
    // keys here.
    if (spec.n_classes) {
        text +=
            ", \"class_weight\"\n"
            "    (a dict from label to weight) and \"enable_estimation\" (keep the state a\n"
            "    sensitivity estimator is built from).\n";
    } else if (spec.k) {
        text +=
            " and \"k\"\n"
            "    (the clusters of the \"practical\" and \"offline\" sensitivities). The\n"
            "    cleaning tree always uses \"practical\" with the service's k: an\n"
            "    \"algorithm\" given for it is replaced, with a warning.\n";
    } else {
        // With neither flag, the shared key list ends after "dtype".
        text += ".\n";
    }
    text +=
        "working_directory : str or PathLike, optional\n"
        "    Local directory for intermediate data, and where save writes by default.\n"
        "cache_dir : str or PathLike, optional\n"
        "    For internal use when a saved service is loaded.\n"
        "node_train_function : Callable, optional\n"
        "    Trains a model at tree-leaf level: called for every leaf with its coreset\n"
        "    (X, y, weights) and the keyword arguments of node_train_function_params;\n"
        "    what it returns is kept on the leaf.\n"
        "node_train_function_params : dict, optional\n"
        "    Keyword arguments for node_train_function.\n"
        "node_metadata_func : Callable, optional\n"
        "    Stores the user's metadata on each leaf: called with ((X, y), indices,\n"
        "    props) of the leaf's chunk.\n"
        "chunk_sample_ratio : float, optional\n"
        "    The share, from 0 to 1, of every chunk's instances sampled uniformly and\n"
        "    kept beside the coreset (0.5 keeps half of every chunk). fit(resample=True)\n"
        "    picks its best round on these rows, fit(refine=True) refines on them.\n"
        "model_cls : class, optional\n"
        "    The scikit-learn compatible model class trained on the coreset when fit\n"
        "    gets no model instance; by default " + model_default + ".\n";
    // This is the last entry, matching build_w_estimation's place as the final keyword in
    // tree_init_signature.
    if (spec.build_w_estimation) {
        text +=
            "build_w_estimation : bool, default False\n"
            "    Keep estimation state in every coreset of the training tree, so that\n"
            "    sensitivity estimators (get_estimator) are built by uniting them instead\n"
            "    of computing sensitivities again. Needs a tree optimized for\n"
            "    \"training\".\n";
    }
    return text;
}

// Produces the short __init__ docstring by listing the signature's own parameter names, so it
// cannot drift from the declared parameters. The signature is built with None as optimized_for's
// default. Only names and whether a default exists are read, so that value does not matter here.
std::string tree_init_doc(const TreeInit& spec) {
    const Signature sig = tree_init_signature(spec, py::none());
    const auto& params = sig.params();
    std::string text = "Set up the service from keyword arguments:";
    std::string required;
    // Starting at 1 skips self. For params [self, a, b, c] the loop appends " a," then " b" then "
    // and c.", giving "arguments: a, b and c." With one named parameter it gives " a.", because "
    // and " needs i > 1.
    for (std::size_t i = 1; i < params.size(); ++i) {
        const std::size_t left = params.size() - i - 1;  // names after this one
        text += (i + 1 == params.size() && i > 1 ? " and " : " ") + params[i].name +
                (left == 0 ? "." : left == 1 ? "" : ",");
        // Only the last parameter without a default is kept, so the sentence below names at most
        // one. With optimized_for required, that name is optimized_for.
        if (!params[i].default_value) required = params[i].name;
    }
    text += required.empty() ? " Each is optional." : " Only " + required + " is required.";
    text += " The class documentation says what each means.";
    // Lines of at most 79 characters, as help() shows them.
    return py::str(py::module_::import("textwrap").attr("fill")(text, 79)).cast<std::string>();
}

// Creates class name on m with the given bases, docstring and extra class attributes, and returns
// what build produces. With init null, no __init__ is defined here and the bases' constructor is
// used as it is.
py::object build_tree_binding(py::module_& m, const char* name, py::tuple bases,
                              const std::string& doc,
                              const std::vector<std::pair<const char*, py::object>>& attrs,
                              const TreeInit* init, py::handle telemetry) {
    ClassBuilder b(m, name, bases);
    // The reference is taken before build so the __init__ lambda can capture it by value and call
    // super(cls, self).
    const ClassRef cls = b.ref();
    b.doc(doc.c_str());
    for (const auto& [attr, value] : attrs) b.attr(attr, value);
    if (init != nullptr) {
        // The method uses the same signature that tree_init_doc reads, so the docstring's listing
        // and the accepted keywords agree.
        b.method(tree_init_signature(*init, py::none()),
                 [cls](const Args& a) -> py::object {
                     py::object self = a["self"];
                     // Passes exactly the kBaseOrder names, by keyword, to the next __init__ after
                     // cls in self's MRO.
                     super(cls, self).attr("__init__")(**base_keywords(a, kBaseOrder));
                     return py::none();
                 },
                 tree_init_doc(*init).c_str(), {py::reinterpret_borrow<py::object>(telemetry)});
    }
    return b.build();
}

}  // namespace nimbrel::service_common
