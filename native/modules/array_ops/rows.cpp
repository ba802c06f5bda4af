// Row blocks of a matrix for the passes of the tall decompositions: the rows
// of a block gathered, converted to float64, scaled and followed by a
// constant column in one pass, written where the caller keeps its block; or
// rounded, centred and scaled in one pass for the centred Gram route.
#include "array_ops.hpp"

#include <climits>
#include <optional>

#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/array_ops.hpp"

namespace nimbrel::array_ops {

std::optional<Vector<double>> row_factors(py::handle value, std::int64_t n) {
    if (value.is_none()) return std::nullopt;
    Vector<double> root = vector_arg<double>(value, "root");
    if (root.size() != n) {
        raise(PyExc_ValueError,
              format("root must hold one value per row of M ({}), found {}", n, root.size()));
    }
    return root;
}

std::int64_t count_value(std::int64_t value, const char* name) {
    if (value < 0) raise(PyExc_ValueError, format("{} must not be negative, found {}", name, value));
    return value;
}

namespace {

// The room a buffer of `size` entries must have for n rows of `width`
// entries, the last of which needs only its first `last` entries.
void check_room(std::int64_t size, std::int64_t n, std::int64_t width, std::int64_t last,
                const char* name = "out") {
    // Compared by division: (n - 1) * width may not fit in 64 bits.
    if (n > 0 && (size < last || (n > 1 && (size - last) / (n - 1) < width))) {
        raise(PyExc_ValueError, format("{} must hold {} rows of width {}, found {} entries", name,
                                       n, width, size));
    }
}

void check_room(const InPlace<double>& out, std::int64_t n, std::int64_t width, std::int64_t last) {
    check_room(out.size(), n, width, last);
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

// Products of row blocks with BLAS, made without the GIL. scipy's BLAS is
// called through the table of functions it exports for compiled callers: the
// wrappers of scipy.linalg.blas hold the GIL for the whole product, so threads
// making products side by side would take turns. The Fortran interface takes
// 32-bit sizes.
using Syrk = void (*)(char*, char*, int*, int*, double*, double*, int*, double*, double*, int*);
using Trmm = void (*)(char*, char*, char*, char*, int*, int*, double*, double*, int*, double*,
                      int*);

// Set with the GIL held, by the first calls that need them.
Syrk blas_syrk = nullptr;
Trmm blas_trmm = nullptr;

void* blas_function(const char* name) {
    py::object table = py::module_::import("scipy.linalg.cython_blas").attr("__pyx_capi__");
    py::object capsule = table[name];
    void* f = PyCapsule_GetPointer(capsule.ptr(), PyCapsule_GetName(capsule.ptr()));
    if (f == nullptr) throw py::error_already_set();
    return f;
}

// A count or width as BLAS's int; `what` names it in the refusal.
int blas_int(std::int64_t value, const char* name) {
    count_value(value, name);
    if (value > INT_MAX) {
        raise(PyExc_ValueError,
              format("{} must be at most {} for one product, found {}", name, INT_MAX, value));
    }
    return static_cast<int>(value);
}

// n, cols and width of a block of rows read from a buffer of `size` entries.
struct BlockShape {
    int n;
    int cols;
    int width;
};

BlockShape block_shape(const Args& a, std::int64_t size, const char* name) {
    const int n = blas_int(a.get<std::int64_t>("n"), "n");
    const int cols = blas_int(a.get<std::int64_t>("cols"), "cols");
    const int width = blas_int(a.get<std::int64_t>("width"), "width");
    if (width < cols) {
        raise(PyExc_ValueError, format("width must be at least {} for {} columns, found {}", cols,
                                       cols, width));
    }
    check_room(size, n, width, cols, name);
    return {n, cols, width};
}

// `gram` (1-D float64, cols * cols entries) as the column-major square it holds.
void check_square(std::int64_t size, int cols, const char* name) {
    if (size != static_cast<std::int64_t>(cols) * cols) {
        raise(PyExc_ValueError, format("{} must hold {} x {} entries, found {}", name, cols, cols,
                                       size));
    }
}

// BLAS's functions, looked up with the GIL held (every write of the pointers
// holds it too); the caller calls them without it.
Syrk syrk_function() {
    if (blas_syrk == nullptr) blas_syrk = reinterpret_cast<Syrk>(blas_function("dsyrk"));
    return blas_syrk;
}

Trmm trmm_function() {
    if (blas_trmm == nullptr) blas_trmm = reinterpret_cast<Trmm>(blas_function("dtrmm"));
    return blas_trmm;
}

// c (the upper triangle of an order x order column-major square) += B^T B,
// B the k rows of `order` values held row-major in `b`, `ldb` apart: BLAS's
// symmetric rank-k update. Sizes checked by the caller; no GIL needed.
void add_gram(Syrk syrk, int order, int k, double* b, int ldb, double* c) {
    if (order == 0 || k == 0) return;
    char uplo = 'U';
    char trans = 'N';
    double one = 1.0;
    int ldc = order;
    syrk(&uplo, &trans, &order, &k, &one, b, &ldb, &one, c, &ldc);
}

// Each of the n rows of `cols` values held row-major in `b`, `ldb` apart,
// replaced by row R^T, R the upper triangle of the cols x cols column-major
// `factor`: BLAS's triangular product. Sizes checked by the caller; no GIL
// needed.
void multiply_triangular(Trmm trmm, int cols, int n, double* factor, double* b, int ldb) {
    if (cols == 0 || n == 0) return;
    char side = 'L';
    char uplo = 'U';
    char trans = 'N';
    char diag = 'N';
    double one = 1.0;
    int lda = cols;
    trmm(&side, &uplo, &trans, &diag, &cols, &n, &one, factor, &lda, b, &ldb);
}

py::object gram_update(const Args& a) {
    const Vector<double> rows = vector_arg<double>(a["rows"], "rows");
    const BlockShape shape = block_shape(a, rows.size(), "rows");
    InPlace<double> gram(a["gram"], "gram");
    check_square(gram.size(), shape.cols, "gram");
    const Syrk syrk = syrk_function();
    double* bp = const_cast<double*>(rows.data());
    double* gp = gram.data();
    {
        // BLAS reads cols entries of each of the n rows (room checked) and
        // writes the upper triangle of the cols x cols square.
        WithoutGil nogil;
        add_gram(syrk, shape.cols, shape.n, bp, shape.width, gp);
    }
    gram.commit();
    return py::none();
}

py::object triangular_product(const Args& a) {
    InPlace<double> out(a["out"], "out");
    const BlockShape shape = block_shape(a, out.size(), "out");
    const Vector<double> factor = vector_arg<double>(a["factor"], "factor");
    check_square(factor.size(), shape.cols, "factor");
    const Trmm trmm = trmm_function();
    double* fp = const_cast<double*>(factor.data());
    double* bp = out.data();
    {
        // BLAS reads the factor's upper triangle and rewrites the first cols
        // entries of each of the n rows (room checked).
        WithoutGil nogil;
        multiply_triangular(trmm, shape.cols, shape.n, fp, bp, shape.width);
    }
    out.commit();
    return py::none();
}

// The rows of M from `start`, `count` of them.
template <class T>
kernels::Dense<T> rows_of(const kernels::Dense<T>& M, std::int64_t start, std::int64_t count) {
    kernels::Dense<T> view = M;
    view.data = M.data + start * M.row_stride;
    view.rows = count;
    return view;
}

// The blocks of `block_rows` rows (the last one may hold fewer) of n rows.
std::int64_t block_rows_arg(const Args& a) {
    const std::int64_t rows = a.get<std::int64_t>("block_rows");
    if (rows <= 0) raise(PyExc_ValueError, format("block_rows must be positive, found {}", rows));
    return rows;
}

std::int64_t count_blocks(std::int64_t n, std::int64_t block_rows) {
    return n / block_rows + (n % block_rows != 0);
}

// The sum of squares of n values, in four running sums (always the same order).
double row_square(const double* __restrict v, std::int64_t n) {
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        for (int l = 0; l < 4; ++l) part[l] += v[j + l] * v[j + l];
    }
    double total = (part[0] + part[1]) + (part[2] + part[3]);
    for (; j < n; ++j) total += v[j] * v[j];
    return total;
}

// What both passes over runs of blocks take: M, the rows per block, the
// rounding, scale and row factors of `centre_rows`, and `out`, with room for
// one block (M's columns per row).
struct BlockRun {
    explicit BlockRun(const Args& a)
        : M(float_matrix_arg(a["M"], "M")),
          n(M.rows()),
          cols(M.cols()),
          block_rows(block_rows_arg(a)),
          blocks(count_blocks(n, block_rows)),
          k_cols(blas_int(cols, "the columns of M")),
          single(truthy(a["single"])),
          inv_scale(a.get<double>("inv_scale")),
          root(row_factors(a["root"], n)),
          out(a["out"], "out") {
        check_room(out, blas_int(std::min(n, block_rows), "block_rows"), cols, cols);
    }

    // f(block of M, its first row, its rows) for every block in turn; no GIL
    // needed.
    template <class F>
    void each_block(F&& f) const {
        M.visit([&](const auto& view) {
            for (std::int64_t b = 0; b < blocks; ++b) {
                const std::int64_t start = b * block_rows;
                const std::int64_t count = std::min(block_rows, n - start);
                f(rows_of(view, start, count), b, start, count);
            }
        });
    }

    const double* root_at(std::int64_t start) const {
        return root ? root->data() + start : nullptr;
    }

    const FloatMatrix M;
    const std::int64_t n;
    const std::int64_t cols;
    const std::int64_t block_rows;
    const std::int64_t blocks;
    const int k_cols;
    const bool single;
    const double inv_scale;
    const std::optional<Vector<double>> root;
    InPlace<double> out;
};

py::object block_moments(const Args& a) {
    BlockRun run(a);
    InPlace<double> gram(a["gram"], "gram");
    check_square(gram.size(), run.k_cols, "gram");
    const Syrk syrk = syrk_function();
    const std::int64_t cols = run.cols;
    py::array_t<double> weights = new_vector<double>(run.blocks);
    py::array_t<double> means({static_cast<py::ssize_t>(run.blocks), static_cast<py::ssize_t>(cols)});
    py::array_t<double> tops = new_vector<double>(run.blocks);
    py::array_t<double> squares = new_vector<double>(run.blocks);
    double* wp = weights.mutable_data();
    double* mp = means.mutable_data();
    double* tp = tops.mutable_data();
    double* sp = squares.mutable_data();
    double* op = run.out.data();
    double* gp = gram.data();
    {
        // Reads M's n x cols view; writes one block of rows into out (room
        // checked), the upper triangle of gram (cols x cols, checked) and one
        // entry per block of arrays of our own.
        WithoutGil nogil;
        run.each_block([&](const auto& block, std::int64_t b, std::int64_t start, std::int64_t count) {
            const kernels::BlockMoments moments = kernels::centre_rows_own_mean(
                block, run.single, run.inv_scale, run.root_at(start), mp + b * cols, op, cols);
            wp[b] = moments.weight;
            tp[b] = moments.largest;
            sp[b] = moments.largest_square;
            add_gram(syrk, run.k_cols, static_cast<int>(count), op, run.k_cols, gp);
        });
    }
    run.out.commit();
    gram.commit();
    return py::make_tuple(weights, means, tops, squares);
}

py::object block_scores(const Args& a) {
    BlockRun run(a);
    const std::int64_t cols = run.cols;
    const Vector<double> mean = vector_arg<double>(a["mean"], "mean");
    if (mean.size() != cols) {
        raise(PyExc_ValueError,
              format("mean must hold one value per column of M ({}), found {}", cols, mean.size()));
    }
    const Vector<double> factor = vector_arg<double>(a["factor"], "factor");
    check_square(factor.size(), run.k_cols, "factor");
    InPlace<double> leverage(a["leverage"], "leverage");
    if (leverage.size() < run.n) {
        raise(PyExc_ValueError, format("leverage must hold at least {} entries, found {}", run.n,
                                       leverage.size()));
    }
    const Trmm trmm = trmm_function();
    const double* mp = mean.data();
    double* fp = const_cast<double*>(factor.data());
    double* op = run.out.data();
    double* lp = leverage.data();
    {
        // Reads M's n x cols view, the mean and the factor (sizes checked);
        // writes one block of rows into out (room checked) and n entries of
        // leverage (checked).
        WithoutGil nogil;
        run.each_block([&](const auto& block, std::int64_t, std::int64_t start, std::int64_t count) {
            kernels::centre_rows(block, run.single, mp, run.inv_scale, run.root_at(start), false,
                                 0.0, op, cols, nullptr);
            multiply_triangular(trmm, run.k_cols, static_cast<int>(count), fp, op, run.k_cols);
            for (std::int64_t i = 0; i < count; ++i) lp[start + i] = row_square(op + i * cols, cols);
        });
    }
    run.out.commit();
    leverage.commit();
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

void def_block_products(py::module_& m, const ImportsPtr&) {
    def(m,
        Signature("gram_update")
            .arg("rows")
            .arg("n", "int")
            .arg("cols", "int")
            .arg("width", "int")
            .arg("gram")
            .returns("None"),
        [](const Args& a) { return gram_update(a); },
        "Add B^T B to the upper triangle of `gram`, B the `n` x `cols` block of rows held\n"
        "row-major in the 1-D float64 `rows` (`width` entries per row, the first `cols`\n"
        "read), `gram` the 1-D float64 of cols * cols entries of a column-major square\n"
        "(the lower triangle of a row-major one). BLAS's symmetric rank-k update, made\n"
        "without the GIL.");
    def(m,
        Signature("triangular_product")
            .arg("out")
            .arg("n", "int")
            .arg("cols", "int")
            .arg("width", "int")
            .arg("factor")
            .returns("None"),
        [](const Args& a) { return triangular_product(a); },
        "Replace each of the `n` rows b held row-major in the 1-D float64 `out` (`width`\n"
        "entries per row, the first `cols` used) by b R^T, R the upper triangle of the\n"
        "cols x cols square held column-major in the 1-D float64 `factor`. BLAS's\n"
        "triangular product, made without the GIL.");
    def(m,
        Signature("block_moments")
            .arg("M")
            .arg("out")
            .arg("block_rows", "int")
            .arg("gram")
            .kwonly("single", py::bool_(false), "bool")
            .kwonly("inv_scale", py::float_(1.0), "float")
            .kwonly("root", py::none())
            .returns("tuple"),
        [](const Args& a) { return block_moments(a); },
        "For each block of `block_rows` consecutive rows of the 2-D `M` (the last may hold\n"
        "fewer): `centre_rows_own_mean` of the block into the 1-D float64 `out` (room for\n"
        "one block, M's columns per row), then its Gram matrix added as `gram_update` adds\n"
        "it. Returns (weights, means, largest values, largest squared row norms), one\n"
        "entry (a row of means) per block. Made without the GIL.");
    def(m,
        Signature("block_scores")
            .arg("M")
            .arg("out")
            .arg("block_rows", "int")
            .arg("mean")
            .arg("factor")
            .arg("leverage")
            .kwonly("single", py::bool_(false), "bool")
            .kwonly("inv_scale", py::float_(1.0), "float")
            .kwonly("root", py::none())
            .returns("None"),
        [](const Args& a) { return block_scores(a); },
        "For each block of `block_rows` consecutive rows of the 2-D `M`: `centre_rows`\n"
        "of the block into the 1-D float64 `out` (room for one block, M's columns per\n"
        "row), `triangular_product` of it with `factor`, and each row's sum of squares\n"
        "into the 1-D float64 `leverage` (one entry per row of M). Made without the GIL.");
}

}  // namespace nimbrel::array_ops
