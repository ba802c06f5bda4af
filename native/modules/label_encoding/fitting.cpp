// WeightedArrayEncoder: construction, fitting and the two counting rules.
//
// The weight of a label in a column is the sum, over the rows holding it, of
// the row's weight times its occurrences in the cell. Uniformly weighted
// integer labels are counted in one vectorised pass over the joined cells;
// everything else goes through a map from label to weight.
#include "label_encoding.hpp"

#include <cmath>

namespace nimbrel::label_encoding {

namespace {

// The class docstring. A float `min_frequency` is scaled by the column's total weight, and any
// other truthy value is used as an absolute threshold. A zero of either type filters nothing,
// because `constrained` tests it for truth. For example, 0.1 on a column of total weight 50 keeps
// labels weighing at least 5.
const char* const kDoc =
    "Multi-hot encoder for columns whose cells are sequences of labels.\n\n"
    "`fit` chooses the classes of every column: its labels, limited to the\n"
    "`max_categories` heaviest and to those whose weight reaches `min_frequency` (a\n"
    "float: a fraction of the column's total label weight; an int set on the\n"
    "attribute: an absolute weight). The weight of a label adds up the sample weights\n"
    "of the rows it occurs in, once per occurrence. `feature_classes` given in advance\n"
    "are used as they are. `transform` gives one 0/1 column per class and input column\n"
    "(a SciPy CSR matrix with `sparse_output`); `get_feature_names_out` names them\n"
    "<column>_<position of the class>.";

// Only numpy arrays of signed or unsigned integer dtype pass. A Python list of ints, or a bool or
// float array, takes the per-label map route instead.
bool is_integer_array(py::handle value) {
    if (!py::isinstance<py::array>(value)) return false;
    const char kind = py::reinterpret_borrow<py::array>(value).dtype().kind();
    return kind == 'i' || kind == 'u';
}

// PyFloat_Check also accepts float subclasses such as numpy.float64, so NaN labels from a float
// array are caught here too.
bool is_nan_float(py::handle value) {
    return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr()));
}

// Sorted by weight descending, then label ascending, as two parallel lists.
py::tuple heaviest_first(const Imports& d, const py::dict& weights) {
    // Tuples sort on their first unequal entry. Equal weights are therefore ordered by label,
    // which needs the labels of one column to be mutually comparable; mixed types such as str and
    // int raise TypeError. For example, {'a': 2, 'b': 5, 'c': 2} gives labels [b, a, c] and values
    // [5, 2, 2].
    py::list keyed;
    for (auto item : weights) {
        // (-weight, label, weight): labels are distinct, so the third entry
        // never takes part in the comparison.
        keyed.append(py::make_tuple(d["operator"].attr("neg")(item.second), item.first,
                                    item.second));
    }
    keyed.attr("sort")();
    py::list labels;
    py::list values;
    for (py::handle entry : keyed) {
        labels.append(entry[py::int_(1)]);
        values.append(entry[py::int_(2)]);
    }
    return py::make_tuple(labels, values);
}

// Weights are added with operator.add, starting from int 0, so the result keeps the weights' own
// numeric type.
py::object bucket_unique(const Imports& d, py::handle column_data, py::handle w) {
    py::dict acc;
    const py::object zero = py::int_(0);
    auto add = [&](py::handle label, py::handle weight) {
        py::object before = acc.contains(label) ? py::object(acc[label]) : zero;
        acc[label] = d["operator"].attr("add")(before, weight);
    };
    std::size_t r = 0;
    for (py::handle cell : column_data) {
        // The row counter advances for every cell, including None cells, so `w[row]` stays aligned
        // with the rows of the column.
        const std::size_t row = r++;
        if (cell.is_none()) continue;
        const py::object weight =
            w.is_none() ? py::object(py::int_(1)) : py::object(w[py::int_(row)]);
        // An integer array cannot hold None or NaN, so its labels skip the per-label check. Each
        // occurrence adds the weight again: a cell [3, 3] in a row weighing 2 gives label 3 a
        // weight of 4.
        if (is_integer_array(cell)) {
            for (py::handle label : cell) add(label, weight);
            continue;
        }
        for (py::handle label : cell) {
            if (label.is_none() || is_nan_float(label)) continue;
            add(label, weight);
        }
    }
    return heaviest_first(d, acc);
}

// Without constraints, the counts are never used, so only the distinct labels are returned.
py::object bin_unique(const Imports& d, py::handle x_values, py::handle w, bool constraints) {
    if (!constraints) {
        return py::make_tuple(d["builtins"].attr("list")(d["unique_extra"](x_values)),
                              py::none());
    }
    const py::tuple found = d["unique_extra"](x_values, "return_counts"_a = true);
    const py::object labels = found[0];
    py::object counts = found[1];
    // `fit` takes this route only when every row has the same weight, so scaling the counts by the
    // first weight equals summing the weights. For example, counts [4, 1] with weight 0.5 become
    // [2, 0.5].
    if (!w.is_none()) counts = d["operator"].attr("mul")(counts, w[py::int_(0)]);
    // The labels arrive ascending: a stable sort by count keeps that order
    // among equal counts.
    const py::object order = d["np"].attr("argsort")(d["operator"].attr("neg")(counts),
                                                      "kind"_a = "stable");
    return py::make_tuple(labels[order], counts[order]);
}

// None counts as uniform. NaN weights compare unequal to each other, so an array holding NaN is
// treated as non-uniform and goes to the map route.
bool uniform_weights(const Imports& d, py::handle sample_weight) {
    if (sample_weight.is_none()) return true;
    const py::object w = d["np"].attr("asarray")(sample_weight);
    return truthy(d["np"].attr("all")(d["operator"].attr("eq")(w, w[py::int_(0)])));
}

// The labels kept under max_categories and min_frequency, from pairs ordered
// heaviest first.
py::list constrained(const Imports& d, py::handle self, py::handle labels, py::handle counts) {
    const py::object builtins = d["builtins"];
    py::list pairs = builtins.attr("list")(builtins.attr("zip")(labels, counts));
    // The total is summed before truncation, so a float `min_frequency` is a fraction of the
    // column's whole label weight, not of the kept part.
    const py::object total = builtins.attr("sum")(counts);
    const py::object max_categories = self.attr("max_categories");
    // The `max_categories` cut comes first and the frequency threshold second. For counts [6, 3,
    // 1] with max 2 and 0.2: the total is 10, the pairs are cut to [(a, 6), (b, 3)], the threshold
    // is 2.0, and both pairs are kept. An int 4 instead would keep only a.
    if (!max_categories.is_none() && compare(py::int_(py::len(pairs)), max_categories, Py_GT)) {
        pairs = pairs[py::slice(py::none(), max_categories, py::none())];
    }
    const py::object min_frequency = self.attr("min_frequency");
    if (truthy(min_frequency)) {
        const py::object threshold =
            PyFloat_Check(min_frequency.ptr())
                ? py::object(d["operator"].attr("mul")(min_frequency, total))
                : min_frequency;
        py::list kept;
        for (py::handle pair : pairs) {
            // The comparison is inclusive: a label whose weight equals the threshold is kept.
            if (compare(pair[py::int_(1)], threshold, Py_GE)) kept.append(pair);
        }
        pairs = kept;
    }
    py::list out;
    for (py::handle pair : pairs) out.append(pair[py::int_(0)]);
    return out;
}

py::object column_cells(const Imports& d, py::handle X, py::ssize_t i) {
    // Equivalent to X[:, i], the object cells of column i.
    return X[py::make_tuple(d["builtins"].attr("slice")(py::none()), py::int_(i))];
}

py::object fit(const Imports& d, const Args& a) {
    const py::object self = a["self"];
    const py::object X = a["X"];
    const py::object sample_weight = a["sample_weight"];
    if (!py::isinstance<py::array>(X)) raise(PyExc_TypeError, "X must be a numpy array");
    const auto Xa = py::reinterpret_borrow<py::array>(X);
    if (Xa.ndim() != 2) {
        raise(PyExc_ValueError,
              format("Expected a 2D array, but got {}D array instead.", Xa.ndim()));
    }
    // Only rows are checked for emptiness. An array with zero columns fits to an empty class map.
    if (Xa.shape(0) == 0) raise(PyExc_ValueError, "Cannot fit an encoder with an empty dataset.");
    // Weights are checked against X even when fixed classes make the fit ignore them.
    d["check_same_length"](X, sample_weight, "allow_None"_a = true);

    // Classes given in advance skip all counting and constraints; the same object is bound, not a
    // copy.
    if (!self.attr("feature_classes").is_none()) {
        self.attr("feature_classes_") = self.attr("feature_classes");
        return self;
    }
    py::dict classes;
    // Bound before the columns are counted: a failing column leaves the ones
    // finished before it.
    self.attr("feature_classes_") = classes;
    // A constraint counts as set when it is not None, even if it is zero. Zero still triggers
    // ordering and truncation but no frequency filter.
    const bool constraints =
        !self.attr("max_categories").is_none() || !self.attr("min_frequency").is_none();
    const bool uniform = uniform_weights(d, sample_weight);
    const py::object builtins = d["builtins"];
    for (py::ssize_t i = 0; i < Xa.shape(1); ++i) {
        const py::object cells = column_cells(d, X, i);
        py::object found;
        if (uniform) {
            // None cells hold no label, as on the weighted route.
            py::list present;
            for (py::handle cell : cells) {
                if (!cell.is_none()) present.append(cell);
            }
            // With no labels at all, an empty int64 array keeps the column on the vectorised
            // route, which yields no classes.
            const py::object x_values = py::len(present) == 0
                                            ? d["np"].attr("array")(py::list(), "dtype"_a = "int64")
                                            : d["np"].attr("concatenate")(present);
            // Concatenation can promote mixed cells, such as int with float arrays or lists of
            // strings, to a non-integer dtype. Those columns then fall back to the map route
            // below.
            if (is_integer_array(x_values)) {
                found = self.attr("_get_bin_unique")(x_values, sample_weight, constraints);
            }
        }
        // `found` stays null when weights vary or the joined labels are not integers.
        if (!found) found = self.attr("_get_bucket_unique")(cells, sample_weight);
        // The two helpers are looked up through `self`, so their result is checked for the
        // (labels, counts) shape before use.
        const py::tuple pair = builtins.attr("tuple")(found);
        if (pair.size() != 2) {
            raise(PyExc_ValueError,
                  format("expected (labels, counts), got {} values", pair.size()));
        }
        py::object labels = pair[0];
        if (constraints) labels = constrained(d, self, pair[0], pair[1]);
        // Classes are sorted ascending whichever route found them, and keyed by the int column
        // index, which `transform` and `get_feature_names_out` look up.
        classes[py::int_(i)] = builtins.attr("sorted")(labels);
    }
    return self;
}

}  // namespace

void build_encoder(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "WeightedArrayEncoder",
                   py::make_tuple(m.attr("TransformerMixin"), m.attr("BaseEstimator")));
    b.doc(kDoc);
    b.method(Signature("__init__")
                 .arg("self")
                 .arg("min_frequency", py::none(), "Optional[float]")
                 .arg("max_categories", py::none(), "Optional[int]")
                 .arg("array_columns", py::none(), "Optional[list]")
                 .arg("feature_classes", py::none(), "Optional[dict]")
                 .arg("sparse_output", py::bool_(false)),
             [](const Args& a) -> py::object {
                 // Arguments are stored unchanged under their own names, with no validation, as
                 // scikit-learn's parameter handling expects.
                 const py::object self = a["self"];
                 for (const char* name : {"min_frequency", "max_categories", "array_columns",
                                          "feature_classes", "sparse_output"}) {
                     self.attr(name) = a[name];
                 }
                 return py::none();
             });
    b.method(
        Signature("fit").arg("self").arg("X").arg("y", py::none()).arg("sample_weight", py::none()),
        [d](const Args& a) -> py::object { return fit(*d, a); },
        "Choose the classes of every column of `X` (2-D numpy array of label sequences),\n"
        "with one weight per row in `sample_weight` (None: all 1). Returns the encoder.");
    // Static so that `fit` can call these helpers through the instance.
    b.staticmethod(Signature("_get_bin_unique")
                       .arg("x_values")
                       .arg("w", py::none())
                       .arg("apply_constraints", py::bool_(false)),
                   [d](const Args& a) -> py::object {
                       return bin_unique(*d, a["x_values"], a["w"], a.truthy("apply_constraints"));
                   },
                   "Integer labels of a column joined into one array, all rows weighing `w[0]`\n"
                   "(1 without `w`). With `apply_constraints`: (labels, weights), heaviest\n"
                   "first, then by label; else (distinct labels by first appearance, None).");
    b.staticmethod(Signature("_get_bucket_unique").arg("column_data").arg("w", py::none()),
                   [d](const Args& a) -> py::object {
                       return bucket_unique(*d, a["column_data"], a["w"]);
                   },
                   "(labels, weights) of the cells of a column, heaviest first, then by label;\n"
                   "row r weighs `w[r]` (1 without `w`). None cells, and None or NaN labels\n"
                   "inside a cell, count for nothing.");
    add_output_methods(b, d);
    b.build();
}

}  // namespace nimbrel::label_encoding
