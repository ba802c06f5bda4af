// Build sources beyond files, frames and arrays: torch tensors and TensorFlow
// datasets, which become one in-memory frame each, and Databricks query results,
// streamed chunk by chunk (or read back from a complete local copy).
#include "service_foundation.hpp"

namespace nimbrel::service_foundation {
namespace {

// `self._build_from_df([frame], <extra>, **params)`: `extra` holds the keywords a
// source adds itself; one given again in `params` is refused as a call would.
py::object build_from_frame(py::handle self, py::object frame, py::dict extra,
                            const py::dict& params) {
    merge_keywords("_build_from_df", extra, params);
    py::list datasets;
    datasets.append(std::move(frame));
    return self.attr("_build_from_df")(datasets, **extra);
}

py::object tensorflow_frame(const Context& c, py::handle dataset) {
    // Imported on use: TensorFlow is an optional extra and slow to load.
    const py::object& tfds = (*c.d)["tensorflow_datasets"];
    py::object frame = tfds.attr("as_dataframe")(*py::reinterpret_borrow<py::object>(dataset));
    return (*c.d)["pd"].attr("DataFrame")(frame);
}

py::dict partial_keyword(bool partial) {
    py::dict extra;
    extra["partial"] = py::bool_(partial);
    return extra;
}

// One stream of the chunks of every query in `queries` (one SQL text or an
// iterable of them), query after query.  Lazy: a query runs only when its first
// chunk is asked for, after the previous query's last chunk.
py::object query_chunks(const Context& c, py::object manager, py::object chunk_size,
                        py::handle queries) {
    py::object get_data = py::cpp_function(
        [manager, chunk_size](py::object query) {
            return manager.attr("get_data")(query, "chunk_size"_a = chunk_size);
        });
    py::object sources = py::isinstance<py::str>(queries)
                             ? py::object(py::make_tuple(queries))
                             : py::reinterpret_borrow<py::object>(queries);
    py::object chain = (*c.d)["itertools"].attr("chain").attr("from_iterable");
    return chain((*c.d)["map"](get_data, sources));
}

py::object build_from_databricks(const Context& c, const Args& a) {
    py::object self = a["self"];
    const py::dict params = a["params"];
    const Imports& d = *c.d;
    py::object copy_dir = a["local_copy_dir"];
    if (!copy_dir.is_none()) {
        copy_dir = d["pathlib"].attr("Path")(copy_dir);
        // Only a copy whose every chunk reached the disk is reused; its files come
        // back in the order the chunks arrived.  The caller's keywords (reader
        // options, sequence, chunk size ...) apply to the copy as to the queries.
        py::object found = d["local_copy_files"](copy_dir);
        if (!found.is_none()) {
            const std::vector<py::object> files = unpack(found, 2);
            return self.attr("_build_from_file")(files[0], files[1], **params);
        }
    }
    py::object connection = d["DatabricksConnection"](
        "catalog"_a = a["catalog"], "schema"_a = a["schema"], "http_path"_a = a["http_path"]);
    py::object manager = d["DatabricksQueryManager"]("connection"_a = connection);
    py::object chunk_size = params.contains("chunk_size") ? py::object(params["chunk_size"])
                                                          : py::object(py::none());
    py::object features = query_chunks(c, manager, chunk_size, a["query"]);
    py::object targets = a["target_query"].is_none()
                             ? py::object(py::none())
                             : query_chunks(c, manager, chunk_size, a["target_query"]);
    if (!copy_dir.is_none()) {
        const std::vector<py::object> streams =
            unpack(d["save_databricks_chunks"](features, targets, copy_dir), 2);
        features = streams[0];
        targets = streams[1];
    }
    return self.attr("_build_from_df")(features, targets, **params);
}

}  // namespace

void add_sources(ClassBuilder& b, const Context& c) {
    b.method(Signature("_build_from_tensorflow_dataset").arg("self").arg("dataset").varkw("params"),
             [c](const Args& a) -> py::object {
                 return build_from_frame(a["self"], tensorflow_frame(c, a["dataset"]),
                                         partial_keyword(false), a["params"]);
             },
             "Build the service from a TensorFlow dataset, as one frame.\n\n"
             "dataset: tuple (tf.data.Dataset, tfds.core.DatasetInfo)")
        .method(Signature("_partial_build_from_tensorflow_dataset")
                    .arg("self")
                    .arg("dataset")
                    .varkw("params"),
                [c](const Args& a) -> py::object {
                    return build_from_frame(a["self"], tensorflow_frame(c, a["dataset"]),
                                            partial_keyword(true), a["params"]);
                },
                "Extend the service with a TensorFlow dataset, as one frame.\n\n"
                "dataset: tuple (tf.data.Dataset, tfds.core.DatasetInfo)")
        .method(Signature("_build_from_tensor").arg("self").arg("dataset").varkw("params"),
                [c](const Args& a) -> py::object {
                    return build_from_frame(a["self"], (*c.d)["pd"].attr("DataFrame")(a["dataset"]),
                                            py::dict(), a["params"]);
                },
                "Build the service from a tensor, as one frame.\n\n"
                "dataset: torch.Tensor")
        .method(Signature("_partial_build_from_tensor").arg("self").arg("dataset").varkw("params"),
                [c](const Args& a) -> py::object {
                    return build_from_frame(a["self"], (*c.d)["pd"].attr("DataFrame")(a["dataset"]),
                                            partial_keyword(true), a["params"]);
                },
                "Extend the service with a tensor, as one frame.\n\n"
                "dataset: torch.Tensor")
        .method(Signature("_build_from_databricks")
                    .arg("self")
                    .arg("query")
                    .arg("target_query", py::none())
                    .kwonly("catalog", py::none(), "Optional[str]")
                    .kwonly("schema", py::none(), "Optional[str]")
                    .kwonly("http_path", py::none(), "Optional[str]")
                    .kwonly("local_copy_dir", py::none(), "Union[str, os.PathLike, None]")
                    .varkw("params"),
                [c](const Args& a) -> py::object { return build_from_databricks(c, a); },
                "Build the service, or extend it, from the results of Databricks SQL queries.\n\n"
                "query: A SQL query or a list of SQL queries.\n"
                "target_query: A SQL query or a list of SQL queries.\n"
                "catalog, schema: Where the queries run; None takes the configured value.\n"
                "http_path: The connector url to use for the query. Can be either an sql "
                "warehouse or a spark cluster.\n"
                "local_copy_dir: The directory to save the local copy of the query.\n"
                "    A complete copy found there is read instead of querying; otherwise the\n"
                "    results are written there while they stream into the build.\n"
                "params: Build keywords, passed on to the build.");
}

}  // namespace nimbrel::service_foundation
