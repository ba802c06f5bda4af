// CoresetTreeServiceSupervisedMixin: the public build, partial build and
// insight operations of the supervised tree services.  Each fixes the public
// signature (targets positional, options keyword-only, exact-type checks by
// the binder) and hands every argument by keyword to the next class, the
// tree service base, which does the work.
#include "mixin.hpp"

namespace nimbrel::mixin {
namespace {

const char* const kPaths = "Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]]";
const char* const kArrays = "Union[Iterable[Any], Iterable[Iterable[Any]]]";
const char* const kFrames = "Union[Iterator[pd.DataFrame], pd.DataFrame]";
const char* const kQueries = "Union[str, List[str]]";
const char* const kService = "'CoresetTreeService'";

const char* const kPartialDoc =
    "Add data to the trees (a service without trees is built).  `n_jobs` and\n"
    "`verbose` as for the build.  Returns the service.";

py::object telemetry(const ImportsPtr& d) { return (*d)["telemetry"]; }

void file_build(ClassBuilder& b, const ImportsPtr& d, const char* name, const char* doc) {
    const ClassRef cls = b.ref();
    b.method(Signature(name)
                 .arg("self")
                 .arg("file_path", kPaths)
                 .arg("target_file_path", py::none(), kPaths)
                 .kwonly("reader_f", (*d)["pd"].attr("read_csv"), "Callable")
                 .kwonly("reader_kwargs", py::none(), "dict")
                 .kwonly("reader_chunk_size_param_name", py::none(), "str")
                 .kwonly("local_copy_dir", py::none(), "str")
                 .kwonly("seq", py::none(), "Any")
                 .kwonly("n_jobs", py::none(), "int")
                 .kwonly("verbose", py::int_(1), "int")
                 .returns(kService),
             [cls, name](const Args& a) -> py::object {
                 return forward(cls, a["self"], name,
                                {{"file_path", a["file_path"]},
                                 {"target_file_path", a["target_file_path"]},
                                 {"reader_f", a["reader_f"]},
                                 {"reader_kwargs", a["reader_kwargs"]},
                                 {"reader_chunk_size_param_name", a["reader_chunk_size_param_name"]},
                                 {"local_copy_dir", a["local_copy_dir"]},
                                 {"seq", a["seq"]},
                                 {"n_jobs", a["n_jobs"]},
                                 {"verbose", a["verbose"]}});
             },
             doc, {telemetry(d)});
}

void df_build(ClassBuilder& b, const ImportsPtr& d, const char* name, const char* target_type,
              const char* doc) {
    const ClassRef cls = b.ref();
    b.method(Signature(name)
                 .arg("self")
                 .arg("datasets", kFrames)
                 .arg("target_datasets", py::none(), target_type)
                 .kwonly("seq", py::none(), "Any")
                 .kwonly("copy", py::bool_(false), "bool")
                 .kwonly("n_jobs", py::none(), "int")
                 .kwonly("verbose", py::int_(1), "int")
                 .returns(kService),
             [cls, name](const Args& a) -> py::object {
                 return forward(cls, a["self"], name,
                                {{"datasets", a["datasets"]},
                                 {"target_datasets", a["target_datasets"]},
                                 {"seq", a["seq"]},
                                 {"copy", a["copy"]},
                                 {"n_jobs", a["n_jobs"]},
                                 {"verbose", a["verbose"]}});
             },
             doc, {telemetry(d)});
}

void array_build(ClassBuilder& b, const ImportsPtr& d, const char* name, const char* doc) {
    const ClassRef cls = b.ref();
    b.method(Signature(name)
                 .arg("self")
                 .arg("X", "Union[Iterable, Iterable[Iterable]]")
                 .arg("y", kArrays)
                 .arg("sample_weight", py::none(), kArrays)
                 .arg("indices", py::none(), kArrays)
                 .arg("props", py::none(), kArrays)
                 .kwonly("seq", py::none(), "Any")
                 .kwonly("copy", py::bool_(false), "bool")
                 .kwonly("n_jobs", py::none(), "int")
                 .kwonly("verbose", py::int_(1), "int")
                 .returns(kService),
             [cls, name](const Args& a) -> py::object {
                 return forward(cls, a["self"], name,
                                {{"X", a["X"]},
                                 {"y", a["y"]},
                                 {"sample_weight", a["sample_weight"]},
                                 {"indices", a["indices"]},
                                 {"props", a["props"]},
                                 {"seq", a["seq"]},
                                 {"copy", a["copy"]},
                                 {"n_jobs", a["n_jobs"]},
                                 {"verbose", a["verbose"]}});
             },
             doc, {telemetry(d)});
}

void databricks_build(ClassBuilder& b, const ImportsPtr& d, const char* name, const char* doc) {
    const ClassRef cls = b.ref();
    b.method(Signature(name)
                 .arg("self")
                 .arg("query", kQueries)
                 .arg("target_query", py::none(), kQueries)
                 .kwonly("catalog", py::none(), "str")
                 .kwonly("schema", py::none(), "str")
                 .kwonly("http_path", py::none(), "str")
                 .kwonly("seq", py::none(), "Any")
                 .kwonly("local_copy_dir", py::none(), "Path")
                 .kwonly("n_jobs", py::none(), "int")
                 .kwonly("verbose", py::int_(1), "int")
                 .returns(kService),
             [cls, name](const Args& a) -> py::object {
                 return forward(cls, a["self"], name,
                                {{"query", a["query"]},
                                 {"target_query", a["target_query"]},
                                 {"catalog", a["catalog"]},
                                 {"schema", a["schema"]},
                                 {"http_path", a["http_path"]},
                                 {"seq", a["seq"]},
                                 {"local_copy_dir", a["local_copy_dir"]},
                                 {"n_jobs", a["n_jobs"]},
                                 {"verbose", a["verbose"]}});
             },
             doc, {telemetry(d)});
}

}  // namespace

py::object forward(const ClassRef& cls, py::handle self, const char* name,
                   std::initializer_list<std::pair<const char*, py::object>> kwargs) {
    py::dict kw;
    for (const auto& [key, value] : kwargs) kw[py::str(key)] = value;
    return super(cls, self).attr(name)(**kw);
}

void add_supervised_builds(ClassBuilder& b, const ImportsPtr& d) {
    file_build(b, d, "build_from_file",
               "Build the coreset trees from files: a file, a list of files, a directory or\n"
               "a list of directories, local or in cloud storage; target files hold one\n"
               "column each.  `reader_f` (a pandas-like reader) is called with\n"
               "`reader_kwargs`; `reader_chunk_size_param_name` names its chunked-reading\n"
               "parameter (found automatically; \"ignore\" reads whole files);\n"
               "`local_copy_dir` caches copies of cloud files.  A build may be made once;\n"
               "add data with partial_build_from_file.  Returns the service.");
    file_build(b, d, "partial_build_from_file", kPartialDoc);
    df_build(b, d, "build_from_df",
             "Union[Iterator[Union[pd.DataFrame, pd.Series]], pd.DataFrame, pd.Series]",
             "Build the coreset trees from a data frame or an iterator of data frames\n"
             "(targets inside them or in `target_datasets`, one column each).  With\n"
             "`copy` the input is copied before processing.  A build may be made once;\n"
             "add data with partial_build_from_df.  Returns the service.");
    df_build(b, d, "partial_build_from_df", kFrames, kPartialDoc);
    array_build(b, d, "build",
                "Build the coreset trees from arrays or iterators of arrays.  `props` are\n"
                "not used for the coreset but can filter samples and reach the\n"
                "`select_from_function` of get_cleaning_samples.  A build may be made once;\n"
                "add data with partial_build.  Returns the service.");
    array_build(b, d, "partial_build", kPartialDoc);

    const ClassRef cls = b.ref();
    b.method(Signature("build_from_file_insights")
                 .arg("self")
                 .arg("file_path", kPaths)
                 .arg("target_file_path", py::none(), kPaths)
                 .arg("reader_f", (*d)["pd"].attr("read_csv"))
                 .arg("reader_kwargs", py::none())
                 .arg("reader_chunk_size_param_name", py::none())
                 .returns("Dict"),
             [cls](const Args& a) -> py::object {
                 // The base reads a list of paths under this name.
                 return forward(cls, a["self"], "build_from_file_insights",
                                {{"file_paths", a["file_path"]},
                                 {"reader_f", a["reader_f"]},
                                 {"target_file_path", a["target_file_path"]},
                                 {"reader_kwargs", a["reader_kwargs"]},
                                 {"reader_chunk_size_param_name", a["reader_chunk_size_param_name"]}});
             },
             "Insights into the trees a build from these files would make, without building.",
             {telemetry(d)});
    b.method(Signature("build_from_df_insights")
                 .arg("self")
                 .arg("datasets", kFrames)
                 .arg("target_datasets", py::none(), kFrames)
                 .returns("Dict"),
             [cls](const Args& a) -> py::object {
                 return forward(cls, a["self"], "build_from_df_insights",
                                {{"datasets", a["datasets"]},
                                 {"target_datasets", a["target_datasets"]}});
             },
             "Insights into the trees a build from these frames would make, without building.",
             {telemetry(d)});
    b.method(Signature("build_insights")
                 .arg("self")
                 .arg("X", "Union[Iterable, Iterable[Iterable]]")
                 .arg("y", py::none(), kArrays)
                 .returns("Dict"),
             [cls](const Args& a) -> py::object {
                 return forward(cls, a["self"], "build_insights", {{"X", a["X"]}, {"y", a["y"]}});
             },
             "Insights into the trees a build from these arrays would make, without building.",
             {telemetry(d)});
    databricks_build(b, d, "build_from_databricks",
                     "Build the coreset trees from the results of Databricks SQL queries (one\n"
                     "query or a list); `catalog`, `schema` and `http_path` fall back to the\n"
                     "configuration; `local_copy_dir` keeps a local copy of the results, used\n"
                     "again when present.  Returns the service.");
    databricks_build(b, d, "partial_build_from_databricks", kPartialDoc);
}

}  // namespace nimbrel::mixin
