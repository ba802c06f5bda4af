// The two conversions at the edges of the build pipeline: a numpy build
// call's arrays into dataset tuples, and a numpy feature matrix back into a
// frame typed as the data manager's schema declares its columns.
#include "intake.hpp"

namespace nimbrel::service_foundation {

namespace {

py::object convert_build_params(const Imports& d, const Args& a) {
    py::object X = a["X"];
    // A single dataset gives one tuple in Dataset field order. The other arguments are taken as
    // they are, not zipped.
    if (truthy(d["data_helpers"].attr("is_dataset")(X))) {
        return py::make_tuple(a["indices"], X, a["y"], a["sample_weight"], a["props"]);
    }
    // Lists of arrays, zipped in step; an argument left out contributes None
    // to every tuple, as does one that runs out early.
    auto or_empty = [&](const char* name) -> py::object {
        py::object v = a[name];
        // For example, X=[a, b] with y=[ya] and the rest None yields (None, a, ya, None, None) and
        // then (None, b, None, None, None).
        return v.is_none() ? py::object(py::list()) : v;
    };
    return d["itertools"].attr("zip_longest")(or_empty("indices"), X, or_empty("y"),
                                              or_empty("sample_weight"), or_empty("props"));
}

py::object find_dtype(py::handle columns, py::handle feature_name) {
    for (py::handle column : columns) {
        // The first column whose name matches wins. Its dtype is returned as text, for example
        // "int32".
        if (compare(column.attr("name"), feature_name, Py_EQ)) return py::str(column.attr("dtype"));
    }
    return py::none();
}

py::object get_feature_type(py::handle self, py::handle feature_name) {
    py::object schema = self.attr("data_manager").attr("schema");
    py::object columns = schema.attr("data_schema").attr("columns");
    // The data schema is searched first. The dataset schema is consulted only when the feature is
    // not declared there or the data schema has no columns.
    if (!columns.is_none()) {
        py::object found = find_dtype(columns, feature_name);
        if (!found.is_none()) return found;
    }
    columns = schema.attr("dataset_schema").attr("columns");
    if (columns.is_none()) return py::none();
    return find_dtype(columns, feature_name);
}

py::object set_df_dtypes(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object manager = self.attr("data_manager");
    py::object features = manager.attr("data_params").attr("features");
    py::object features_out = a["features_out"];
    // Without features_out, the column labels are the names of data_params.features, in that
    // order.
    if (features_out.is_none()) {
        py::list names;
        for (py::handle f : features) names.append(f.attr("name"));
        features_out = names;
    }
    py::object object_dtype = d["np"].attr("dtype")("O");
    // An object matrix gives object columns, as on every pandas (pandas 3
    // would give its own string type to columns of text).
    py::object X = a["X"];
    // getattr with a default lets X be something without a dtype. Pandas then infers the column
    // types.
    py::object x_dtype = py::getattr(X, "dtype", py::none());
    py::object frame_dtype = py::none();
    if (!x_dtype.is_none() && compare(x_dtype, object_dtype, Py_EQ)) frame_dtype = object_dtype;
    py::object frame = d["pd"].attr("DataFrame")(X, "columns"_a = features_out, "dtype"_a = frame_dtype);

    py::list bool_names;
    // bool_features_ holds positions into data_params.features. They are mapped to names so the
    // frame's labels can be matched.
    py::object bool_positions = manager.attr("data_params_internal").attr("bool_features_");
    if (!bool_positions.is_none()) {
        for (py::handle i : bool_positions) bool_names.append(features[i].attr("name"));
    }
    py::object columns = frame.attr("columns");
    const py::ssize_t n_columns = py::len(columns);
    const auto all_rows = py::slice(py::none(), py::none(), py::none());
    for (py::ssize_t i = 0; i < n_columns; ++i) {
        py::object label = columns[py::int_(i)];
        py::object column = frame.attr("iloc")[py::make_tuple(all_rows, py::int_(i))];
        // Only object columns are retyped. Columns that pandas already typed are left alone.
        if (!compare(column.attr("dtype"), object_dtype, Py_EQ)) continue;
        if (bool_names.contains(label)) continue;
        py::object declared = self.attr("_get_feature_type")(label);
        const std::string text = declared.is_none() ? std::string() : utf8(py::str(declared));
        const char* cast = nullptr;
        // "int" is tested before "float", so "int32" or "uint8" becomes int64. A missing
        // declaration or "float32" gives float64. Any other declared type, such as "string", keeps
        // the column as object.
        if (!declared.is_none() && text.find("int") != std::string::npos) {
            cast = "int64";
        } else if (declared.is_none() || text.find("float") != std::string::npos) {
            cast = "float64";
        }
        if (cast == nullptr) continue;
        try {
            // isetitem replaces the column by position, so the loop's index stays valid.
            frame.attr("isetitem")(py::int_(i), column.attr("astype")(cast));
        } catch (py::error_already_set& e) {
            // A column whose values do not convert keeps them as they are.
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        }
    }
    py::object cat_columns = a["cat_columns"];
    if (!cat_columns.is_none()) {
        for (py::handle name : cat_columns) {
            // Categorical conversion runs after the numeric casts, so a cat column that was just
            // cast to a number becomes categorical over those numbers. Each name must be a column
            // label, or the lookup fails.
            set_column(frame, name, py::object(frame[name]).attr("astype")("category"));
        }
    }
    return frame;
}

}  // namespace

void add_intake_typing(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    b.method(Signature("_set_df_dtypes")
                 .arg("self")
                 .arg("X", "np.ndarray")
                 .arg("cat_columns", py::none(), "list")
                 .arg("features_out", py::none(), "list"),
             [d](const Args& a) { return set_df_dtypes(*d, a); },
             "Converts numpy array into a df and sets the dtypes of the columns of the "
             "DataFrame: object columns take the type the schema declares (integer or "
             "floating point; an undeclared feature becomes floating point), boolean "
             "features stay as they are, and `cat_columns` become categorical.")
        .method(Signature("_get_feature_type").arg("self").arg("feature_name"),
                [](const Args& a) { return get_feature_type(a["self"], a["feature_name"]); },
                "The text of the type the schema declares for a feature (the data schema "
                "first, then the dataset schema), or None.");
    // sample_weight and props default to None. X, y and indices have no default, so every caller
    // must pass them.
    b.staticmethod(Signature("_convert_build_params")
                       .arg("X")
                       .arg("y")
                       .arg("indices")
                       .arg("sample_weight", py::none())
                       .arg("props", py::none()),
                   [d](const Args& a) { return convert_build_params(*d, a); },
                   "One dataset tuple (indices, X, y, sample_weight, props) for one array X, "
                   "or a lazy stream of them for lists of arrays.");
}

}  // namespace nimbrel::service_foundation
