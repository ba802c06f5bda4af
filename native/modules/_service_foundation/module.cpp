// nimbrel.services._service_foundation: CoresetServiceBase, the abstract base
// of every coreset service: construction (working directory, private cache
// directory, data manager, parameters), intake of files, frames, arrays,
// tensors and query results into lazy streams of checked datasets, model
// fitting on a coreset, saving and loading, cleaning-sample argument checks.
#include "service_foundation.hpp"

namespace nimbrel::service_foundation {
namespace {

void start(py::module_& m) {
    ModuleStart start(m);
    start.import("abc")
        .import("atexit")
        .import("inspect")
        .import("itertools")
        .import("json")
        .import("os")
        .import("pathlib")
        .import("re")
        .import("shutil")
        .import("uuid")
        .import("datetime")
        .from("typing", {"Any", "Dict", "Iterable", "Iterator", "List", "Optional", "Tuple",
                         "TypeVar", "Union"})
        .import("joblib")
        .import("numpy", "np")
        .import("pandas", "pd")
        .from("sklearn.pipeline", {"Pipeline"})
        .from("sklearn.utils", {"get_tags"})
        .from("scipy.sparse", {"issparse"})
        .from("nimbrel.data.storage.storage_manager", {"StorageManager"})
        .from("nimbrel.services.common",
              {"CoresetParams", "PreprocessingParams", "DataTuningParams"})
        .from("nimbrel.services.helpers", {"JSONEncoderExtra"})
        .from("nimbrel.data", {"DataManagerBase", "DataParams", "Dataset", "TargetField",
                               "get_working_directory", "resolve_manager_cls"})
        .import("nimbrel.data.helpers", "data_helpers")
        .from("nimbrel.data", {"DefaultDataManager"})
        .from("nimbrel.configuration", {"NimbrelConfiguration"})
        .from("nimbrel.data.utils", {"deserialize_function", "manager_cls_named", "refuse_unencodable_path", "decoded_path", "path_arg"})
        .from("nimbrel.data.databricks.connection", {"DatabricksConnection"})
        .from("nimbrel.utils", {"user_warning"})
        .from("nimbrel.common", {"fit_thread_limits"})
        .from("nimbrel.data.storage.atomic", {"remove_orphans", "remove_strays", "mark_owner", "remove_stray_staging", "writer_host"})
        .from("nimbrel.data.databricks.manager", {"DatabricksQueryManager"})
        .from("nimbrel.data.databricks.utils",
              {"save_databricks_chunks", "PREFIX", "TARGET_PREFIX", "local_copy_files"})
        .from("nimbrel.services._encoding", {"EncodedDataMixin", "MODEL_DIGEST_KEY"})
        .from("nimbrel._params_repr", {"ParamsReprMixin"})
        .from("nimbrel._data_checks",
              {"two_dimensional_message", "missing_column_message", "frame_source",
               "differing_rows_message"});
    start.keep("module", m);
    start.keep("unclaimed_cache_dirs", py::set());
    start.keep("cache_dir_owners", py::dict());
    // The services that own a cache directory, by its path, so that what is
    // still alive at interpreter exit can be cleaned up then; and the
    // ".nimbrel_cache" roots this process made, with its id.
    start.keep("cache_dir_services", import_attr("weakref", "WeakValueDictionary")());
    start.keep("created_cache_roots", py::dict());
    // The lazy stages of the build pipeline.
    // A save directory that names an existing file: a bad argument (ValueError),
    // still caught by code that expects the assertion this check once was.
    PyObject* dir_error = PyErr_NewException(
        "nimbrel.services._service_foundation.SaveDirectoryError",
        py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_AssertionError)).ptr(),
        nullptr);
    if (dir_error == nullptr) throw py::error_already_set();
    m.attr("SaveDirectoryError") = py::reinterpret_steal<py::object>(dir_error);
    start.keep("SaveDirectoryError", m.attr("SaveDirectoryError"));
    start.keep("map", import_attr("builtins", "map"));
    start.keep("zip", import_attr("builtins", "zip"));
    start.on_use("tensorflow_datasets", "tensorflow_datasets");
    const ImportsPtr d = start.imports();

    py::object type_var = m.attr("TypeVar");
    m.attr("DataManagerT") = type_var("DataManagerT", "bound"_a = m.attr("DataManagerBase"));
    m.attr("CoresetServiceBaseT") = type_var("CoresetServiceBaseT", "bound"_a = "CoresetServiceBase");
    m.attr("MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE") = py::str(
        "Missing target (y). Please provide target data or use the class data_param input "
        "parameter to specify the target column.");
    m.attr("DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE") = import_attr(
        "nimbrel._data_checks", "DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE");
    m.attr("DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE") = py::str(
        "The weight data has a different number of data instances compared to the feature data");

    // Services print as they were made: class name and the arguments given.
    ClassBuilder b(m, "CoresetServiceBase",
                   py::make_tuple(m.attr("ParamsReprMixin"), m.attr("abc").attr("ABC")));
    b.doc("Abstract base of every coreset service.")
        .attr("data_manager_cls", m.attr("DefaultDataManager"))
        .attr("_coreset_params_cls", m.attr("CoresetParams"))
        .attr("_data_tuning_params_cls", m.attr("DataTuningParams"))
        .attr("_coreset_cls", py::none())
        .attr("model_cls", py::none())
        .attr("create_cache_dir", py::bool_(true))
        .attr("_is_classification", py::bool_(false))
        .annotation("_is_classification", "bool")
        .annotation("_is_supervised", "bool");
    const Context c{d, b.ref()};
    add_construction(b, c);
    add_intake(b, c);
    add_sources(b, c);
    add_fit(b, c);
    add_persistence(b, c);
    add_cleaning(b, c);
    b.build();
    start.done();
}

}  // namespace
}  // namespace nimbrel::service_foundation

PYBIND11_MODULE(_service_foundation, m) { nimbrel::service_foundation::start(m); }
