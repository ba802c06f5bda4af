// The compiled step of weighted k-means++ seeding on dense data: the seeding
// loop (draws, repeat rule) stays in Python; each centre costs one pass here.
// It lives apart from the k-means coreset, which seeds through that loop and
// so imports it while it loads: the loop imports this step in turn.
#include "nimbrel/toolkit.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/seeding.hpp"

namespace nimbrel::whist {

namespace k = nimbrel::kernels;

namespace {

// X as a float matrix for the kernel; a sparse matrix is densified first.
FloatMatrix dense_float(const Imports& d, py::handle X) {
    if (truthy(d["issparse"](X))) return float_matrix_arg(X.attr("toarray")(), "X");
    return float_matrix_arg(X, "X");
}

// An array the step writes, of exactly `size` entries (at least that many
// unless `exact`), taken through the toolkit's one way for output arrays.
InPlace<double> output(py::handle value, const char* name, py::ssize_t size, bool exact) {
    InPlace<double> out(value, name);
    if (exact ? out.size() != size : out.size() < size) {
        raise(PyExc_ValueError, exact ? format("{} must hold {} entries, found {}", name, size,
                                               out.size())
                                      : format("{} must hold at least {} entries, found {}", name,
                                               size, out.size()));
    }
    return out;
}

std::vector<std::int64_t> candidate_rows(const Imports& d, py::handle candidates, py::ssize_t n) {
    py::array given = d["np"].attr("asarray")(candidates);
    const char kind = given.dtype().kind();
    if ((kind != 'i' && kind != 'u') || given.ndim() != 1 || given.shape(0) < 1) {
        raise(PyExc_ValueError, "candidates must be a non-empty 1-D array of row numbers");
    }
    // An owned copy: the rows are checked once and cannot change afterwards.
    const Vector<std::int64_t> rows = vector_arg<std::int64_t>(given, "candidates", Cast::Unsafe);
    std::vector<std::int64_t> out(rows.data(), rows.data() + rows.size());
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
            const FloatMatrix Xa = dense_float(*d, a["X"]);
            const py::ssize_t n = Xa.rows();
            const Vector<double> wa = vector_arg<double>(a["w"], "w", Cast::SameKind);
            if (wa.size() != n) {
                raise(PyExc_ValueError, format("w must hold one weight per row of X ({}), found "
                                               "shape {}", n, wa.array.attr("shape")));
            }
            InPlace<double> closest = output(a["closest"], "closest", n, true);
            std::optional<InPlace<double>> cum;  // none: the cumulative mass is not wanted
            if (!a.is_none("cum_mass")) cum.emplace(output(a["cum_mass"], "cum_mass", n, true));
            double* mp = cum ? cum->data() : nullptr;
            const std::vector<std::int64_t> rows = candidate_rows(*d, a["candidates"], n);
            const auto t = static_cast<py::ssize_t>(rows.size());
            // Scratch is only working memory: what the step leaves there is not a result.
            std::optional<InPlace<double>> given_scratch;
            if (!a.is_none("scratch")) {
                given_scratch.emplace(output(a["scratch"], "scratch", t * n, false));
            }
            py::array_t<double> own_scratch;
            if (!given_scratch) own_scratch = py::array_t<double>(t * n);
            // The step writes these while other threads read the inputs.
            const py::object outputs[] = {a["closest"], a["cum_mass"], a["scratch"]};
            std::vector<py::handle> seen{Xa.array, wa.array};
            for (const py::object& out : outputs) {
                if (out.is_none()) continue;
                for (py::handle other : seen) {
                    if (truthy((*d)["np"].attr("may_share_memory")(out, other))) {
                        raise(PyExc_ValueError, "closest, cum_mass and scratch must not share "
                                                "memory with X, w or one another");
                    }
                }
                seen.push_back(out);
            }

            auto potentials = new_vector<double>(t);
            double* pp = potentials.mutable_data();
            const double* wp = wa.data();
            double* cp = closest.data();
            double* kp = given_scratch ? given_scratch->data() : own_scratch.mutable_data();
            std::int64_t best = 0;
            {
                // Candidate rows are checked and owned; every buffer is held above.
                WithoutGil nogil;
                Xa.visit([&](const auto& view) {
                    best = k::seeding_step(view, wp, cp, rows.data(), t, kp, pp, mp);
                });
            }
            closest.commit();
            if (cum) cum->commit();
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

}  // namespace nimbrel::whist
