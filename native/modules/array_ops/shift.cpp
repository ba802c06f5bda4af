// Keeping vectors of row positions valid when rows are deleted or inserted.
#include "array_ops.hpp"

#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/array_ops.hpp"

namespace nimbrel::array_ops {

namespace {

// values + step * (number of positions below each value, or at or below it when
// inclusive), written into `out`, which has the shape of `values` (and may be the
// caller's array: only its own elements change, through its strides).
void shift_into(const Imports& d, py::object values, py::object positions, bool inclusive,
                std::int64_t step, py::object out) {
    const bool int_positions = py::isinstance<py::array>(positions) &&
                               py::reinterpret_borrow<py::array>(positions).dtype().kind() == 'i';
    if (in_place_ready<std::int64_t>(out) && int_positions && py::isinstance<py::array>(values) &&
        py::reinterpret_borrow<py::array>(values).ndim() == 1) {
        const Vector<std::int64_t> v = vector_arg<std::int64_t>(values, "idxs");
        const Vector<std::int64_t> pos = vector_arg<std::int64_t>(positions.attr("ravel")(), "idxs_deleted");
        InPlace<std::int64_t> o(out, "idxs");
        const auto n = v.size();
        if (o.size() != n) raise(PyExc_ValueError, "idxs changed its length during the call");
        bool fits = true;
        std::int64_t* op = o.data();
        {
            WithoutGil nogil;  // private buffers, or the caller's own n contiguous elements
            fits = kernels::shift_by_rank(v.data(), n, pos.data(), pos.size(), inclusive, step, op);
        }
        if (!fits) {
            raise(PyExc_OverflowError,
                  "a shifted position does not fit in a 64-bit integer");
        }
        o.commit();
        return;
    }
    // Other dtypes and shapes: the same count through numpy's sorted search,
    // applied in place by numpy (which follows the array's strides).
    py::object counts = d["np"].attr("searchsorted")(positions, values,
                                                     "side"_a = inclusive ? "right" : "left");
    if (step < 0) {
        out.attr("__isub__")(counts);
    } else {
        out.attr("__iadd__")(counts);
    }
}

}  // namespace

void def_reindex_after_delete(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("reindex_after_delete")
            .arg("idxs", "np.ndarray")
            .arg("idxs_deleted", "np.ndarray")
            .returns("np.ndarray"),
        [d](const Args& a) -> py::object {
            py::object idxs = a["idxs"];
            if (!py::isinstance<py::array>(idxs)) {
                // The positions are changed in place: only an array can be.
                raise(PyExc_TypeError, "idxs must be a numpy array (it is changed in place), "
                                       "found " + type_name(idxs));
            }
            py::object deleted = (*d)["np"].attr("unique")(a["idxs_deleted"]);
            if (py::len(deleted) == 0) return idxs;
            // Each entry drops by the number of deleted positions at or below its
            // starting value; the array is changed in place.
            py::object start = idxs.attr("copy")();
            shift_into(*d, start, deleted, true, -1, idxs);
            return idxs;
        },
        "Lower each position by the deleted positions at or below it, in place.");
}

void def_delete_and_shift(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("delete_and_shift").arg("idxs").arg("deleted").returns("np.ndarray"),
        [d](const Args& a) -> py::object {
            py::object np = (*d)["np"];
            py::object idxs = np.attr("asarray")(a["idxs"]);
            py::object deleted = np.attr("unique")(np.attr("asarray")(a["deleted"]));
            py::object kept = np.attr("setdiff1d")(idxs, deleted);
            if (py::len(deleted) == 0) return kept;
            shift_into(*d, kept.attr("copy")(), deleted, false, -1, kept);
            return kept;
        },
        "Drop the deleted positions and renumber the rest to close the gaps (sorted).");
}

void def_shift_indexes(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("shift_indexes")
            .arg("a")
            .arg("b")
            .arg("down", py::bool_(true), "bool")
            .returns("np.ndarray"),
        [d](const Args& args) -> py::object {
            py::object np = (*d)["np"];
            py::object a = np.attr("array")(args["a"]);
            py::object b = np.attr("unique")(args["b"]);
            if (py::len(b) == 0) return a;
            if (truthy(args["down"])) {
                shift_into(*d, a.attr("copy")(), b, false, -1, a);
            } else {
                shift_into(*d, a.attr("copy")(), b, true, 1, a);
            }
            return a;
        },
        "Move positions down past deleted ones (`down`) or up past inserted ones.");
}

}  // namespace nimbrel::array_ops
