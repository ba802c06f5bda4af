// What every build path shares before the data manager sees the input: the
// accepted container shapes, array and frame types, the presence of a target,
// the feature shape and equal row counts, all checked lazily as the build
// consumes the stream; and the chunking mode of a build call.
#include "intake.hpp"

namespace nimbrel::service_foundation {

// Looks up the text as an attribute of the module object kept under "module", so `name` must be
// one of the message constants set on it.
py::object message(const Imports& d, const char* name) { return d["module"].attr(name); }

[[noreturn]] void raise_message(const Imports& d, py::handle type, const char* name) {
    raise(type, utf8(message(d, name)));
}

py::object rows(py::handle array) { return array.attr("shape")[py::int_(0)]; }

// A missing `other` (None) passes. Otherwise both row counts are read from shape[0]. For example,
// X with 100 rows and y with 99 raises ValueError with the module message, 100, 99 and "y".
void check_same_rows(const Imports& d, py::handle X, py::handle other, const char* name,
                     const char* other_name) {
    if (other.is_none()) return;
    const py::object n_X = rows(X);
    const py::object n_other = rows(other);
    if (compare(n_X, n_other, Py_EQ)) return;
    raise(PyExc_ValueError,
          utf8(d["differing_rows_message"](message(d, name), n_X, n_other, other_name)));
}

// A label that is already present is replaced at its position, found with get_loc. A new label is
// inserted at position len(columns), which puts it last.
void set_column(py::handle frame, py::handle label, py::handle values) {
    py::object columns = frame.attr("columns");
    if (truthy(columns.attr("__contains__")(label))) {
        frame.attr("isetitem")(columns.attr("get_loc")(label), values);
    } else {
        frame.attr("insert")(py::len(columns), label, values);
    }
}

namespace {

// None passes through as None, so optional members such as y or sample_weight may be absent.
// Anything that is not a numpy array is refused. Pandas objects get the extra pointer to the frame
// builds.
py::object check_dataset(const Imports& d, py::handle dataset) {
    py::object helpers = d["data_helpers"];
    if (dataset.is_none()) return py::none();
    if (!truthy(helpers.attr("is_ndarray")(dataset))) {
        // A frame is a build of its own kind, which the array builds only
        // have to point to.
        const std::string frames =
            truthy(helpers.attr("is_pd_array")(dataset))
                ? ": build from data frames with build_from_df (partial_build_from_df adds them)"
                : "";
        raise(PyExc_ValueError, "All arrays must be numpy arrays. Found array of type " +
                                    utf8(dataset.attr("__class__").attr("__name__")) + frames);
    }
    return helpers.attr("to_ndarray")(dataset);
}

// None passes through. Any pandas object accepted by is_pd_array is returned by to_df as a
// DataFrame.
py::object check_df(const Imports& d, py::handle dataset) {
    py::object helpers = d["data_helpers"];
    if (dataset.is_none()) return py::none();
    if (!truthy(helpers.attr("is_pd_array")(dataset))) {
        raise(PyExc_ValueError,
              "All arrays must be pandas DataFrame or pandas Series. Found array of type " +
                  utf8(dataset.attr("__class__").attr("__name__")));
    }
    return helpers.attr("to_df")(dataset);
}

// One input tuple of arrays as a checked Dataset.
py::object to_dset(const Imports& d, py::handle self, py::handle item) {
    py::list members;
    // The check is looked up on self, so a subclass's _check_dataset is the one applied to each
    // member.
    py::object check = self.attr("_check_dataset");
    for (py::handle m : item) members.append(check(m));
    // The members are passed by position, so the tuple must follow Dataset's field order.
    py::object ds = d["Dataset"](*members);
    py::object y = ds.attr("y");
    // The target presence is checked before any reshaping. For a supervised service, a tuple
    // without y fails here, even when X is also missing.
    if (truthy(self.attr("is_supervised")) && y.is_none()) {
        raise(PyExc_ValueError, "Missing target (y). Please provide target data.");
    }
    // A two-dimensional y is flattened with y_to1d. The Dataset gets the new y through _replace,
    // so the rest of its fields are kept.
    if (!y.is_none() && compare(y.attr("ndim"), py::int_(2), Py_EQ)) {
        y = d["data_helpers"].attr("y_to1d")(y);
        ds = ds.attr("_replace")("y"_a = y);
    }
    py::object X = ds.attr("X");
    if (X.is_none()) {
        raise(PyExc_ValueError, "Feature data must have shape of (`n_samples`,`n_features`).");
    }
    // Only a two-dimensional X passes. For example, shape (5,) is refused with the message built
    // from that shape.
    if (py::len(X.attr("shape")) != 2) {
        raise(PyExc_ValueError, utf8(d["two_dimensional_message"](X.attr("shape"))));
    }
    // Both row checks come after the reshape of y, so y's count is that of the flattened target.
    check_same_rows(d, X, y, "DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE", "y");
    py::object w = ds.attr("sample_weight");
    check_same_rows(d, X, w, "DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE",
                    "sample_weight");
    // Refused on intake, before anything is stored: the package's weight rule
    // (the values as given stay in the dataset).
    if (!w.is_none()) {
        check_sample_weight(w, X, py::kwargs(py::dict("dtype"_a = d["np"].attr("float64"),
                                                      "name"_a = "sample_weight")));
    }
    return ds;
}

py::object norm_datasets(const ImportsPtr& d, py::object self, py::object datasets) {
    // A single tuple is wrapped into a one-item tuple, so map iterates over datasets and not over
    // one dataset's fields. For example, (X, y) becomes ((X, y),). Any other iterable of tuples
    // passes as it is.
    if (py::isinstance<py::tuple>(datasets)) datasets = py::make_tuple(datasets);
    py::cpp_function to_dset_fn(
        [d, self](py::handle item) { return to_dset(*d, self, item); }, py::name("_to_dset"));
    // Builtin map makes this lazy. Each tuple is checked only when the build pulls it, so an error
    // surfaces mid-stream.
    return (*d)["map"](to_dset_fn, datasets);
}

py::object norm_dfs(const ImportsPtr& d, py::object self, py::object datasets, bool must_be_valid) {
    // A single dataset is wrapped into a one-item tuple for the same reason as in _norm_datasets.
    if (truthy((*d)["data_helpers"].attr("is_dataset")(datasets))) datasets = py::make_tuple(datasets);
    if (datasets.is_none()) {
        if (must_be_valid) {
            raise_message(*d, PyExc_ValueError,
                          "MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE");
        }
        return py::none();
    }
    py::cpp_function verify(
        [d, self, must_be_valid](py::handle item) -> py::object {
            // A None item is refused only when valid target frames are required. Otherwise it
            // reaches _check_df, which returns None for it.
            if (must_be_valid && item.is_none()) {
                raise_message(*d, PyExc_ValueError,
                              "MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE");
            }
            return self.attr("_check_df")(item);
        },
        py::name("_verify_df"));
    return (*d)["map"](verify, datasets);
}

py::object make_chunk_by_params(const Imports& d, py::handle self, py::object new_sequence) {
    py::object manager = self.attr("data_manager");
    // seq_column is read afresh on each use, not cached. seq_entry returns None when no seq_column
    // is set.
    auto seq_column = [&]() -> py::object { return manager.attr("data_params").attr("seq_column"); };
    auto seq_entry = [&](const char* key) -> py::object {
        py::object column = seq_column();
        if (column.is_none()) return py::none();
        return column.attr("get")(key);
    };
    py::object chunk_by = self.attr("chunk_by");
    const py::str every_build("every_build");

    // The mode may come from the service's chunk_by or from seq_column's chunk_by, but not both.
    if (truthy(seq_column()) && truthy(seq_entry("chunk_by")) && truthy(chunk_by)) {
        raise(PyExc_ValueError,
              "Both `chunk_by` and `seq_column.chunk_by` are defined. Please remove one of them.");
    }
    const bool column_every_build =
        truthy(seq_column()) && compare(seq_entry("chunk_by"), every_build, Py_EQ);
    // "every_build" from either source takes this branch, and the call's sequence value is
    // recorded for it.
    if (column_every_build || compare(chunk_by, every_build, Py_EQ)) {
        py::object format = seq_entry("datetime_format");
        py::object internal = manager.attr("data_params_internal");
        py::object current = internal.attr("seq_every_build");
        // With a datetime_format, every call must supply a sequence. A value of 0 or any other
        // falsy value counts as not supplied. An unparseable value is coerced to NaT and refused.
        if (truthy(format)) {
            if (!truthy(new_sequence)) {
                raise(PyExc_ValueError,
                      "When using 'every_build' chunking together with a 'datetime_format', a "
                      "'seq' must be passed for every build call.");
            }
            py::object pd = d["pd"];
            py::object parsed =
                pd.attr("to_datetime")(new_sequence, "format"_a = format, "errors"_a = "coerce");
            // The parsed value only validates; the value recorded is the one given.
            if (parsed.is(pd.attr("NaT"))) {
                raise(PyExc_ValueError,
                      "Invalid 'seq' passed for 'every_build' chunking with 'granularity' "
                      "defined. Expected format: " + str(format) + ", value passed: " +
                          str(new_sequence));
            }
        } else if (!truthy(new_sequence) && !truthy(current)) {
            new_sequence = py::int_(1);
            d["user_warning"](
                "No 'sequence' defined for 'every_build' chunking. Defaulting to 'sequence' = 1.");
        } else if (!truthy(new_sequence)) {
            // Later calls without a sequence continue from the recorded value, for example 3
            // becomes 4. A recorded value that cannot take + 1 gives a TypeError with the integer
            // message.
            try {
                new_sequence = current + py::int_(1);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw;
                raise_in_except(e, PyExc_TypeError,
                                "Invalid 'sequence' passed for 'every_build' chunking. Expected "
                                "integer.");
            }
        }
        // The recorded value on data_params_internal is what the next call without a sequence
        // continues from.
        internal.attr("seq_every_build") = new_sequence;
        return every_build;
    }
    // Only the value True itself selects seq_column chunking, because this is an identity test. A
    // truthy value such as 1 does not.
    if (truthy(seq_column()) && seq_entry("chunk_by").is(py::bool_(true))) {
        return py::str("seq_column");
    }
    // Otherwise the service's own chunk_by is returned unchanged, None included.
    return chunk_by;
}

}  // namespace

void add_intake_checks(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    b.method(Signature("_norm_datasets").arg("self").arg("datasets"),
             [d](const Args& a) { return norm_datasets(d, a["self"], a["datasets"]); },
             "A lazy stream of checked Datasets, one per input dataset (a tuple of arrays "
             "in Dataset field order); one tuple is a one-item stream.")
        .method(Signature("_norm_dfs")
                    .arg("self")
                    .arg("datasets")
                    .arg("target_df_must_be_valid", py::bool_(false)),
                [d](const Args& a) {
                    return norm_dfs(d, a["self"], a["datasets"], a.truthy("target_df_must_be_valid"));
                },
                "A lazy stream of checked DataFrames (a None item passes as None), or None "
                "for None; with `target_df_must_be_valid`, missing frames are refused.")
        .staticmethod(Signature("_check_df").arg("dataset"),
                      [d](const Args& a) { return check_df(*d, a["dataset"]); },
                      "None for None, else the pandas frame or series as a DataFrame.")
        .staticmethod(Signature("_check_dataset").arg("dataset"),
                      [d](const Args& a) { return check_dataset(*d, a["dataset"]); },
                      "None for None, else the numpy array as an array.")
        .method(Signature("_make_chunk_by_params").arg("self").arg("new_sequence"),
                [d](const Args& a) {
                    return make_chunk_by_params(*d, a["self"], a["new_sequence"]);
                },
                "The chunking mode of one build call: \"every_build\" (recording the call's "
                "sequence value), \"seq_column\", or the service's chunk_by.");
}

}  // namespace nimbrel::service_foundation
