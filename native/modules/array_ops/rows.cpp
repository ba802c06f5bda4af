// Row blocks of a matrix for the passes of the tall decompositions: the rows
// of a block gathered, converted to float64, scaled and followed by a
// constant column in one pass, written where the caller keeps its block; or
// rounded, centred and scaled in one pass for the centred Gram route.
#include "array_ops.hpp"

#include <optional>

#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/array_ops.hpp"

namespace nimbrel::array_ops {

namespace {

// The room `out` must have for n rows of `width` entries, the last of which
// needs only its first `last` entries.
void check_room(const InPlace<double>& out, std::int64_t n, std::int64_t width, std::int64_t last) {
    // Compared by division: (n - 1) * width may not fit in 64 bits.
    if (n > 0 && (out.size() < last || (n > 1 && (out.size() - last) / (n - 1) < width))) {
        raise(PyExc_ValueError, format("out must hold {} rows of width {}, found {} entries", n,
                                       width, out.size()));
    }
}

std::optional<Vector<double>> row_factors(py::handle value, std::int64_t n) {
    if (value.is_none()) return std::nullopt;
    Vector<double> root = vector_arg<double>(value, "root");
    if (root.size() != n) {
        raise(PyExc_ValueError,
              format("root must hold one value per row of M ({}), found {}", n, root.size()));
    }
    return root;
}

// `width`, at least M's columns and the intercept's.
std::int64_t width_arg(const Args& a, std::int64_t cols, bool with_intercept) {
    const std::int64_t width = a.get<std::int64_t>("width");
    if (width < cols + static_cast<std::int64_t>(with_intercept)) {
        raise(PyExc_ValueError, format("width must be at least {} for {} columns{}, found {}",
                                       cols + with_intercept, cols,
                                       with_intercept ? " and the intercept" : "", width));
    }
    return width;
}

py::object take_rows(const Args& a) {
    const FloatMatrix M = float_matrix_arg(a["M"], "M");
    std::optional<Vector<std::int64_t>> index;
    if (!a["index"].is_none()) index = vector_arg<std::int64_t>(a["index"], "index");
    const std::int64_t n = index ? index->size() : M.rows();
    const bool with_intercept = !a["intercept"].is_none();
    const double intercept = with_intercept ? a.get<double>("intercept") : 0.0;
    const std::int64_t width = width_arg(a, M.cols(), with_intercept);
    std::optional<Vector<double>> scale;
    if (!a["scale"].is_none()) {
        scale = vector_arg<double>(a["scale"], "scale");
        if (scale->size() != n) {
            raise(PyExc_ValueError,
                  format("scale must hold one value per row taken ({}), found {}", n, scale->size()));
        }
    }
    InPlace<double> out(a["out"], "out");
    // The last row needs only its own columns: a block may end where its data ends.
    check_room(out, n, width, M.cols() + static_cast<std::int64_t>(with_intercept));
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

py::object centre_rows_own_mean(const Args& a) {
    const FloatMatrix M = float_matrix_arg(a["M"], "M");
    const std::int64_t n = M.rows();
    const std::int64_t cols = M.cols();
    const std::int64_t width = width_arg(a, cols, false);
    const bool single = truthy(a["single"]);
    const double inv_scale = a.get<double>("inv_scale");
    const std::optional<Vector<double>> root = row_factors(a["root"], n);
    InPlace<double> out(a["out"], "out");
    check_room(out, n, width, cols);
    py::array_t<double> mean = new_vector<double>(cols);
    double* mp = mean.mutable_data();
    const double* rp = root ? root->data() : nullptr;
    double* op = out.data();
    kernels::BlockMoments moments;
    {
        WithoutGil nogil;  // reads M's n x cols view, writes n rows of out (room checked)
        M.visit([&](const auto& view) {
            moments = kernels::centre_rows_own_mean(view, single, inv_scale, rp, mp, op, width);
        });
    }
    out.commit();
    return py::make_tuple(moments.weight, mean, moments.largest, moments.largest_square);
}

py::object centre_rows(const Args& a) {
    const FloatMatrix M = float_matrix_arg(a["M"], "M");
    const std::int64_t n = M.rows();
    const std::int64_t cols = M.cols();
    const bool with_intercept = !a["intercept"].is_none();
    const double intercept = with_intercept ? a.get<double>("intercept") : 0.0;
    const std::int64_t last = cols + static_cast<std::int64_t>(with_intercept);
    const std::int64_t width = width_arg(a, cols, with_intercept);
    const Vector<double> mean = vector_arg<double>(a["mean"], "mean");
    if (mean.size() != cols) {
        raise(PyExc_ValueError,
              format("mean must hold one value per column of M ({}), found {}", cols, mean.size()));
    }
    const bool single = truthy(a["single"]);
    const double inv_scale = a.get<double>("inv_scale");
    const std::optional<Vector<double>> root = row_factors(a["root"], n);
    InPlace<double> out(a["out"], "out");
    check_room(out, n, width, last);
    std::optional<InPlace<double>> squares;
    if (!a["squares"].is_none()) {
        squares.emplace(a["squares"], "squares");
        if (squares->size() < n) {
            raise(PyExc_ValueError, format("squares must hold at least {} entries, found {}", n,
                                           squares->size()));
        }
    }
    const double* mp = mean.data();
    const double* rp = root ? root->data() : nullptr;
    double* op = out.data();
    double* qp = squares ? squares->data() : nullptr;
    {
        // Reads M's n x cols view, writes n rows of out and n squares (room checked).
        WithoutGil nogil;
        M.visit([&](const auto& view) {
            kernels::centre_rows(view, single, mp, inv_scale, rp, with_intercept, intercept, op,
                                 width, qp);
        });
    }
    out.commit();
    if (squares) squares->commit();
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

void def_centre_rows(py::module_& m, const ImportsPtr&) {
    def(m,
        Signature("centre_rows_own_mean")
            .arg("M")
            .arg("out")
            .arg("width", "int")
            .kwonly("single", py::bool_(false), "bool")
            .kwonly("inv_scale", py::float_(1.0), "float")
            .kwonly("root", py::none())
            .returns("tuple"),
        [](const Args& a) { return centre_rows_own_mean(a); },
        "Write the rows of the 2-D `M`, centred on their own mean, into the 1-D float64\n"
        "`out` as a row-major block of `width` entries per row. Each value is taken as\n"
        "float64 (rounded to float32 first when `single`) times `inv_scale`; the mean is\n"
        "weighted by root**2 when `root` (one value per row) is given, and the centred rows\n"
        "are then multiplied by `root`. Returns (total weight, mean, largest absolute\n"
        "value before `inv_scale`, largest squared row norm after it).");
    def(m,
        Signature("centre_rows")
            .arg("M")
            .arg("out")
            .arg("width", "int")
            .arg("mean")
            .kwonly("single", py::bool_(false), "bool")
            .kwonly("inv_scale", py::float_(1.0), "float")
            .kwonly("root", py::none())
            .kwonly("intercept", py::none(), "float")
            .kwonly("squares", py::none())
            .returns("None"),
        [](const Args& a) { return centre_rows(a); },
        "Write ((M - mean) * inv_scale) * root[:, None] (root: one value per row, none when\n"
        "not given) into the 1-D float64 `out` as a row-major block of `width` entries per\n"
        "row, M's values rounded to float32 first when `single`, then `intercept` (times\n"
        "root) when given. Other entries are left as they are. `squares` (1-D float64, at\n"
        "least one entry per row), when given, receives each row's squared norm of the\n"
        "values times `inv_scale`, before centring.");
}

}  // namespace nimbrel::array_ops
