// CoresetTreeServiceSupervisedMixin: the public build, partial build and
// insight operations of the supervised tree services.  Each fixes the public
// signature (targets positional, options keyword-only, exact-type checks by
// the binder) and hands every argument by keyword to the next class, the
// tree service base, which does the work.
#include "mixin.hpp"

namespace nimbrel::mixin {
namespace {

// The annotation strings are given to Signature as parameter and return types; several builds
// share each one.
const char* const kPaths = "Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]]";
const char* const kArrays = "Union[Iterable[Any], Iterable[Iterable[Any]]]";
const char* const kFrames = "Union[Iterator[pd.DataFrame], pd.DataFrame]";
const char* const kQueries = "Union[str, List[str]]";
const char* const kService = "'CoresetTreeService'";

// This one summary serves every partial build; only the parameter entries added by operation_doc
// differ between them.
const char* const kPartialDoc =
    "Add data to the trees (a service without trees is built).  `n_jobs` and\n"
    "`verbose` as for the build.  Returns the service.";

// (keyword the base receives, parameter it comes from)
using Keywords = std::vector<std::pair<std::string, std::string>>;

// The parameters after `self`, each passed on under its own name.
Keywords own_names(const Signature& sig) {
    // Parameters are kept in signature order, and each keyword equals the parameter's own name.
    Keywords out;
    for (const Param& p : sig.params()) {
        if (p.name != "self") out.emplace_back(p.name, p.name);
    }
    return out;
}

}  // namespace

// Collects the parameter names, without self, and has the Python operation_doc helper build the
// documentation from the summary and those names; its result is turned into a std::string.
std::string operation_doc(const ImportsPtr& d, const char* summary, const Signature& sig) {
    py::list names;
    for (const Param& p : sig.params()) {
        if (p.name != "self") names.append(py::str(p.name));
    }
    return py::str((*d)["operation_doc"](summary, names)).cast<std::string>();
}

namespace {

// A public operation that hands its arguments, by keyword and in `keywords`
// order, to the operation of the same name on the next class; its
// documentation is `summary` and the entries of its parameters.
void forwarding(ClassBuilder& b, const ImportsPtr& d, Signature sig, const char* summary,
                Keywords keywords = {}) {
    // Without an explicit mapping, every parameter is passed on under its own name. An explicit
    // mapping renames keywords and also sets which parameters are passed and in what order.
    if (keywords.empty()) keywords = own_names(sig);
    // super(cls, self) starts the lookup after this class, not after self's own type, so a
    // subclass that inherits the method does not land back on it.
    const ClassRef cls = b.ref();
    const std::string name = sig.name();
    // The doc and the name are taken before sig is moved into b.method below.
    const std::string doc = operation_doc(d, summary, sig);
    // The telemetry entry from the imports is handed over along with the documentation.
    b.method(std::move(sig),
             [cls, name, keywords](const Args& a) -> py::object {
                 py::dict kw;
                 // Every mapped parameter is passed, including those left at their defaults, so
                 // the base receives its defaults from this signature.
                 for (const auto& [keyword, param] : keywords) kw[py::str(keyword)] = a[param.c_str()];
                 return super(cls, a["self"]).attr(name.c_str())(**kw);
             },
             doc.c_str(), {(*d)["telemetry"]});
}

// Only the paths are positional; the reader options, seq, n_jobs and verbose are keyword-only. The
// reader defaults to pandas read_csv and verbose to 1. Build and partial build share this
// signature and differ only in name.
Signature file_build(const ImportsPtr& d, const char* name) {
    return Signature(name)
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
        .returns(kService);
}

// target_type is set per operation: build_from_df accepts Series targets, while its partial build
// passes the frame-only type.
Signature df_build(const char* name, const char* target_type) {
    return Signature(name)
        .arg("self")
        .arg("datasets", kFrames)
        .arg("target_datasets", py::none(), target_type)
        .kwonly("seq", py::none(), "Any")
        .kwonly("copy", py::bool_(false), "bool")
        .kwonly("n_jobs", py::none(), "int")
        .kwonly("verbose", py::int_(1), "int")
        .returns(kService);
}

// y is required here. The message used when it is missing is built once per operation name, at
// registration, by missing_target_message.
Signature array_build(const ImportsPtr& d, const char* name) {
    return Signature(name)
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
        .returns(kService)
        .when_missing("y", py::str((*d)["missing_target_message"](name)).cast<std::string>());
}

// The query is positional; the connection settings, seq, local_copy_dir, n_jobs and verbose are
// keyword-only.
Signature databricks_build(const char* name) {
    return Signature(name)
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
        .returns(kService);
}

}  // namespace

// Every operation registered here forwards to the base; apart from the file insights, each
// forwards under its own parameter names.
void add_supervised_builds(ClassBuilder& b, const ImportsPtr& d) {
    forwarding(b, d, file_build(d, "build_from_file"),
               "Build the coreset trees from files: a file, a list of files, a directory or\n"
               "a list of directories, local or in cloud storage; target files hold one\n"
               "column each.  `reader_f` (a pandas-like reader) is called with\n"
               "`reader_kwargs`; `reader_chunk_size_param_name` names its chunked-reading\n"
               "parameter (found automatically; \"ignore\" reads whole files);\n"
               "`local_copy_dir` caches copies of cloud files.  A build may be made once;\n"
               "add data with partial_build_from_file.  Returns the service.");
    forwarding(b, d, file_build(d, "partial_build_from_file"), kPartialDoc);
    forwarding(b, d,
               df_build("build_from_df",
                        "Union[Iterator[Union[pd.DataFrame, pd.Series]], pd.DataFrame, pd.Series]"),
               "Build the coreset trees from a data frame or an iterator of data frames\n"
               "(targets inside them or in `target_datasets`, one column each).  With\n"
               "`copy` the input is copied before processing.  A build may be made once;\n"
               "add data with partial_build_from_df.  Returns the service.");
    forwarding(b, d, df_build("partial_build_from_df", kFrames), kPartialDoc);
    forwarding(b, d, array_build(d, "build"),
               "Build the coreset trees from arrays or iterators of arrays.  `props` are\n"
               "not used for the coreset but can filter samples and reach the\n"
               "`select_from_function` of get_cleaning_samples.  A build may be made once;\n"
               "add data with partial_build.  Returns the service.");
    forwarding(b, d, array_build(d, "partial_build"), kPartialDoc);
    // The base reads a list of paths under the name `file_paths`.
    forwarding(b, d,
               Signature("build_from_file_insights")
                   .arg("self")
                   .arg("file_path", kPaths)
                   .arg("target_file_path", py::none(), kPaths)
                   .arg("reader_f", (*d)["pd"].attr("read_csv"))
                   .arg("reader_kwargs", py::none())
                   .arg("reader_chunk_size_param_name", py::none())
                   .returns("Dict"),
               "Insights into the trees a build from these files would make, without building.",
               {{"file_paths", "file_path"},
                {"reader_f", "reader_f"},
                {"target_file_path", "target_file_path"},
                {"reader_kwargs", "reader_kwargs"},
                {"reader_chunk_size_param_name", "reader_chunk_size_param_name"}});
    // Unlike the frame builds, these insights take no seq, copy, n_jobs or verbose, and their
    // targets use the frame-only type.
    forwarding(b, d,
               Signature("build_from_df_insights")
                   .arg("self")
                   .arg("datasets", kFrames)
                   .arg("target_datasets", py::none(), kFrames)
                   .returns("Dict"),
               "Insights into the trees a build from these frames would make, without building.");
    // y defaults to None here, whereas build and partial_build require it.
    forwarding(b, d,
               Signature("build_insights")
                   .arg("self")
                   .arg("X", "Union[Iterable, Iterable[Iterable]]")
                   .arg("y", py::none(), kArrays)
                   .returns("Dict"),
               "Insights into the trees a build from these arrays would make, without building.");
    forwarding(b, d, databricks_build("build_from_databricks"),
               "Build the coreset trees from the results of Databricks SQL queries (one\n"
               "query or a list); `catalog`, `schema` and `http_path` fall back to the\n"
               "configuration; `local_copy_dir` keeps a local copy of the results, used\n"
               "again when present.  Returns the service.");
    // The partial Databricks build reuses the full signature under its own name, with the shared
    // partial-build summary.
    forwarding(b, d, databricks_build("partial_build_from_databricks"), kPartialDoc);
}

}  // namespace nimbrel::mixin
