// Distinct values of 1-D data and distinct rows of 2-D data.
#include "array_ops.hpp"

#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/array_ops.hpp"

namespace nimbrel::array_ops {

namespace {

// Passed to kernels::hash_rows in unique_2d_hash as the hash applied to each row's bytes, with
// row_bytes as the length; it is called there while the GIL is released.
std::int64_t hash_bytes(const void* data, std::ptrdiff_t size) {
    // The interpreter's own hash of a bytes object, so keys equal hash(row.tobytes()).
    return _Py_HashBytes(data, size);
}

// Sorted distinct values through a pandas categorical, with the extras in the fixed order uniques,
// first positions, inverse, counts; a bare array when nothing else was asked for, a tuple
// otherwise. Missing values are not categories, so their inverse code is -1.
py::object unique_1d_pd(const Imports& d, py::handle a_in, bool return_inverse, bool return_index,
                        bool return_counts) {
    py::object np = d["np"], pd = d["pd"];
    py::object a = np.attr("asarray")(a_in);
    // Boolean input goes to np.unique with the same flags, whose result order (uniques, index,
    // inverse, counts) matches the one built below.
    if (compare(a.attr("dtype"), py::str("bool"), Py_EQ)) {
        return np.attr("unique")(a, "return_inverse"_a = return_inverse,
                                 "return_index"_a = return_index,
                                 "return_counts"_a = return_counts);
    }
    // The inferred categories are the sorted distinct values, so uniq, the codes and the lookups
    // below all share that sorted order.
    py::object s = pd.attr("Series")(a).attr("astype")("category");
    py::object uniq = s.attr("cat").attr("categories");
    // Below pandas 2.0 the label lookups go through .loc; from 2.0 on the Series is indexed
    // directly.
    const bool old_pandas = version_below(d, pd, "2.0");
    py::list result;
    result.append(np.attr("asarray")(uniq));
    if (return_index) {
        py::object first = s[s.attr("duplicated")().attr("__invert__")()];
        // Swaps labels and values so that a distinct value looks up its first position. Example: a
        // = [b, a, b] keeps first = {0: b, 1: a}, fp_rev maps b to 0 and a to 1, and uniq [a, b]
        // gives [1, 0].
        py::object fp_rev = pd.attr("Series")(first.attr("index"), "index"_a = first.attr("values"));
        py::object idx = old_pandas ? fp_rev.attr("loc")[uniq] : fp_rev[uniq];
        result.append(np.attr("asarray")(idx));
    }
    // Category codes index into uniq, so uniq[codes] rebuilds the input.
    if (return_inverse) result.append(s.attr("cat").attr("codes").attr("values"));
    if (return_counts) {
        // value_counts orders by frequency; looking it up by uniq puts the counts back in
        // sorted-value order.
        py::object counts = s.attr("value_counts")();
        counts = old_pandas ? counts.attr("loc")[uniq] : counts[uniq];
        result.append(np.attr("asarray")(counts));
    }
    if (result.size() == 1) return result[0];
    return py::tuple(result);
}

// Distinct rows of `a` given one key per row.  Rows sharing a key are checked
// byte for byte, so a hash collision cannot merge two different rows.
py::object unique_rows_by_key(const Imports& d, py::handle a, py::array keys, bool return_inverse,
                              bool return_index, bool return_counts) {
    // Groups the keys: res holds the sorted keys, each key's first row, each row's key group and,
    // when asked, the group sizes, so every row starts out in the group of its key.
    py::object np = d["np"];
    py::tuple res = unique(d, keys, return_counts, true, true);
    py::object idx = res[1];
    py::object inv = res[2];
    py::object counts = return_counts ? py::object(res[3]) : py::object();

    // Contiguous rows let row i be the bytes from i*row_bytes up to (i+1)*row_bytes of one buffer.
    py::object raw = np.attr("ascontiguousarray")(a);
    const auto n = static_cast<std::ptrdiff_t>(py::len(keys));
    if (py::len(raw) != static_cast<std::size_t>(n)) {
        raise(PyExc_ValueError, format("a has {} rows but {} keys were given", py::len(raw), n));
    }
    // Object rows are compared by their bytes too (the references they hold),
    // as their keys were made from those bytes.
    if (n > 0) {
        // reshape(n, -1) flattens any trailing dimensions, giving one flat row per key.
        py::array rows = raw.attr("reshape")(n, -1);
        // Example: 3 rows of 4 int64 values hold 96 bytes, so row_bytes is 32.
        const auto row_bytes = static_cast<std::ptrdiff_t>(rows.nbytes() / n);
        const Vector<std::int64_t> codes = vector_arg<std::int64_t>(inv, "inverse");
        const Vector<std::int64_t> first = vector_arg<std::int64_t>(idx, "index");
        const auto* bytes = static_cast<const unsigned char*>(rows.data());
        bool same = true;
        {
            // Bytes are compared, never interpreted; group codes are checked.
            WithoutGil nogil;
            // False when some row's bytes differ from the first row of its key group, that is,
            // when two different rows share a key.
            same = kernels::rows_equal_first_of_group(bytes, n, row_bytes, codes.data(),
                                                      first.data(), first.size());
        }
        if (!same) {
            // Rare: two different rows share a key.  Group by the bytes
            // themselves; order groups by key, then by first appearance.
            py::object as_void = np.attr("frombuffer")(
                rows.attr("tobytes")(), np.attr("dtype")(py::make_tuple(np.attr("void"), row_bytes)));
            py::tuple exact = np.attr("unique")(as_void, "return_index"_a = true,
                                                "return_inverse"_a = true,
                                                "return_counts"_a = true);
            py::object first_pos = exact[1];
            py::object group_key = keys[first_pos];
            // lexsort sorts by its last key first: groups are ordered by key, and ties between
            // colliding keys by first position, matching the order the key path gives.
            py::object order = np.attr("lexsort")(py::make_tuple(first_pos, group_key));
            py::object rank = np.attr("empty_like")(order);
            // rank is the inverse of order, giving the new number of each exact group. Example:
            // keys [7, 3, 7] with first_pos [0, 2, 5] give order [1, 0, 2], rank [1, 0, 2] and idx
            // [2, 0, 5].
            rank[order] = np.attr("arange")(py::len(order));
            idx = first_pos[order];
            // Each row's exact group is renumbered through rank, so inv matches the reordered idx.
            inv = rank[py::object(exact[2]).attr("ravel")()];
            if (return_counts) counts = py::object(exact[3])[order];
        }
    }
    py::list out;
    // The distinct rows are taken from the caller's a by first position, so they keep its dtype
    // and come out in key order, not value order; the result is always a tuple.
    out.append(py::reinterpret_borrow<py::object>(a)[idx]);
    if (return_index) out.append(idx);
    if (return_inverse) out.append(inv);
    if (return_counts) out.append(counts);
    return py::tuple(out);
}

}  // namespace

// Without any extra, pandas' unique is returned as is, in first-appearance order. With extras the
// values are sorted and the extras follow in the order index, inverse, counts, whatever order the
// flags were passed in. Pandas below 1.1.2 takes the categorical route.
py::object unique(const Imports& d, py::handle X, bool return_counts, bool return_index,
                  bool return_inverse) {
    py::object np = d["np"];
    if (!(return_inverse || return_index || return_counts)) return d["pd"].attr("unique")(X);
    if (version_below(d, d["pd"], "1.1.2")) {
        return unique_1d_pd(d, X, return_inverse, return_index, return_counts);
    }
    // pd_factorize returns the pair (codes, sorted uniques).
    py::tuple fact = pd_factorize(d, X);
    py::object inv = fact[0], uniq = fact[1];
    py::list result;
    result.append(uniq);
    if (return_index) {
        // Reversed assignment: among equal codes the first position is written last.
        py::object idx = np.attr("zeros")(py::len(uniq), "dtype"_a = py::type::of(py::int_()));
        py::object rev = py::slice(py::none(), py::none(), py::int_(-1));
        // Example: inv = [1, 0, 1] assigns idx[1]=2, then idx[0]=1, then idx[1]=0, leaving idx =
        // [1, 0].
        idx[inv[rev]] = np.attr("arange")(py::len(inv))[rev];
        result.append(idx);
    }
    if (return_inverse) result.append(inv);
    // bincount of the codes counts each code from 0 to len(uniq)-1, in the same order as uniq.
    if (return_counts) result.append(np.attr("bincount")(inv));
    return py::tuple(result);
}

void def_unique(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("unique")
            .arg("X")
            .arg("return_counts", py::bool_(false), "bool")
            .arg("return_index", py::bool_(false), "bool")
            .arg("return_inverse", py::bool_(false), "bool"),
        [d](const Args& a) {
            // Tested in this order, stopping at the first true one.
            const bool any = truthy(a["return_inverse"]) || truthy(a["return_index"]) ||
                             truthy(a["return_counts"]);
            if (!any) return (*d)["pd"].attr("unique")(a["X"]);
            // The flags go in unique's parameter order (counts, index, inverse); the result order
            // does not depend on it.
            return unique(*d, a["X"], truthy(a["return_counts"]), truthy(a["return_index"]),
                          truthy(a["return_inverse"]));
        },
        "Distinct values of a 1-D array.\n\n"
        "Without options: in order of first appearance.  With options: sorted, followed\n"
        "by the first positions, the inverse and the counts that were asked for.");
}

// Exposes the categorical route on any pandas version, with the same flags and result order as
// unique_1d_pd.
void def_unique_1d_pd(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("unique_1d_pd")
            .arg("a")
            .arg("return_inverse", py::bool_(false), "bool")
            .arg("return_index", py::bool_(false), "bool")
            .arg("return_counts", py::bool_(false), "bool"),
        [d](const Args& a) {
            return unique_1d_pd(*d, a["a"], truthy(a["return_inverse"]),
                                truthy(a["return_index"]), truthy(a["return_counts"]));
        },
        "Return the unique values, the first found index of each and the inverse that\n"
        "reconstructs the array (missing values are not counted as a value).");
}

// Registers two functions: unique_2d_hash, which builds the keys itself, and _unique_rows_by_key,
// which takes them from the caller.
void def_unique_2d_hash(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("unique_2d_hash")
            .arg("a")
            .arg("return_inverse", py::bool_(false), "bool")
            .arg("return_index", py::bool_(false), "bool")
            .arg("return_counts", py::bool_(false), "bool"),
        [d](const Args& args) -> py::object {
            py::object a = args["a"];
            py::array keys;
            // Arrays of any rank above zero are hashed natively, one key per index along the first
            // axis.
            if (py::isinstance<py::array>(a) && py::reinterpret_borrow<py::array>(a).ndim() > 0) {
                py::array raw = (*d)["np"].attr("ascontiguousarray")(a);
                const auto n = raw.shape(0);
                // An empty array gives row_bytes 0 rather than a division by zero.
                const auto row_bytes = n > 0 ? static_cast<std::ptrdiff_t>(raw.nbytes() / n) : 0;
                auto out = new_vector<std::int64_t>(n);
                const auto* bytes = static_cast<const unsigned char*>(raw.data());
                std::int64_t* o = out.mutable_data();
                {
                    WithoutGil nogil;  // row bytes are hashed, never interpreted
                    kernels::hash_rows(bytes, n, row_bytes, hash_bytes, o);
                }
                keys = out;
            } else {
                // Anything else goes row by row as the interpreter would (and fails
                // the same way for rows without tobytes).
                py::list ks;
                // These keys equal those of the native path, since hash_bytes is the interpreter's
                // bytes hash.
                for (py::handle row : a) ks.append(py::hash(row.attr("tobytes")()));
                keys = (*d)["np"].attr("asarray")(ks);
            }
            return unique_rows_by_key(*d, a, keys, truthy(args["return_inverse"]),
                                      truthy(args["return_index"]), truthy(args["return_counts"]));
        },
        "Distinct rows of a 2-D array, keyed by the hash of each row's bytes.\n\n"
        "Always returns a tuple: the distinct rows, then the first positions, the inverse\n"
        "and the counts that were asked for.");
    // Rows grouped by caller-given keys: the collision path of unique_2d_hash, kept
    // reachable so it can be exercised with keys that collide on purpose.
    def(m,
        Signature("_unique_rows_by_key")
            .arg("a")
            .arg("keys")
            .arg("return_inverse", py::bool_(false), "bool")
            .arg("return_index", py::bool_(false), "bool")
            .arg("return_counts", py::bool_(false), "bool"),
        [d](const Args& args) {
            // Keys are cast to int64, the key dtype the native path produces.
            py::array keys = (*d)["np"].attr("asarray")(args["keys"], "dtype"_a = "int64");
            py::object a = args["a"];
            // Objects with an nnz attribute, as sparse matrices have, are refused, because the row
            // comparison needs dense row bytes.
            if (py::hasattr(a, "nnz")) {
                raise(PyExc_TypeError, "a must be a dense array, found " + type_name(a));
            }
            if (!py::isinstance<py::array>(a)) a = (*d)["np"].attr("asarray")(a);
            return unique_rows_by_key(*d, a, keys, truthy(args["return_inverse"]),
                                      truthy(args["return_index"]), truthy(args["return_counts"]));
        });
}

}  // namespace nimbrel::array_ops
