// The compiled step of weighted k-means++ seeding on dense data: the seeding
// loop (draws, repeat rule) stays in Python; each centre costs one pass here.
#include "cluster_coreset.hpp"

#include "nimbrel/kernels/seeding.hpp"

namespace nimbrel::cluster_coreset {

namespace {

// An array the step writes: float64 in native byte order, contiguous,
// writable, of `size` entries (at least that many unless `exact`).
py::array writable(py::handle value, const char* name, py::ssize_t size, bool exact) {
    // Only an existing ndarray can be used as it stands; anything else, even a list of floats, is
    // refused, because the step writes its results into this buffer and a converted copy would
    // keep them from the caller.
    if (py::isinstance<py::array>(value)) {
        auto a = py::reinterpret_borrow<py::array>(value);
        // C-contiguous and aligned together let the kernel read and write the buffer as a plain
        // array of doubles.
        const int needed = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                           py::detail::npy_api::NPY_ARRAY_ALIGNED_;
        // With `exact`, the array must be 1-D with exactly `size` entries. Otherwise any shape
        // with at least `size` entries passes: for 3 candidates over 1000 rows, scratch needs 3000
        // entries or more.
        if (compare(a.dtype(), py::dtype::of<double>(), Py_EQ) &&
            (a.flags() & needed) == needed && a.writeable() &&
            (exact ? a.ndim() == 1 && a.size() == size : a.size() >= size)) {
            return a;
        }
    }
    // Both paths end in an error; the message states the rule that applies to this argument.
    if (exact) {
        raise(PyExc_ValueError,
              format("{} must be a writable contiguous float64 array of shape ({},)", name, size));
    }
    raise(PyExc_ValueError, format("{} must be a writable contiguous float64 array of at least {} "
                                   "entries", name, size));
}

// Turns `candidates` into owned int64 row numbers, each in [0, n), so the kernel can index rows
// without further checks.
std::vector<std::int64_t> candidate_rows(const Imports& d, py::handle candidates, py::ssize_t n) {
    py::array given = d["np"].attr("asarray")(candidates);
    const char kind = given.dtype().kind();
    // Bools, floats and an empty array are refused here by dtype kind and shape, before any
    // conversion.
    if ((kind != 'i' && kind != 'u') || given.ndim() != 1 || given.shape(0) < 1) {
        raise(PyExc_ValueError, "candidates must be a non-empty 1-D array of row numbers");
    }
    // An owned copy: the rows are checked once and cannot change afterwards.
    const Vector<std::int64_t> rows = vector_arg<std::int64_t>(given, "candidates", Cast::Unsafe);
    std::vector<std::int64_t> out(rows.data(), rows.data() + rows.size());
    // Each entry is checked against the row count; the error quotes the entry as given rather than
    // its converted value.
    for (std::size_t c = 0; c < out.size(); ++c) {
        // An unsigned number beyond the int64 range has turned negative.
        if (out[c] < 0 || out[c] >= n) {
            raise(PyExc_IndexError, format("candidate row {} is out of range for {} rows",
                                           given[py::int_(c)], n));
        }
    }
    return out;
}

}  // namespace

void def_seeding(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("_seeding_step")
            .arg("X")
            .arg("w")
            .arg("closest")
            .arg("candidates")
            .arg("cum_mass", py::none())
            .arg("scratch", py::none()),
        [d](const Args& a) -> py::object {
            // A sparse X is densified first, so the kernel only ever sees dense rows.
            const FloatMatrix Xa = dense_float(*d, a["X"]);
            const py::ssize_t n = Xa.rows();
            // The length check follows because the kernel indexes `w` by row alongside X.
            const Vector<double> wa = vector_arg<double>(a["w"], "w", Cast::SameKind);
            if (wa.size() != n) {
                raise(PyExc_ValueError, format("w must hold one weight per row of X ({}), found "
                                               "shape {}", n, wa.array.attr("shape")));
            }
            // `closest` holds the running minimum distances between calls, so it must match the
            // rows exactly.
            py::array closest = writable(a["closest"], "closest", n, true);
            py::object cum;  // none: the cumulative mass is not wanted
            double* mp = nullptr;
            // When `cum_mass` is absent, `mp` stays null and `cum` stays empty, which the overlap
            // loop below skips.
            if (!a.is_none("cum_mass")) {
                py::array given = writable(a["cum_mass"], "cum_mass", n, true);
                mp = static_cast<double*>(given.mutable_data());
                cum = std::move(given);
            }
            // Candidates are validated first because their count sets the scratch size, t * n.
            const std::vector<std::int64_t> rows = candidate_rows(*d, a["candidates"], n);
            const auto t = static_cast<py::ssize_t>(rows.size());
            // Without a caller buffer, a fresh one of t * n entries is allocated on every call.
            py::array scratch = a.is_none("scratch")
                                    ? py::array_t<double>(t * n)
                                    : writable(a["scratch"], "scratch", t * n, false);
            // The step writes these while other threads read the inputs.
            std::vector<py::handle> seen{Xa.array, wa.array};
            // Each output is checked against X, w and the outputs before it. For example, passing
            // one array as both `closest` and `scratch` is refused when `scratch` is checked.
            for (py::handle out : {py::handle(closest), py::handle(cum), py::handle(scratch)}) {
                if (!out) continue;
                for (py::handle other : seen) {
                    if (truthy((*d)["np"].attr("may_share_memory")(out, other))) {
                        raise(PyExc_ValueError, "closest, cum_mass and scratch must not share "
                                                "memory with X, w or one another");
                    }
                }
                seen.push_back(out);
            }

            // One potential per candidate, allocated while the GIL is still held.
            auto potentials = new_vector<double>(t);
            double* pp = potentials.mutable_data();
            const double* wp = wa.data();
            auto* cp = static_cast<double*>(closest.mutable_data());
            auto* kp = static_cast<double*>(scratch.mutable_data());
            // `best` is a position in `candidates`, not a row number of X.
            std::int64_t best = 0;
            {
                // Candidate rows are checked and owned; every buffer is held above.
                WithoutGil nogil;
                // `visit` hands the kernel the matrix's typed view of its storage.
                Xa.visit([&](const auto& view) {
                    best = k::seeding_step(view, wp, cp, rows.data(), t, kp, pp, mp);
                });
            }
            // The caller maps the position back to a row through its own candidates array.
            return py::make_tuple(py::int_(best), potentials);
        },
        "One centre of weighted k-means++ seeding, in one pass over `X`.\n\n"
        "For every candidate row c, potential_c = sum_i w_i * min(closest_i, ||X_i - X_c||^2);\n"
        "the lowest potential wins (the first on ties). `closest` (float64, one entry per row,\n"
        "start at +inf) is updated in place with the chosen candidate's distances, and\n"
        "`cum_mass`, when given, receives cumsum(w * closest). `scratch` (float64, at least\n"
        "len(candidates) * len(X) entries) lets repeated calls share one work buffer.\n"
        "Returns (chosen position in `candidates`, potentials).");
}

}  // namespace nimbrel::cluster_coreset
