// Membership, selection by index values, set operations and grouping.
#include "array_ops.hpp"

#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/array_ops.hpp"

namespace nimbrel::array_ops {

namespace {

// 'i' / 'u' / 'f' ... of an array's dtype
char dtype_kind(py::handle arr) {
    // Borrowed, not stolen: `arr` stays owned by the caller, and the temporary py::array adds and
    // drops its own reference.
    return py::reinterpret_borrow<py::array>(arr).dtype().kind();
}

// Positions in `element` of its entries that are in `test` (or that are not, when `invert`),
// computed as T without the GIL.
template <class T>
py::object positions_in(py::handle element, py::handle test, bool invert) {
    const Vector<T> e = vector_arg<T>(element, "element");
    // Ravelled first so that a test array of any shape is read as one flat run of values.
    const Vector<T> t = vector_arg<T>(test.attr("ravel")(), "test_elements");
    const auto n = e.size(), m = t.size();
    // Sized for the worst case, where all n entries match.
    auto out = new_vector<std::int64_t>(n);
    std::int64_t* o = out.mutable_data();
    std::int64_t k = 0;
    {
        WithoutGil nogil;  // the kernel checks every index it derives from the values
        k = kernels::positions_in<T>(e.data(), n, t.data(), m, invert, o);
    }
    // Only the first k entries are filled; the copy makes the result own exactly k entries instead
    // of being a view on the n-entry buffer.
    return out[py::slice(0, k, 1)].attr("copy")();
}

// The varargs tuple as owned objects, so that a caller can append to the list without touching the
// tuple.
std::vector<py::object> as_vector(py::handle tuple) {
    std::vector<py::object> v;
    for (py::handle h : tuple) v.push_back(py::reinterpret_borrow<py::object>(h));
    return v;
}

}  // namespace

void def_argisin(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("argisin")
            .arg("element")
            .arg("test_elements")
            .arg("assume_unique", py::bool_(true), "bool")
            .arg("invert", py::bool_(false), "bool")
            .returns("np.ndarray"),
        [d](const Args& a) -> py::object {
            py::object np = (*d)["np"];
            py::object element = a["element"], test = a["test_elements"];
            const bool invert = truthy(a["invert"]);
            // The native path is taken only for numpy arrays with a 1-D `element`; lists, scalars
            // and multi-dimensional `element` go to np.isin below.
            if (py::isinstance<py::array>(element) && py::isinstance<py::array>(test) &&
                py::reinterpret_borrow<py::array>(element).ndim() == 1) {
                const char ke = dtype_kind(element), kt = dtype_kind(test);
                const auto ie = py::reinterpret_borrow<py::array>(element).itemsize();
                const auto it = py::reinterpret_borrow<py::array>(test).itemsize();
                // Signed integers of any size and unsigned ones under 8 bytes all fit int64
                // exactly; uint64 does not, so it falls back. For example, int32 against uint16
                // takes the int64 path, while uint64 against int64 takes np.isin.
                const bool ints = (ke == 'i' || (ke == 'u' && ie < 8)) &&
                                  (kt == 'i' || (kt == 'u' && it < 8));
                // This path and the float one never read `assume_unique`; only the np.isin
                // fallback uses it.
                if (ints) return positions_in<std::int64_t>(element, test, invert);
                // Floats of at most 8 bytes convert to double exactly; larger floats fall back.
                if (ke == 'f' && kt == 'f' && ie <= 8 && it <= 8) {
                    return positions_in<double>(element, test, invert);
                }
            }
            py::object mask = np.attr("isin")(element, test, "assume_unique"_a = a["assume_unique"],
                                              "invert"_a = a["invert"]);
            // argwhere gives an (n, ndim) array; ravelling it makes a flat array of positions for
            // a 1-D mask.
            return np.attr("argwhere")(mask).attr("ravel")();
        },
        "Positions of the entries of `element` found in `test_elements`.");
}

// An empty list raises, and a single array returns before the None check, so a lone None passes
// even when None is not allowed.
void check_same_length(const std::vector<py::object>& arrays, bool allow_none) {
    if (arrays.empty()) raise(PyExc_ValueError, "At least one array required as input");
    if (arrays.size() == 1) return;
    bool have_length = false;
    std::size_t length = 0;
    for (const auto& arr : arrays) {
        if (arr.is_none()) {
            if (!allow_none) raise(PyExc_ValueError, "Found array that is None");
            continue;
        }
        // The length is taken with Python's len, so lists and other sized objects are checked too,
        // not only arrays.
        const std::size_t l = py::len(arr);
        // The first non-None array sets the length that every later one must match. For lengths 3,
        // 3 and 4 the message reads "4 != 3".
        if (!have_length) {
            have_length = true;
            length = l;
        } else if (l != length) {
            raise(PyExc_ValueError, "Arrays must have the same length. " + std::to_string(l) +
                                        " != " + std::to_string(length));
        }
    }
}

void def_check_same_length(py::module_& m, const ImportsPtr&) {
    def(m,
        Signature("check_same_length")
            .varargs("arrays")
            .kwonly("allow_None", py::bool_(true), "bool")
            .returns("None"),
        [](const Args& a) {
            // `allow_none` starts as true, which is harmless when no None is present, because then
            // it is never consulted.
            std::vector<py::object> arrays = as_vector(a["arrays"]);
            // allow_None is looked at only when a None array is met.
            bool allow_none = true;
            for (const auto& arr : arrays) {
                if (arr.is_none()) {
                    allow_none = truthy(a["allow_None"]);
                    break;
                }
            }
            check_same_length(arrays, allow_none);
            return py::none();
        },
        "Raise ValueError unless all arrays (None skipped when allowed) have one length.");
}

void def_isin_select(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("isin_select")
            .varargs("arrays")
            .kwonly("idxs", required)
            .kwonly("test_idxs", required)
            .kwonly("return_index", py::bool_(true), "bool")
            .varkw("isin_kwargs"),
        [d](const Args& a) -> py::object {
            py::object np = (*d)["np"];
            // Both index arguments become arrays so that their dtype and their mask indexing below
            // are available.
            py::object idxs = np.attr("asarray")(a["idxs"]);
            py::object test = np.attr("asarray")(a["test_idxs"]);
            std::vector<py::object> arrays = as_vector(a["arrays"]);
            std::vector<py::object> with_idx = arrays;
            with_idx.push_back(idxs);
            // None arrays are allowed here; `idxs` takes part in the length check, so every array
            // must have one row per index value.
            check_same_length(with_idx, true);

            py::object out_arrays;
            // When `test_idxs` has as many entries as `idxs`, no mask is built: the arrays come
            // back as passed (the varargs tuple, not a list) and `idxs` unchanged.
            if (py::len(test) == py::len(idxs)) {
                out_arrays = a["arrays"];
            } else {
                py::object mask;
                // Object dtypes take the Python set route; all other dtypes go to np.isin with the
                // caller's extra keywords.
                if (idxs.attr("dtype").attr("hasobject").cast<bool>() ||
                    test.attr("dtype").attr("hasobject").cast<bool>()) {
                    // Objects: membership through a hash set of the wanted values.
                    py::set wanted(test.attr("ravel")().attr("tolist")());
                    py::list values = idxs.attr("tolist")();
                    py::array_t<bool> mk(static_cast<py::ssize_t>(values.size()));
                    auto w = mk.mutable_unchecked<1>();
                    for (py::ssize_t i = 0; i < w.shape(0); ++i) {
                        // PySet_Contains returns -1 with an exception set, for example for an
                        // unhashable value, and that exception is raised here.
                        const int r = PySet_Contains(wanted.ptr(), values[static_cast<std::size_t>(i)].ptr());
                        if (r < 0) throw py::error_already_set();
                        w(i) = r == 1;
                    }
                    mask = mk;
                } else {
                    // The keyword dict is copied before it is unpacked into np.isin.
                    py::dict kwargs = py::dict(a["isin_kwargs"]);  // a copy
                    mask = np.attr("isin")(idxs, test, **kwargs);
                }
                py::list selected;
                for (const auto& arr : arrays) {
                    // None entries stay None in the output list; every other array is turned into
                    // an array and masked by row.
                    selected.append(arr.is_none() ? py::object(py::none())
                                                  : py::object(np.attr("asarray")(arr)[mask]));
                }
                out_arrays = selected;
                // The index values are filtered by the same mask, so the returned `idxs` lines up
                // row for row with the returned arrays.
                idxs = idxs[mask];
            }
            // Returns (list of arrays, idxs) by default, or only the list when `return_index` is
            // false.
            if (truthy(a["return_index"])) return py::make_tuple(out_arrays, idxs);
            return out_arrays;
        },
        "Keep the rows of the arrays whose index value (in `idxs`) is in `test_idxs`.");
}

void def_expand_and_select(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("expand_and_select")
            .varargs("arrays")
            .kwonly("sel_idxs", required)
            .kwonly("orig_idxs", py::none())
            .kwonly("sel_in_orig", py::bool_(false), "bool"),
        [d](const Args& a) -> py::object {
            py::object np = (*d)["np"];
            std::vector<py::object> arrays = as_vector(a["arrays"]);
            // The check runs first, so an empty call raises before any index is looked at.
            if (arrays.empty()) raise(PyExc_ValueError, "At least one array required as input");
            // Applies f to each non-None array and keeps None in place, so the output always has
            // one entry per input.
            auto each = [&arrays](const std::function<py::object(const py::object&)>& f) {
                py::list out;
                for (const auto& arr : arrays) {
                    out.append(arr.is_none() ? py::object(py::none()) : f(arr));
                }
                return out;
            };
            py::object sel = np.attr("asarray")(a["sel_idxs"]);
            // No wanted keys gives an empty array of each input's own dtype.
            if (sel.attr("size").cast<py::ssize_t>() == 0) {
                return each([&](const py::object& arr) -> py::object {
                    return np.attr("asarray")(py::list(), "dtype"_a = arr.attr("dtype"));
                });
            }
            if (a["orig_idxs"].is_none()) {
                // Without `orig_idxs`, the wanted values index the arrays directly as positions,
                // with numpy's rules for negative and out-of-range values.
                return each([&](const py::object& arr) -> py::object { return np.attr("asarray")(arr)[sel]; });
            }
            std::vector<py::object> with_idx = arrays;
            with_idx.push_back(a["orig_idxs"]);
            check_same_length(with_idx, true);
            py::object orig = np.attr("asarray")(a["orig_idxs"]);
            // An empty key array gives plain empty arrays, without the inputs' dtypes.
            if (py::len(orig) == 0) {
                return each([&](const py::object&) -> py::object { return np.attr("asarray")(py::list()); });
            }
            // Wanted keys with no row select nothing, whether or not the caller
            // vouched for them (sel_in_orig); the lookup never allocates by key span.
            const Vector<std::int64_t> keys =
                vector_arg<std::int64_t>(orig.attr("ravel")(), "orig_idxs");
            const Vector<std::int64_t> wanted =
                vector_arg<std::int64_t>(sel.attr("ravel")(), "sel_idxs");
            // The buffer has one slot per wanted key, and the kernel returns how many it filled
            // (k).
            auto rows = new_vector<std::int64_t>(wanted.size());
            std::int64_t* r = rows.mutable_data();
            std::int64_t k = 0;
            {
                WithoutGil nogil;  // the kernel checks every index it derives from the keys
                k = kernels::rows_of_keys(keys.data(), keys.size(), wanted.data(), wanted.size(), r);
            }
            // Only the k found rows are used as a fancy index, so keys without a row drop out and
            // the rest keep their order in `sel_idxs`.
            py::object picked = rows[py::slice(0, k, 1)];
            return each([&](const py::object& arr) -> py::object { return np.attr("asarray")(arr)[picked]; });
        },
        "Rows of the arrays, keyed by `orig_idxs`, for the wanted keys `sel_idxs` in\n"
        "their order; without `orig_idxs` the wanted keys are positions.");
}

namespace {

py::object set_op(const Imports& d, const Args& a, const char* numpy_name, bool negate) {
    py::object np = d["np"], pd = d["pd"];
    for (const char* name : {"a", "b"}) {
        // Objects with an `nnz` attribute, such as scipy sparse matrices, are refused with
        // TypeError before any conversion.
        if (py::hasattr(a[name], "nnz")) {
            raise(PyExc_TypeError, format("{} must be a dense array, found {}", name,
                                          type_name(a[name])));
        }
    }
    py::object x = np.attr("asarray")(a["a"]);
    py::object y = np.attr("asarray")(a["b"]);
    // With `keep_duplicates`, `assume_unique` is not read. For a=[3,1,3] and b=[1], setdiff gives
    // [3,3] here, but [3] from numpy.
    if (truthy(a["keep_duplicates"])) {
        // A single value is a one-entry array, as numpy's set functions take it.
        x = np.attr("atleast_1d")(x);
        // pandas' Series.isin gives a boolean mask over x in its own order; `.values` makes it a
        // numpy array to index x.
        py::object mask = pd.attr("Series")(x).attr("isin")(pd.attr("Series")(y)).attr("values");
        if (negate) mask = mask.attr("__invert__")();
        return x[mask];
    }
    // Without `keep_duplicates`, numpy's own function does the work and returns sorted, distinct
    // values.
    return np.attr(numpy_name)(x, y, "assume_unique"_a = a["assume_unique"]);
}

}  // namespace

// Negated mask: the values of `a` that are not in `b`.
void def_setdiff1d(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("setdiff1d")
            .arg("a")
            .arg("b")
            .arg("assume_unique", py::bool_(false), "bool")
            .arg("keep_duplicates", py::bool_(false), "bool")
            .returns("np.ndarray"),
        [d](const Args& a) { return set_op(*d, a, "setdiff1d", true); },
        "Values of `a` not in `b`: sorted and distinct, or in `a`'s order with repeats\n"
        "when `keep_duplicates`.");
}

// Plain mask: the values of `a` that are also in `b`.
void def_intersect1d(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("intersect1d")
            .arg("a")
            .arg("b")
            .arg("assume_unique", py::bool_(false), "bool")
            .arg("keep_duplicates", py::bool_(false), "bool"),
        [d](const Args& a) { return set_op(*d, a, "intersect1d", false); },
        "Values of `a` also in `b`: sorted and distinct, or in `a`'s order with repeats\n"
        "when `keep_duplicates`.");
}

void def_group_by_label(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("group_by_label")
            .arg("a", "np.ndarray")
            .arg("labels", "np.ndarray")
            .arg("return_idxs", py::bool_(false), "bool")
            .returns("Union[Dict, Tuple[Dict, Dict]]"),
        [d](const Args& args) -> py::object {
            py::object a = args["a"], labels = args["labels"];
            // Lengths are compared with len, so only the first axis must match.
            if (py::len(a) != py::len(labels)) {
                raise(PyExc_ValueError, "`a` and `labels` must have the same length");
            }
            const bool return_idxs = truthy(args["return_idxs"]);
            py::dict groups, positions;
            // pd.unique keeps the order of first appearance, which sets the order of the dict's
            // keys.
            for (py::handle label : (*d)["pd"].attr("unique")(labels)) {
                // Elementwise `labels == label` through Python's comparison. For labels
                // ['x','y','x'] the 'x' group takes a's rows 0 and 2.
                py::object eq = py::reinterpret_steal<py::object>(
                    PyObject_RichCompare(labels.ptr(), label.ptr(), Py_EQ));
                // A null result means the comparison raised, and that exception is raised here.
                if (!eq) throw py::error_already_set();
                // np.nonzero returns a tuple of index arrays, one per dimension of the mask.
                py::object idxs = (*d)["np"].attr("nonzero")(eq);
                // Positions, also for a pandas object (whose [] looks up labels).
                groups[label] = py::hasattr(a, "iloc") ? py::object(a.attr("iloc")[idxs[py::int_(0)]])
                                                       : py::object(a[idxs]);
                // The stored positions are that whole tuple, not only its first array.
                if (return_idxs) positions[label] = idxs;
            }
            if (return_idxs) return py::make_tuple(groups, positions);
            return groups;
        },
        "Split `a` by the parallel `labels`, groups in order of first appearance.");
}

}  // namespace nimbrel::array_ops
