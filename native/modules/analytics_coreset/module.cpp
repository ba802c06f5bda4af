// nimbrel.core.coreset.analytics_coreset: a coreset for analytics that draws
// no random sample.  Its coreset is a list of representative rows with
// weights (counts of duplicate rows, or the rows' own weights), heaviest
// first, cut to the requested size.
#include "nimbrel/toolkit.hpp"
#include "nimbrel/coreset.hpp"
#include "nimbrel/arrays.hpp"

namespace nimbrel::analytics_coreset {

namespace {

// Returns (indices, weights) ordered by weight, largest first. With `w`, every row is listed with
// its own weight. Without `w`, unique_2d_hash lists each distinct row through its first index and
// weights it by its number of copies.
py::object sensitivity_analytics(const Imports& d, const Args& a) {
    py::object np = d["np"];
    py::object X = a["X"];
    // Sparse input is refused with a TypeError naming its type, before any conversion is tried.
    if (truthy(d["issparse"](X))) {
        raise(PyExc_TypeError, "X must be a dense two-dimensional array, found " + type_name(X));
    }
    // A list or a frame is read as the array of its values.
    if (!py::isinstance<py::array>(X)) X = np.attr("asarray")(X);
    // The row count is the first of the two dimensions.
    const py::ssize_t n = unpack_shape2(X).first;
    py::object w = a["w"];
    py::object idx;
    if (!w.is_none()) {
        // Weights are taken as they are (a list is refused by the indexing
        // below), but one per row: a longer or shorter array would pair rows
        // with weights of other rows.
        py::object shape = py::getattr(w, "shape", py::none());
        // Checked only when `w` has a shape. For X with 5 rows, shape (5,) passes, while (4,) or
        // (5, 1) raise.
        if (!shape.is_none() && (py::len(shape) != 1 || compare(shape[py::int_(0)], py::int_(n), Py_NE))) {
            raise(PyExc_ValueError, format("w must hold one weight per row of X ({}), found shape {}",
                                           n, shape));
        }
        // Every row is its own entry: positions 0..n-1.
        idx = np.attr("arange")(n);
    } else {
        py::tuple found =
            d["unique_2d_hash"](X, "return_counts"_a = true, "return_index"_a = true);
        // The three results are unique rows, first indices and counts; the unique rows themselves
        // are not used.
        if (found.size() != 3) {
            raise(PyExc_ValueError, format("unique_2d_hash returned {} results, expected 3",
                                           found.size()));
        }
        idx = found[1];
        w = found[2];
    }
    // argsort ascending, reversed with [::-1]. For example, w = [2, 5, 1] gives argsort [2, 0, 1],
    // then mask [1, 0, 2] and weights [5, 2, 1]. The default argsort kind is not stable, so equal
    // weights have no fixed order.
    py::object mask = np.attr("argsort")(w)[py::slice(py::none(), py::none(), py::int_(-1))];
    return py::make_tuple(idx[mask], w[mask]);
}

// Raises NotImplementedError with no message and never returns.
[[noreturn]] void refuse() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// A saved list: integer row indices and numeric weights, one weight per
// index.  Weights keep their values (counts stay integers, fractional
// weights their fractions), so a restored list weighs what the saved one did.
std::pair<py::object, py::object> saved_list(const Imports& d, py::handle state) {
    py::object np = d["np"];
    // np.asarray of an empty list is a float64 array, which is why `check` accepts any dtype for
    // an empty flat array.
    py::object idx = np.attr("asarray")(state["idxs"]);
    py::object weights = np.attr("asarray")(state["weights"]);
    auto check = [&](py::handle values, const char* name, const char* kinds, const char* what) {
        const auto a = py::reinterpret_borrow<py::array>(values);
        const bool empty = a.ndim() == 1 && a.shape(0) == 0;
        // Any array that is not flat is refused. A non-empty one must have a dtype kind in
        // `kinds`: "iu" (signed or unsigned integers) for indices, plus "f" for weights, so
        // booleans, strings and objects are refused.
        if (a.ndim() != 1 ||
            (!empty && std::string(kinds).find(a.dtype().kind()) == std::string::npos)) {
            raise(PyExc_ValueError, format("the saved {} must be a flat list of {}, found an "
                                           "array of dtype {} and shape {}",
                                           name, what, values.attr("dtype"),
                                           values.attr("shape")));
        }
    };
    check(idx, "idxs", "iu", "row indices");
    check(weights, "weights", "iuf", "numbers");
    // Every index needs exactly one weight.
    if (py::len(idx) != py::len(weights)) {
        raise(PyExc_ValueError, format("the saved idxs ({}) and weights ({}) differ in length",
                                       py::len(idx), py::len(weights)));
    }
    // Only the indices are converted, to int64. The weights keep their saved dtype, so integer
    // counts stay integers.
    return {idx.attr("astype")(np.attr("int64")), weights};
}

py::object build(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object size = a["coreset_size"];
    // A negative size is refused because it would become a slice stop that drops entries from the
    // end.
    if (!size.is_none() && compare(size, py::int_(0), Py_LT)) {
        raise(PyExc_ValueError,
              "coreset_size must be None or a non-negative int, found " + nimbrel::repr(size));
    }
    py::object idx;
    py::object weights;
    py::object state = a["new_state"];
    if (state.is_none()) {
        py::object found = d["aggregate_children"](a["X"], a["w"]);
        py::object it = py::iter(found);
        std::vector<py::object> items;
        // At most three items are read, enough to tell "two" from "more" without draining the
        // iterable. The error texts match Python's own unpacking errors.
        for (py::handle item : it) {
            items.push_back(py::reinterpret_borrow<py::object>(item));
            if (items.size() > 2) break;
        }
        if (items.size() != 2) {
            raise(PyExc_ValueError, items.size() > 2 ? "too many values to unpack (expected 2)"
                                                     : format("not enough values to unpack "
                                                              "(expected 2, got {})",
                                                              items.size()));
        }
        idx = items[0];
        weights = items[1];
        if (py::len(idx) != py::len(weights)) {
            raise(PyExc_ValueError, "aggregate_children returned indices and weights of different "
                                    "lengths");
        }
    } else {
        // A saved list replaces aggregation entirely; X and w are not read on this path.
        std::tie(idx, weights) = saved_list(d, state);
    }
    // Keeps the first `size` entries, or all of them when size is None. With 10 entries and size
    // 3, entries 0..2 are kept; a size above 10 keeps all 10.
    py::object kept = idx[py::slice(py::none(), size, py::none())];
    // Weights are cut to the kept count so that idxs and weights stay the same length.
    py::object kept_weights = weights[py::slice(py::none(), py::int_(py::len(kept)), py::none())];
    self.attr("idxs") = kept;
    self.attr("weights") = kept_weights;
    return py::make_tuple(self.attr("idxs"), self.attr("weights"));
}

// The saved list without the entries of removed rows.
py::object without_removed(const Imports& d, py::handle state, py::handle removed) {
    py::object np = d["np"];
    auto [idx, weights] = saved_list(d, state);
    // Removed values are compared with the saved index values, not positions. Saved idxs [4, 7, 9]
    // with removed [7] leave [4, 9] and their weights.
    py::object keep = np.attr("isin")(idx, np.attr("asarray")(removed), "invert"_a = true);
    // Only idxs and weights are carried over; saved_list reads nothing else when build restores
    // it.
    py::dict out;
    out["idxs"] = idx[keep];
    out["weights"] = weights[keep];
    return out;
}

// Weights with the removed rows at zero: they then stand for nothing in the
// aggregated list.
py::object zero_removed(const Imports& d, py::handle X, py::handle w, py::handle removed) {
    py::object np = d["np"];
    // Without `w`, every row weighs 1. A given `w` is copied to float64 by np.array, so the
    // zeroing below does not touch the caller's array.
    py::object weights = w.is_none() ? np.attr("ones")(py::len(X))
                                     : np.attr("array")(w, "dtype"_a = np.attr("float64"));
    py::object rows = np.attr("asarray")(removed, "dtype"_a = np.attr("intp")).attr("ravel")();
    const py::ssize_t n = py::len(weights);
    // A negative position would count from the end: refused like one past it.
    if (py::len(rows) > 0 &&
        (compare(rows.attr("min")(), py::int_(0), Py_LT) ||
         compare(rows.attr("max")(), py::int_(n), Py_GE))) {
        raise(PyExc_ValueError, format("idxs_removed must hold row positions in [0, {}), found {}",
                                       n, nimbrel::repr(rows)));
    }
    // The rows stay in X and only their weight becomes zero.
    weights[rows] = py::float_(0.0);
    return weights;
}

// Removal works on whichever source build will use: a saved list loses the removed indices, while
// raw data gets those rows weighted zero. Either way, build then runs again.
py::object rebuild(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object w = a["w"];
    py::object state = a["new_state"];
    py::object removed = a["idxs_removed"];
    if (!removed.is_none()) {
        if (state.is_none()) {
            w = zero_removed(d, a["X"], w, removed);
        } else {
            state = without_removed(d, state, removed);
        }
    }
    // Goes through the instance attribute, so a subclass's build is used. The iteration, threshold
    // and random_state keywords are not passed on.
    return self.attr("build")(a["X"], "y"_a = a["y"], "w"_a = w, "new_state"_a = state,
                              "coreset_size"_a = a["coreset_size"],
                              "deterministic_size"_a = a["deterministic_size"],
                              "sample_all"_a = a["sample_all"], "class_size"_a = a["class_size"],
                              "minimum_size"_a = a["minimum_size"], "fair"_a = a["fair"]);
}

void build_coreset_analytics(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetAnalytics", py::make_tuple(m.attr("CoresetBase")));
    const ClassRef cls = b.ref();
    // These signatures accept any arguments, so every call reaches refuse() instead of failing
    // while its arguments are bound.
    auto refused = [](const char* name) {
        return Signature(name).arg("self").varargs("args").varkw("kwargs");
    };
    b.doc("Coreset for analytics: representative rows with weights, heaviest first, and no "
          "random draw.\n\n"
          "`build` lists every distinct row once with the weight of its copies (or restores a "
          "saved list)\nand keeps the first `coreset_size` entries as `idxs` and `weights`. "
          "Keywords given to the\nconstructor are kept as `sensitivity_kwargs`. Scoring and "
          "sampling are refused.")
        .attr("_coreset_type", py::str("analytics"))
        .method(Signature("__init__").arg("self").varkw("sensitivity_kwargs"),
                [cls](const Args& a) -> py::object {
                    py::object self = a["self"];
                    // The base gets no random state, since nothing is drawn.
                    super(cls, self).attr("__init__")("random_state"_a = py::none());
                    self.attr("sensitivity_kwargs") = a["sensitivity_kwargs"];
                    return py::none();
                })
        .method(Signature("build")
                    .arg("self")
                    .arg("X")
                    .arg("y", py::none())
                    .arg("w", py::none())
                    .arg("new_state", py::none())
                    .kwonly("from_coresets", py::none(), "Optional[List['CoresetBase']]")
                    .kwonly("coreset_size", required, "Optional[int]")
                    .kwonly("deterministic_size", py::none())
                    .kwonly("sample_all", py::none(), "Iterable")
                    .kwonly("class_size", py::none(), "Dict[Any, int]")
                    .kwonly("minimum_size", py::none(), "Union[int, str, Dict[Any, int]]")
                    .kwonly("fair", py::str("training"), "Union[str, bool]")
                    .varkw("sample_kwargs"),
                [d](const Args& a) { return build(*d, a); },
                "List the candidates (distinct rows of `X` with the weight of their copies, "
                "heaviest first;\nor the \"idxs\" and \"weights\" of `new_state`), keep the "
                "first `coreset_size` (None: all)\nas `idxs` and `weights` and return them. The "
                "other keywords do not change the result.")
        .method(Signature("rebuild")
                    .arg("self")
                    .arg("X")
                    .arg("y", py::none())
                    .arg("w", py::none())
                    .arg("new_state", py::none())
                    .arg("idxs_removed", py::none(), "Optional[Iterable[int]]")
                    .kwonly("coreset_size", py::none(), "Optional[int]")
                    .kwonly("deterministic_size", py::none(), "Optional[float]")
                    .kwonly("sample_all", py::none(), "Iterable[Any]")
                    .kwonly("class_size", py::none(), "Dict[Any, int]")
                    .kwonly("minimum_size", py::none(), "Union[int, str, Dict[Any, int]]")
                    .kwonly("fair", py::bool_(true), "bool")
                    .kwonly("iterative_threshold", py::float_(0.1), "float")
                    .kwonly("resample_threshold", py::float_(0.1), "float")
                    .kwonly("n_iter", py::int_(50), "int")
                    .kwonly("sample_per_iter", py::float_(0.1), "Union[float, int]")
                    .kwonly("random_state", py::none(), "Union[int, Generator]"),
                [d](const Args& a) { return rebuild(*d, a); },
                "`build` again; the rows of `idxs_removed` (positions in `X`) no longer count "
                "and are\nnot listed.")
        .method(sensitivity_signature(),
                [](const Args&) -> py::object { refuse(); },
                "Refused: the coreset scores no rows.")
        .method(Signature("compute_sensitivities")
                    .arg("self")
                    .arg("X")
                    .arg("y", py::none())
                    .arg("w", py::none())
                    .returns("None"),
                [d](const Args& a) -> py::object {
                    // Looked up on the module object at each call, so whatever
                    // sensitivity_analytics the module holds then is the one used.
                    py::tuple pair = (*d)["module"].attr("sensitivity_analytics")(a["X"], a["w"]);
                    if (pair.size() != 2) raise(PyExc_ValueError, "expected (indices, weights)");
                    a["self"].attr("idxs") = pair[0];
                    a["self"].attr("weights") = pair[1];
                    return py::none();
                },
                "Store the whole list of `sensitivity_analytics` as `idxs` and `weights`; "
                "return None.")
        .method(refused("sample"), [](const Args&) -> py::object { refuse(); },
                "Refused: the coreset draws no sample.")
        .method(refused("compute_sample"), [](const Args&) -> py::object { refuse(); },
                "Refused: the coreset draws no sample.")
        .method(refused("get_cleaning_samples"), [](const Args&) -> py::object { refuse(); },
                "Refused: the coreset draws no sample.")
        .method(to_dict_signature(),
                [cls](const Args& a) -> py::object {
                    py::object self = a["self"];
                    py::dict state = super(cls, self).attr("to_dict")(
                        "with_important"_a = a["with_important"], "to_list"_a = a["to_list"],
                        "sensi_only"_a = a["sensi_only"],
                        "use_keep_selected_only"_a = a["use_keep_selected_only"]);
                    // With sensi_only, or without with_important, the base's state is returned
                    // without the list.
                    if (a.truthy("sensi_only") || !a.truthy("with_important")) return state;
                    for (const char* name : {"idxs", "weights"}) {
                        // A missing attribute is stored as None, and None has no tolist, so it
                        // stays None even with to_list.
                        py::object value = py::getattr(self, name, py::none());
                        if (a.truthy("to_list") && py::hasattr(value, "tolist")) {
                            value = value.attr("tolist")();
                        }
                        state[name] = value;
                    }
                    return state;
                },
                "The coreset's state, with its list (`idxs`, `weights`) unless "
                "`with_important` is false.")
        .method(Signature("set_state").arg("self").arg("state_dict"),
                [d, cls](const Args& a) -> py::object {
                    py::object self = a["self"];
                    py::object state = a["state_dict"];
                    // The list is restored only from a dict that holds both keys with non-None
                    // values; otherwise the base's set_state alone runs.
                    const bool has_list = py::isinstance<py::dict>(state) &&
                                          py::dict(state).contains("idxs") &&
                                          py::dict(state).contains("weights") &&
                                          !state["idxs"].is_none() && !state["weights"].is_none();
                    // Checked before anything is set.
                    std::pair<py::object, py::object> list;
                    if (has_list) list = saved_list(*d, state);
                    super(cls, self).attr("set_state")(state);
                    // These are assigned after the base's set_state, so they replace anything it
                    // set under these names.
                    if (has_list) {
                        self.attr("idxs") = list.first;
                        self.attr("weights") = list.second;
                    }
                    return py::none();
                },
                "Restore a state from `to_dict`, its list included.");
    b.build();
}

void start(py::module_& m) {
    ModuleStart start(m);
    // "module" is kept so compute_sensitivities can look sensitivity_analytics up on the module at
    // call time.
    start.import("numpy", "np")
        .from("numpy.random", {"Generator"})
        .from("typing", {"Any", "Dict", "Iterable", "List", "Optional", "Union"})
        .from("nimbrel.core.array_ops", {"unique_2d_hash"})
        .from("nimbrel.core.coreset._base", {"CoresetBase"})
        .from("nimbrel.core.helpers", {"aggregate_children"})
        .keep("module", m)
        .keep("issparse", import_attr("scipy.sparse", "issparse"));
    const ImportsPtr d = start.imports();

    def(m, Signature("sensitivity_analytics").arg("X").arg("w", py::none()),
        [d](const Args& a) { return sensitivity_analytics(*d, a); },
        "(indices, weights), heaviest first. Without `w`: every distinct row of `X` once (its "
        "first\ncopy), weighted by its number of copies. With `w`: every row with its own "
        "weight.");

    // Built after the imports are final, since the class reads CoresetBase from the module and
    // captures the imports.
    build_coreset_analytics(m, d);
    start.done();
}

}  // namespace

}  // namespace nimbrel::analytics_coreset

// The module's entry point: everything is set up by start.
PYBIND11_MODULE(analytics_coreset, m) { nimbrel::analytics_coreset::start(m); }
