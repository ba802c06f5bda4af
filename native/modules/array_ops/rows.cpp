// Row blocks of a matrix for the passes of the tall decompositions: the rows
// of a block gathered, converted to float64, scaled and followed by a
// constant column in one pass, written where the caller keeps its block.
#include "array_ops.hpp"

#include <optional>

#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/array_ops.hpp"

namespace nimbrel::array_ops {

namespace {

py::object take_rows(const Args& a) {
    const FloatMatrix M = float_matrix_arg(a["M"], "M");
    std::optional<Vector<std::int64_t>> index;
    if (!a["index"].is_none()) index = vector_arg<std::int64_t>(a["index"], "index");
    const std::int64_t n = index ? index->size() : M.rows();
    const std::int64_t width = a.get<std::int64_t>("width");
    const bool with_intercept = !a["intercept"].is_none();
    const double intercept = with_intercept ? a.get<double>("intercept") : 0.0;
    if (width < M.cols() + static_cast<std::int64_t>(with_intercept)) {
        raise(PyExc_ValueError, format("width must be at least {} for {} columns{}, found {}",
                                       M.cols() + with_intercept, M.cols(),
                                       with_intercept ? " and the intercept" : "", width));
    }
    std::optional<Vector<double>> scale;
    if (!a["scale"].is_none()) {
        scale = vector_arg<double>(a["scale"], "scale");
        if (scale->size() != n) {
            raise(PyExc_ValueError,
                  format("scale must hold one value per row taken ({}), found {}", n, scale->size()));
        }
    }
    InPlace<double> out(a["out"], "out");
    // The last row needs only its own columns: a block may end where its data
    // ends. Compared by division: (n - 1) * width may not fit in 64 bits.
    const std::int64_t last = M.cols() + static_cast<std::int64_t>(with_intercept);
    if (n > 0 && (out.size() < last || (n > 1 && (out.size() - last) / (n - 1) < width))) {
        raise(PyExc_ValueError, format("out must hold {} rows of width {}, found {} entries", n,
                                       width, out.size()));
    }
    const std::int64_t* ip = index ? index->data() : nullptr;
    const double* sp = scale ? scale->data() : nullptr;
    double* op = out.data();
    bool in_range = true;
    {
        WithoutGil nogil;  // the kernel checks every row number against M's rows
        M.visit([&](const auto& view) {
            in_range = kernels::take_rows(view, ip, n, sp, with_intercept, intercept, op, width);
        });
    }
    if (!in_range) {
        raise(PyExc_IndexError, format("row index out of range for a matrix of {} rows", M.rows()));
    }
    out.commit();
    return py::none();
}

}  // namespace

void def_take_rows(py::module_& m, const ImportsPtr&) {
    def(m,
        Signature("take_rows")
            .arg("M")
            .arg("index")
            .arg("out")
            .arg("width", "int")
            .kwonly("scale", py::none())
            .kwonly("intercept", py::none(), "float")
            .returns("None"),
        [](const Args& a) { return take_rows(a); },
        "Write rows `index` of the 2-D `M` (every row in order when None) into the 1-D\n"
        "float64 `out` as a row-major block of `width` entries per row: row i's values\n"
        "at out[i * width:][:M.shape[1]], as float64, times scale[i] when `scale` is\n"
        "given, then `intercept` (times scale[i]) when given. Other entries are left as\n"
        "they are. IndexError for a row number outside M.");
}

}  // namespace nimbrel::array_ops
