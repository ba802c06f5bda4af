// WeightedArrayEncoder: the multi-hot output and its column names.
#include "label_encoding.hpp"

namespace nimbrel::label_encoding {

namespace {

// `check_is_fitted` raises if `fit` has not bound `feature_classes_`.
py::object transform(const Imports& d, py::handle self, py::handle X) {
    d["check_is_fitted"](self, "feature_classes_");
    const py::object classes = self.attr("feature_classes_");
    const py::object n_columns = X.attr("shape")[py::int_(1)];
    py::list blocks;
    // Labels outside a column's classes are meant to be dropped: the binarizer's
    // warning about them is silenced for the loop, and the filters are put back
    // whatever happens.
    within(d["warnings"].attr("catch_warnings")(), [&] {
        d["warnings"].attr("simplefilter")("ignore", py::handle(PyExc_UserWarning));
        // Column indices come from `range`, so the class map must hold int keys 0 to n-1. A column
        // of X beyond the fitted ones raises KeyError.
        for (py::handle i : d["builtins"].attr("range")(n_columns)) {
            // A binarizer built with fixed `classes` emits columns in exactly that order, whatever
            // labels the cells hold.
            const py::object binarizer = d["MultiLabelBinarizer"]("classes"_a = classes[i]);
            // A None cell holds no label, as `fit` counts it: its row is all 0.
            py::list cells;
            for (py::handle cell : X[py::make_tuple(d["builtins"].attr("slice")(py::none()), i)]) {
                // An empty tuple makes the binarizer emit an all-zero row, keeping rows aligned
                // across blocks.
                cells.append(cell.is_none() ? py::tuple() : py::reinterpret_borrow<py::object>(cell));
            }
            blocks.append(binarizer.attr("fit_transform")(cells));
        }
    });
    const py::object joined = d["np"].attr("concatenate")(blocks, "axis"_a = 1);
    // The dense matrix is always built first; sparse output is a conversion of it.
    if (truthy(self.attr("sparse_output"))) return d["csr_matrix"](joined);
    return joined;
}

py::object feature_names(const Imports& d, py::handle self, py::handle input_features) {
    d["check_is_fitted"](self, "feature_classes_");
    const py::object classes = self.attr("feature_classes_");
    const py::object names =
        input_features.is_none() ? py::object(self.attr("array_columns"))
                                 : py::reinterpret_borrow<py::object>(input_features);
    // The names must match the fitted columns one for one; a mismatch raises before any name is
    // built.
    const py::ssize_t n_names = py::len(names);
    const py::ssize_t n_fitted = py::len(classes);
    if (n_names != n_fitted) {
        raise(PyExc_ValueError,
              format("input_features should have length equal to number of features ({}), "
                     "got {}", n_fitted, n_names));
    }
    py::list out;
    // Iterating the class map yields its keys in insertion order, so each name is paired with a
    // column key. For example, names ['tags'] with classes {0: ['a', 'b', 'c']} give tags_0,
    // tags_1 and tags_2.
    for (py::handle pair : d["builtins"].attr("zip")(names, classes)) {
        const std::string name = str(pair[py::int_(0)]);
        const py::ssize_t n = py::len(classes[pair[py::int_(1)]]);
        for (py::ssize_t p = 0; p < n; ++p) out.append(py::str(name + "_" + std::to_string(p)));
    }
    return out;
}

}  // namespace

void add_output_methods(ClassBuilder& b, const ImportsPtr& d) {
    b.method(Signature("fit_transform")
                 .arg("self")
                 .arg("X")
                 .arg("y", py::none())
                 .arg("sample_weight", py::none()),
             [](const Args& a) -> py::object {
                 // `transform` is called on whatever `fit` returns, so the same instance is used
                 // for both steps.
                 const py::object fitted =
                     a["self"].attr("fit")(a["X"], "sample_weight"_a = a["sample_weight"]);
                 return fitted.attr("transform")(a["X"]);
             },
             "`fit` with `sample_weight`, then `transform` of the same `X`.");
    b.method(Signature("transform").arg("self").arg("X"),
             [d](const Args& a) -> py::object { return transform(*d, a["self"], a["X"]); },
             "One block of 0/1 integer columns per column of `X`, one column per class in\n"
             "the order of the column's class list; labels outside the classes, and None cells,\n"
             "give 0.");
    b.method(Signature("get_feature_names_out").arg("self").arg("input_features", py::none()),
             [d](const Args& a) -> py::object {
                 return feature_names(*d, a["self"], a["input_features"]);
             },
             "<name>_<class position> for every output column; the names are\n"
             "`input_features`, else `array_columns`, one per fitted column.");
}

}  // namespace nimbrel::label_encoding
