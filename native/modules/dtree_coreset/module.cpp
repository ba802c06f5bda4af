// nimbrel.core.coreset.dtree_coreset: helpers of the decision-tree regression
// coreset: one random stream seen through both numpy generator interfaces,
// order-keeping uniqueness without a sort, and class labels cut from the
// density of a regression target.
#include "nimbrel/toolkit.hpp"
#include "cluster_labelling.hpp"

#include <optional>

#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/distinct_rows.hpp"

#include "tree_partition.hpp"

namespace nimbrel::dtree_coreset {
namespace {

// A Generator and a RandomState built on the same bit generator draw from one
// stream: scikit-learn estimators that only take a RandomState then advance
// the coreset's own stream, so a seeded build reproduces.
void def_random_state(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("legacy_random_state_to_rng")
            .arg("legacy_random_state", "RandomState")
            .returns("Union[Generator, None]"),
        [d](const Args& a) -> py::object {
            py::object rs = a["legacy_random_state"];
            if (rs.is_none()) return py::none();
            return (*d)["Generator"](rs.attr("_bit_generator"));
        },
        "A numpy Generator on the bit generator of `legacy_random_state` (shared, not\n"
        "copied); None gives None.");
    def(m,
        Signature("rng_to_legacy_random_state").arg("rng", "Generator").returns(
            "Union[RandomState, None]"),
        [d](const Args& a) -> py::object {
            py::object rng = a["rng"];
            if (rng.is_none()) return py::none();
            return (*d)["RandomState"](rng.attr("bit_generator"));
        },
        "A legacy numpy RandomState on the bit generator of `rng` (shared, not copied);\n"
        "None gives None.");
}

// The distinct rows of a plain numeric numpy matrix, found in compiled code;
// None for any other input, which goes row by row as the definition reads.
std::optional<py::array_t<std::int64_t>> distinct_row_positions(py::handle X) {
    // Exactly an ndarray: a subclass may iterate its rows differently.
    const auto* ndarray = reinterpret_cast<PyObject*>(py::detail::npy_api::get().PyArray_Type_);
    if (X.get_type().ptr() != ndarray) return std::nullopt;
    const py::array a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 2) return std::nullopt;
    const char kind = a.dtype().kind();
    const auto size = a.dtype().itemsize();
    // Every value of these types converts to double or int64 exactly, and
    // compares there as it does in its own type.
    const bool floats = kind == 'f' && size <= 8;
    const bool integers = kind == 'b' || kind == 'i' || (kind == 'u' && size <= 4);
    if (!floats && !integers) return std::nullopt;
    auto out = new_vector<std::int64_t>(a.shape(0));
    std::int64_t count = 0;
    auto find = [&](const auto& view) {
        std::int64_t* o = out.mutable_data();
        WithoutGil nogil;
        count = kernels::first_distinct_rows(view, o);
    };
    if (floats) {
        const Matrix<double> m = matrix_arg<double>(a, "X");
        find(m.view);
    } else {
        const Matrix<std::int64_t> m = matrix_arg<std::int64_t>(a, "X");
        find(m.view);
    }
    out.resize({static_cast<py::ssize_t>(count)});
    return out;
}

// True when an item of `row` differs from itself (a float or complex NaN of
// any type): `x != x` as Python evaluates it.
bool holds_nan(const py::tuple& row) {
    for (py::handle item : row) {
        const py::object differs = py::reinterpret_steal<py::object>(
            PyObject_RichCompare(item.ptr(), item.ptr(), Py_NE));
        if (!differs) throw py::error_already_set();
        if (truthy(differs)) return true;
    }
    return false;
}

}  // namespace

std::int64_t count_distinct_rows(py::handle X) {
    if (auto positions = distinct_row_positions(X)) return positions->size();
    return static_cast<std::int64_t>(py::len(fast_ndim_unique(X)));
}

py::list fast_ndim_unique(py::handle X) {
    py::list out;
    if (auto positions = distinct_row_positions(X)) {
        py::object rows = py::reinterpret_borrow<py::object>(X)[*positions];
        for (py::handle row : rows) out.append(py::tuple(py::reinterpret_borrow<py::object>(row)));
        return out;
    }
    // A dict keeps insertion order and ignores a key it has seen.
    py::dict seen;
    for (py::handle row : X) {
        py::tuple key = py::tuple(py::reinterpret_borrow<py::object>(row));
        // Hashed first: an unhashable row is refused whatever it holds.
        py::hash(key);
        // Tuples compare their items by identity first, so a row of Python
        // objects would match another holding the very same NaN object; as in
        // the numeric path, a row holding NaN equals no other row.
        if (holds_nan(key)) {
            out.append(key);
        } else if (!seen.contains(key)) {
            seen[key] = py::none();
            out.append(key);
        }
    }
    return out;
}

namespace {

void def_unique(py::module_& m, const ImportsPtr& d) {
    def(m, Signature("fast_1dim_unique").arg("X"),
        [d](const Args& a) -> py::object {
            // pandas' string hashing reads freed memory on text that does not
            // encode (a lone surrogate): such text is refused first.
            import_attr("nimbrel.data.manager", "refuse_unencodable_text")("X", a["X"]);
            return (*d)["pd"].attr("unique")(a["X"]);
        },
        "Distinct values of a 1-D array in order of first appearance (hashed, no sort;\n"
        "NaN counts as one value).  Text that cannot be encoded as UTF-8 is refused.");
    def(m, Signature("fast_ndim_unique").arg("X"),
        [](const Args& a) -> py::object { return fast_ndim_unique(a["X"]); },
        "Distinct rows of a 2-D array in order of first appearance, each as a tuple (a\n"
        "row holding NaN equals no other row).");
}

// Strict interior minima of the density: the cut positions between labels.
py::object minima(const Imports& d, py::handle e) {
    return d["argrelextrema"](e, d["np"].attr("less"))[py::int_(0)];
}

py::object produce_kde_based_labels(const Imports& d, const Args& a) {
    py::object np = d["np"];
    py::object print = d["print"];
    py::object y = a["y"];
    const bool verbose = a.truthy("verbose");
    const py::ssize_t n = py::len(y);
    py::object labels = np.attr("zeros")(n, "dtype"_a = "int32");

    py::object bw = a["bw"];
    const bool named_rule = py::isinstance<py::str>(bw) && (str(bw) == "silverman" ||
                                                            str(bw) == "ISJ");
    if (!named_rule) {
        raise(PyExc_ValueError,
              one_of_message("`bw`", py::make_tuple("silverman", "ISJ"), bw));
    }
    // One target is one class; the estimators need two points for a spread.
    if (n < 2) return labels;
    // The density is estimated in float64: integers too close for it (large
    // int64, uint64 or Python ints) are one value there, and are counted as
    // the estimator will see them.
    try {
        y = np.attr("asarray")(y, "dtype"_a = np.attr("float64"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        raise_in_except(e, PyExc_ValueError, "y holds values beyond the float64 range");
    }
    const py::ssize_t distinct = py::len(np.attr("unique")(y));
    // A single finite value has no spread to estimate a bandwidth from (ISJ
    // bins over a grid of zero width and fails outright): it is one class.
    // Non-finite targets go on to the estimator, which refuses them.
    if (distinct < 2 && truthy(np.attr("isfinite")(y).attr("all")())) {
        // The library still checks the targets and weights as for any other
        // target; with a fixed bandwidth nothing is estimated.
        d["FFTKDE"]("kernel"_a = "gaussian", "bw"_a = 1.0).attr("fit")(y, "weights"_a = a["w"]);
        return labels;
    }
    // ISJ needs at least three distinct values to estimate a bandwidth.
    if (str(bw) == "ISJ" && distinct <= 2) bw = py::str("silverman");
    // Fit and evaluation errors (non-finite targets, unusable weights) reach the
    // caller: labels made up after a failed estimate would look like a result.
    py::object model = d["FFTKDE"]("kernel"_a = "gaussian", "bw"_a = bw);
    model = model.attr("fit")(y, "weights"_a = a["w"]);

    py::object n_points;
    if (!a.is_none("sampling_pct")) {
        n_points = d["round"](py::int_(n) * a["sampling_pct"]);
    } else if (n > 1023) {
        n_points = py::none();  // the library's own grid
    } else {
        n_points = py::int_(n);
    }
    if (verbose) {
        print("Seeking minima using n_points=" + str(n_points) + ", bw=" + nimbrel::repr(bw) + "...");
    }
    py::tuple grid = model.attr("evaluate")(n_points);
    if (grid.size() != 2) raise(PyExc_ValueError, "density evaluation must give (grid, values)");
    py::object x = grid[0], e = grid[1];
    py::object mi = minima(d, e);

    if (py::len(mi) == 0) {
        if (verbose) {
            print("'mi' is EMPTY! Applying n_points search mechanism... n_points=" +
                  str(n_points) + " len(y)=" + std::to_string(n) +
                  " len(x)=" + std::to_string(py::len(x)) +
                  " len(e)=" + std::to_string(py::len(e)) + " \ny=" + str(y) + "\nx=" +
                  str(x) + "\ne=" + str(e));
        }
        // A coarser grid smooths away ripples that hide a real minimum on a fine one.
        for (py::ssize_t points = n; py::len(mi) == 0 && points >= 2; points /= 2) {
            if (verbose) print("Attempting n_points=" + std::to_string(points) + "...");
            py::tuple retry = model.attr("evaluate")(points);
            if (retry.size() != 2) {
                raise(PyExc_ValueError, "density evaluation must give (grid, values)");
            }
            x = retry[0];
            e = retry[1];
            mi = minima(d, e);
        }
        if (py::len(mi) == 0) {
            // One mode: every target belongs to the same class.
            if (verbose) {
                print("ERROR: 'mi' remained EMPTY after multiple n_points attempts; "
                      "returning a single label of 0.");
            }
            return labels;
        }
    }

    // A target's label is the number of cuts at or below it: a value on a cut
    // opens the next class.
    py::object bounds = x[mi];
    labels = np.attr("searchsorted")(bounds, y, "side"_a = "right").attr("astype")("int32");
    if (verbose) {
        py::object counts = np.attr("bincount")(labels, "minlength"_a = py::len(bounds) + 1);
        py::dict stats;
        py::ssize_t label = 0;
        for (py::handle c : counts) stats[py::str(std::to_string(label++))] = c.attr("item")();
        print("KDE-based labels assignment stats: stats=" + str(stats));
    }
    return labels;
}

void def_kde_labels(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("produce_kde_based_labels")
            .arg("bw")
            .arg("y")
            .arg("w", py::none())
            .arg("sampling_pct", py::none(), "Union[None, float]")
            .arg("verbose", py::bool_(false), "bool")
            .returns("np.ndarray"),
        [d](const Args& a) { return produce_kde_based_labels(*d, a); },
        "Integer class labels (int32, one per target) cut from the weighted Gaussian\n"
        "density of the 1-D target `y` at its local minima.\n\n"
        "`bw` is the bandwidth rule, \"silverman\" or \"ISJ\" (ISJ falls back to silverman\n"
        "for two or fewer distinct values). `y` is read as float64: targets equal there\n"
        "(integers beyond its precision) are one value, and a single value is one class\n"
        "(label 0). The density is evaluated on a grid of\n"
        "len(y) points (len(y) * `sampling_pct` when given, the library's grid from 1024\n"
        "targets on); without an interior minimum, grids of len(y), len(y)/2, ... points\n"
        "are tried, and a density with none at all labels every target 0. Labels run\n"
        "from 0 to the number of minima; a target on a cut takes the label above it.\n"
        "Errors of the density estimate (for example non-finite targets) are raised.");
}

void start(py::module_& m) {
    ModuleStart start(m);
    start.from("typing", {"Union"})
        .import("numpy", "np")
        .import("pandas", "pd")
        .from("numpy.random", {"RandomState", "Generator", "BitGenerator"})
        .from("KDEpy", {"FFTKDE"})
        .from("scipy.signal", {"argrelextrema"})
        .keep("print", import_attr("builtins", "print"))
        .keep("round", import_attr("builtins", "round"));
    const ImportsPtr d = start.imports();

    build_coreset_dtr(start);
    def_partition(start);
    def_random_state(m, d);
    def_unique(m, d);
    def_leaf_grouping(start);
    def_kde_labels(m, d);
    def_cluster_scorer(start);
    def_labeling_heuristic(start);
    def_labelled_sensitivities(start);
    start.done();
}

}  // namespace
}  // namespace nimbrel::dtree_coreset

PYBIND11_MODULE(dtree_coreset, m) { nimbrel::dtree_coreset::start(m); }
