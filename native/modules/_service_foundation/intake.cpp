// The build pipeline: files are read into frames, frames (with the target
// inside or in separate frames) and numpy dataset tuples are normalised,
// optionally copied, preprocessed by the data manager and handed to
// _build_internal as one lazy stream.  Input may be larger than memory, so
// every stage handles one item when the consumer asks for it.
#include "intake.hpp"

namespace nimbrel::service_foundation {

namespace {

// The check of each dataset the data manager made from frames, applied as the
// build pulls it.
py::cpp_function processed_check(const ImportsPtr& d, py::object self) {
    return py::cpp_function(
        [d, self](py::handle ds) -> py::object {
            py::object X = ds.attr("X");
            py::object y = ds.attr("y");
            py::object w = ds.attr("sample_weight");
            if (truthy(self.attr("is_supervised")) && y.is_none()) {
                raise_message(*d, PyExc_ValueError,
                              "MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE");
            }
            check_same_rows(*d, X, y, "DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE",
                            "y");
            check_same_rows(*d, X, w, "DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE",
                            "sample_weight");
            return py::reinterpret_borrow<py::object>(ds);
        },
        py::name("_check_processed_dataset"));
}

// The check that each frame holds the target column the data parameters
// name: without it the rows would only be refused later as lacking a target,
// with no word of the column that was looked for.
py::cpp_function target_column_check(const ImportsPtr& d, py::object name) {
    return py::cpp_function(
        [d, name](py::object frame) -> py::object {
            if (frame.is_none()) return frame;
            py::object columns = frame.attr("columns");
            if (!truthy(columns.attr("__contains__")(name))) {
                raise(PyExc_ValueError,
                      utf8((*d)["missing_column_message"]("target", name, columns,
                                                          (*d)["frame_source"](frame))));
            }
            return frame;
        },
        py::name("_check_target_column"));
}

void close_frames(py::handle frames) {
    if (frames.is_none()) return;
    py::object close = py::getattr(frames, "close", py::none());
    if (!close.is_none()) close();
}

py::object build_from_file(const Args& a) {
    py::object self = a["self"];
    py::object manager = self.attr("data_manager");
    py::object target_path = a["target_file_path"];
    // A directory's files are read in name order, always: the positions that
    // coreset and cleaning indices give count rows across the files in the
    // order they were read, so that order must be one the caller can know
    // (and feature and target files are paired one to one by it).
    py::dict read_kw("reader_f"_a = a["reader_f"], "reader_kwargs"_a = a["reader_kwargs"],
                     "sort_by_name"_a = py::bool_(true),
                     "local_copy_dir"_a = a["local_copy_dir"]);
    py::object frames = manager.attr("read_file")(a["file_path"], **read_kw);
    py::object targets = py::none();
    try {
        if (!target_path.is_none()) targets = manager.attr("read_file")(target_path, **read_kw);
        py::dict params = a["params"];
        self.attr("_build_from_df")(frames, targets, **params);
    } catch (...) {
        // A failed build stops reading now: its files (and a worker reading
        // ahead) are closed at once, not when the error's traceback, which
        // keeps the streams alive, is dropped.  The build's error is the one
        // raised; a failure to close is reported beside it.
        for (py::handle stream : {py::handle(targets), py::handle(frames)}) {
            try {
                close_frames(stream);
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("closing the files of a failed build");
            }
        }
        throw;
    }
    return self;
}

py::object build_from_df(const ImportsPtr& d, const Args& a) {
    py::object self = a["self"];
    py::dict params = a["params"];
    params["chunk_by"] = self.attr("_make_chunk_by_params")(params.attr("get")("seq"));

    py::object frames = self.attr("_norm_dfs")(a["datasets"]);
    py::object data_params = self.attr("data_manager").attr("data_params");
    const bool target_must_be_valid = truthy(self.attr("is_supervised")) &&
                                      !data_params.is_none() &&
                                      data_params.attr("target").is_none();
    py::object targets = self.attr("_norm_dfs")(a["target_datasets"], target_must_be_valid);
    if (targets.is_none() && truthy(self.attr("is_supervised")) && !data_params.is_none() &&
        !data_params.attr("target").is_none()) {
        frames = (*d)["map"](target_column_check(d, data_params.attr("target").attr("name")),
                             frames);
    }
    if (a.truthy("copy")) {
        frames = self.attr("_copy_datasets")(frames);
        if (!targets.is_none()) targets = self.attr("_copy_datasets")(targets);
    }
    py::object stream = targets.is_none() ? frames : (*d)["zip"](frames, targets);
    stream = self.attr("_preprocess_df")(stream, **params);
    stream = (*d)["map"](processed_check(d, self), stream);
    self.attr("_build_internal")(stream, **params);
    return self;
}

py::object build(const Args& a) {
    py::object self = a["self"];
    py::dict params = a["params"];
    py::object stream = self.attr("_norm_datasets")(a["datasets"]);
    params["chunk_by"] = self.attr("_make_chunk_by_params")(params.attr("get")("sequence"));
    if (a.truthy("copy")) stream = self.attr("_copy_datasets")(stream);
    stream = self.attr("_preprocess_datasets")(stream, **params);
    self.attr("_build_internal")(stream, **params);
    return self;
}

py::object preprocess_datasets(const ImportsPtr& d, const Args& a) {
    py::object manager = a["self"].attr("data_manager");
    py::iterator it = py::iter(a["datasets"]);
    // The manager learns the columns from the first dataset, which then goes
    // back in front of the stream.
    PyObject* first_ptr = PyIter_Next(it.ptr());
    if (first_ptr == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    py::object first = py::reinterpret_steal<py::object>(first_ptr);
    manager.attr("init_from_dataset")(first[py::int_(0)], first[py::int_(1)], first[py::int_(2)]);
    py::object chained = (*d)["itertools"].attr("chain")(py::make_tuple(first), it);
    return (*d)["map"](manager.attr("preprocess_dataset"), chained);
}

py::object copy_item(py::handle item) {
    if (py::isinstance<py::tuple>(item) || py::isinstance<py::list>(item)) {
        py::list members;
        for (py::handle m : item) {
            members.append(m.is_none() ? py::object(py::none()) : py::object(m.attr("copy")()));
        }
        return py::tuple(members);
    }
    return item.attr("copy")();
}

py::object prepare_datasets_from_df(const ImportsPtr& d, const Args& a) {
    py::object self = a["self"];
    py::object frames = self.attr("_norm_dfs")(a["datasets"]);
    py::object targets = self.attr("_norm_dfs")(a["target_datasets"]);
    if (targets.is_none()) return frames;
    py::object data_params = self.attr("data_manager").attr("data_params");
    if (!truthy(data_params.attr("target"))) {
        data_params.attr("target") = (*d)["TargetField"]("name"_a = "y");
    }
    py::cpp_function append(
        [data_params](py::object frame, py::handle target) -> py::object {
            if (frame.is_none() || target.is_none()) return frame;
            // The target goes into a shallow copy: the caller's frame stays as
            // it was, and no feature data is copied.
            py::object out = frame.attr("copy")("deep"_a = false);
            py::object values = target.attr("iloc")[py::make_tuple(
                py::slice(py::none(), py::none(), py::none()), py::int_(0))];
            set_column(out, data_params.attr("target").attr("name"), values.attr("to_numpy")());
            return out;
        },
        py::name("_append"));
    return (*d)["map"](append, frames, targets);
}

}  // namespace

void add_intake(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    add_intake_checks(b, c);

    b.method(Signature("_build_from_file")
                 .arg("self")
                 .arg("file_path")
                 .arg("target_file_path", py::none())
                 .kwonly("reader_f", (*d)["pd"].attr("read_csv"))
                 .kwonly("reader_kwargs", py::none(), "dict")
                 .kwonly("local_copy_dir", py::none(), "str")
                 .varkw("params"),
             [](const Args& a) { return build_from_file(a); },
             "Build from files read by the data manager (a path, a directory or several); "
             "with target files, features and targets are paired file by file in name "
             "order.")
        .method(Signature("_prepare_datasets_from_df")
                    .arg("self")
                    .arg("datasets")
                    .arg("target_datasets", py::none()),
                [d](const Args& a) { return prepare_datasets_from_df(d, a); },
                "Feature frames, each with its target frame's values as the target column "
                "(\"y\" unless the data parameters name one), lazily; the caller's frames are "
                "left unchanged.")
        .method(Signature("_preprocess_df").arg("self").arg("datasets").varkw("kwargs"),
                [](const Args& a) -> py::object {
                    py::dict kw = a["kwargs"];
                    return a["self"].attr("data_manager").attr("init_and_preprocess")(a["datasets"],
                                                                                    **kw);
                })
        .method(Signature("_preprocess_datasets").arg("self").arg("datasets").varkw("kwargs"),
                [d](const Args& a) { return preprocess_datasets(d, a); },
                "The data manager's datasets, lazily; the manager is initialised from the "
                "first one.")
        .method(Signature("_build_from_df")
                    .arg("self")
                    .arg("datasets")
                    .arg("target_datasets", py::none())
                    .arg("copy", py::bool_(false))
                    .varkw("params"),
                [d](const Args& a) { return build_from_df(d, a); },
                "Build from one frame or an iterable of frames, with the target inside them "
                "or in separate target frames.");

    add_intake_typing(b, c);

    b.staticmethod(Signature("_copy_datasets").arg("datasets"),
                   [d](const Args& a) -> py::object {
                       return (*d)["map"](py::cpp_function(&copy_item, py::name("_copy")),
                                          a["datasets"]);
                   },
                   "Create a copy of all sub-arrays (numpy or DataFrames), lazily; a tuple or "
                   "list comes out as a plain tuple.")
        .method(Signature("_build").arg("self").arg("datasets", py::none())
                    .arg("copy", py::bool_(false)).varkw("params"),
                [](const Args& a) { return build(a); },
                "Build from one dataset tuple (indices, X, y, sample weights, properties) or "
                "an iterable of them.");
}

}  // namespace nimbrel::service_foundation
