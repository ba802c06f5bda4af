// The tree services' documentation texts and the classes that only bind an
// algorithm.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::service_common {

std::string tree_doc(const std::string& intro, const TreeInit& spec,
                     const std::string& model_default) {
    std::string sizing = spec.n_classes ? "n_instances, n_classes, max_memory_gb"
                                        : "n_instances, max_memory_gb";
    std::string text = intro +
        "\n\nThe service decides from " + sizing + " and the number of features (taken\n"
        "from the data) whether to build a real tree or a single coreset over the whole\n"
        "dataset, and derives the chunk size and the coreset size from the same figures\n"
        "unless they are given (less recommended).\n\n"
        "Parameters\n"
        "----------\n"
        "data_manager : DataManagerBase subclass, optional\n"
        "    Reads the data and keeps it locally; by default only the sampled data is\n"
        "    stored, in HDF5 files.\n"
        "data_params : DataParams or dict, optional\n"
        "    Data preprocessing information.\n"
        "data_tuning_params : DataTuningParams or dict, optional\n"
        "    Data tuning information: one training tree per combination of its values.\n"
        "n_instances : int\n"
        "    The total number of instances that will be processed (an estimate will\n"
        "    do); required: the one figure of the decision not taken from the data.\n"
        "max_memory_gb : int, optional\n"
        "    The most memory to use, in GB; the machine's total memory when not given.\n"
        "    Only 80% of either is counted.\n";
    if (spec.n_classes) {
        text +=
            "n_classes : int, optional\n"
            "    The number of classes; taken from the data when not given (from the\n"
            "    first file when several files are given).\n";
    }
    text += std::string("optimized_for : str or list") +
            (spec.optimized_for_required ? "\n" : ", default 'training'\n") +
            "    The main usage of the service: \"training\", \"cleaning\" or both, as a\n"
            "    list.\n"
            "chunk_size : int, optional\n"
            "    The number of instances per tree node; given, it overrides optimized_for,\n"
            "    " + sizing + ". 0 makes one node per input chunk; -1 one\n"
            "    coreset over the entire dataset, when it fits into memory.\n"
            "chunk_by : function, label, or list of labels, optional\n"
            "    Splits the data by this key; given, chunk_size is ignored.\n";
    if (spec.k) {
        text +=
            "k : int, default 8\n"
            "    Only for a service optimized for cleaning: the number of clusters the\n"
            "    cleaning tree's coresets form, and of centroids they generate.\n";
    }
    text +=
        "coreset_params : CoresetParams or dict, optional\n"
        "    Coreset algorithm parameters.\n"
        "working_directory : str or PathLike, optional\n"
        "    Local directory for intermediate data.\n"
        "cache_dir : str or PathLike, optional\n"
        "    For internal use when a saved service is loaded.\n"
        "node_train_function : Callable, optional\n"
        "    Trains a model at tree-node level, called with the keyword arguments of\n"
        "    node_train_function_params.\n"
        "node_train_function_params : dict, optional\n"
        "    Keyword arguments for node_train_function.\n"
        "node_metadata_func : Callable, optional\n"
        "    Stores the user's metadata on each node.\n"
        "chunk_sample_ratio : float, optional\n"
        "    The share, from 0 to 1, of every chunk's instances sampled and kept beside\n"
        "    the coreset for the validation methods (0.5 keeps half of every chunk).\n"
        "model_cls : class, optional\n"
        "    The scikit-learn compatible model class trained on the coreset when fit or\n"
        "    a validation method gets no model instance; by default " + model_default + ".\n";
    if (spec.build_w_estimation) {
        text +=
            "build_w_estimation : bool, default False\n"
            "    Keep estimation state in every coreset of the training tree, so that\n"
            "    sensitivity estimators are built by uniting them.\n";
    }
    return text;
}

py::object build_tree_binding(py::module_& m, const char* name, py::tuple bases,
                              const std::string& doc,
                              const std::vector<std::pair<const char*, py::object>>& attrs,
                              const TreeInit* init, py::handle telemetry) {
    ClassBuilder b(m, name, bases);
    const ClassRef cls = b.ref();
    b.doc(doc.c_str());
    for (const auto& [attr, value] : attrs) b.attr(attr, value);
    if (init != nullptr) {
        b.method(tree_init_signature(*init, py::none()),
                 [cls](const Args& a) -> py::object {
                     py::object self = a["self"];
                     super(cls, self).attr("__init__")(**base_keywords(a, kBaseOrder));
                     return py::none();
                 },
                 nullptr, {py::reinterpret_borrow<py::object>(telemetry)});
    }
    return b.build();
}

}  // namespace nimbrel::service_common
