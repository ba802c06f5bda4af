// One-hot columns of a CSR matrix and the residual of its other columns once
// a group of them is projected out: the passes of the indicator leverage that
// read every stored entry, made without the GIL.
#include "array_ops.hpp"

#include <algorithm>
#include <optional>

#include "nimbrel/arrays.hpp"
#include "nimbrel/kernels/indicators.hpp"

namespace nimbrel::array_ops {

namespace {

// A CSR matrix's arrays and the rows taken of it, as a kernel reads them.
struct Csr {
    Vector<std::int64_t> indptr;
    Vector<std::int64_t> indices;
    Vector<double> data;
    std::optional<Vector<std::int64_t>> rows;
    kernels::CsrRows view;
};

// Columns a pass may be asked for: its vectors hold a few numbers per column.
constexpr std::int64_t kMostColumns = PY_SSIZE_T_MAX / 64;

Csr csr_args(const Args& a, std::int64_t n_cols) {
    // The offsets and the rows are copies of our own: the kernel derives
    // positions from them after checking them once, and another thread may
    // write the caller's arrays meanwhile. Column numbers are checked each
    // time they are read.
    Csr m{vector_arg<std::int64_t>(a["indptr"], "indptr", Cast::Safe, true),
          vector_arg<std::int64_t>(a["indices"], "indices"),
          vector_arg<double>(a["data"], "data"), std::nullopt, {}};
    if (m.indptr.size() == 0) raise(PyExc_ValueError, "indptr must hold at least one offset");
    if (n_cols > kMostColumns) {
        raise(PyExc_ValueError, format("n_cols must be at most {}, found {}", kMostColumns, n_cols));
    }
    if (!a["rows"].is_none()) {
        py::object rows = a["rows"];
        if (py::isinstance<py::array>(rows) &&
            py::reinterpret_borrow<py::array>(rows).dtype().kind() == 'b') {
            raise(PyExc_TypeError, "rows must be row numbers, found a boolean mask");
        }
        m.rows = vector_arg<std::int64_t>(rows, "rows", Cast::Safe, true);
    }
    kernels::CsrRows& v = m.view;
    v.indptr = m.indptr.data();
    v.source_rows = m.indptr.size() - 1;
    v.indices = m.indices.data();
    v.data = m.data.data();
    v.stored = std::min(m.indices.size(), m.data.size());
    v.source_cols = n_cols;
    v.rows = m.rows ? m.rows->data() : nullptr;
    v.n = m.rows ? m.rows->size() : v.source_rows;
    v.intercept = truthy(a["intercept"]);
    return m;
}

std::int64_t count_arg(const Args& a, const char* name) {
    return count_value(a.get<std::int64_t>(name), name);
}

// Raises for what a pass found wrong; Unsorted passes (the caller answers
// False for it).
void check(kernels::CsrStatus status, const Csr& m) {
    using kernels::CsrStatus;
    switch (status) {
        case CsrStatus::Ok:
        case CsrStatus::Unsorted:
            return;
        case CsrStatus::BadPointers:
            raise(PyExc_ValueError,
                  format("indptr must rise from 0 or more to at most the {} stored entries",
                         m.view.stored));
        case CsrStatus::ColumnOutOfRange:
            raise(PyExc_ValueError, format("column index out of range for a matrix of {} columns",
                                           m.view.source_cols));
        case CsrStatus::BadMap:
            raise(PyExc_ValueError, "category and place must hold -1 or a number below k and width");
        case CsrStatus::RowOutOfRange:
            raise(PyExc_ValueError, format("rows must be numbers below the matrix's {} rows",
                                           m.view.source_rows));
    }
}

// A map of the view's columns (cols() entries): our own copy, as the
// kernels index by its values once they have checked them.
Vector<std::int64_t> column_map(const Args& a, const char* name, const Csr& m) {
    Vector<std::int64_t> map = vector_arg<std::int64_t>(a[name], name, Cast::Safe, true);
    const std::int64_t cols = m.view.cols();
    if (map.size() != cols) {
        raise(PyExc_ValueError, format("{} must hold one entry per column of the rows ({}), found {}",
                                       name, cols, map.size()));
    }
    // Numbers of categories and residual columns: no more than the columns
    // (the passes hold arrays of them).
    for (std::int64_t i = 0; i < cols; ++i) {
        const std::int64_t v = map.data()[i];
        if (v < -1 || v >= cols) {
            raise(PyExc_ValueError, format("{} must hold -1 or numbers below the {} columns, "
                                           "found {}", name, cols, v));
        }
    }
    return map;
}

// One more than the largest entry of `map` (0 for none at or above 0).
std::int64_t beyond(const Vector<std::int64_t>& map) {
    std::int64_t most = -1;
    for (std::int64_t i = 0; i < map.size(); ++i) most = std::max(most, map.data()[i]);
    return most + 1;
}

py::object indicator_columns(const Args& a) {
    const Csr m = csr_args(a, count_arg(a, "n_cols"));
    const std::int64_t cols = m.view.cols();
    auto good = new_vector<bool>(cols);
    auto counts = new_vector<std::int64_t>(cols);
    auto latest = new_vector<std::int64_t>(cols);
    bool* gp = good.mutable_data();
    std::int64_t* cp = counts.mutable_data();
    std::int64_t* lp = latest.mutable_data();
    kernels::CsrStatus status;
    {
        WithoutGil nogil;  // the kernel checks the offsets, the rows and every column number
        status = kernels::csr_indicator_columns(m.view, gp, cp, lp);
    }
    check(status, m);
    if (status == kernels::CsrStatus::Unsorted) return py::bool_(false);
    return py::make_tuple(good, counts, latest);
}

py::object indicator_leverage(const Args& a) {
    const Csr m = csr_args(a, count_arg(a, "n_cols"));
    const std::int64_t n = m.view.n;
    const std::optional<Vector<double>> root = row_factors(a["root"], n);
    const Vector<std::int64_t> category = column_map(a, "category", m);
    const Vector<std::int64_t> place = column_map(a, "place", m);
    const std::int64_t k = beyond(category);
    const std::int64_t width = beyond(place);
    if (width > 0 && n > PY_SSIZE_T_MAX / static_cast<std::int64_t>(sizeof(double)) / width) {
        raise(PyExc_ValueError, format("{} rows of width {} are too many to hold", n, width));
    }
    auto leverage = new_vector<double>(n);
    double* lp = leverage.mutable_data();
    const double* rp = root ? root->data() : nullptr;
    kernels::CsrStatus status;
    const std::int64_t sparse_share = count_arg(a, "sparse_share");
    if (sparse_share > 0) {
        // The residual by its nonzeros, where they are at most one in
        // `sparse_share` of its cells.
        kernels::CategoryResidual made;
        {
            WithoutGil nogil;  // the kernel checks the maps against the view first
            status = kernels::csr_category_means(m.view, category.data(), k, place.data(), width,
                                                 rp, made, lp);
        }
        check(status, m);
        if (status == kernels::CsrStatus::Unsorted) return py::bool_(false);
        // n * width fits (checked above), and so does the nonzeros' count (at
        // most that); the share is compared without a product that overflows.
        if (made.nonzeros <= (n * width) / sparse_share) {
            auto indptr = new_vector<std::int64_t>(n + 1);
            auto indices = new_vector<std::int64_t>(made.nonzeros);
            auto data = new_vector<double>(made.nonzeros);
            std::int64_t* ip = indptr.mutable_data();
            std::int64_t* cp = indices.mutable_data();
            double* vp = data.mutable_data();
            {
                WithoutGil nogil;  // reads only `made`, written by this call
                kernels::write_category_residual(made, rp, n, ip, cp, vp);
            }
            return py::make_tuple(py::make_tuple(data, indices, indptr), leverage, made.squares);
        }
    }
    py::array_t<double> residual({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(width)});
    double* dp = residual.mutable_data();
    double squares = 0.0;
    {
        WithoutGil nogil;  // the kernel checks the maps against the view first
        status = kernels::csr_category_residual(m.view, category.data(), k, place.data(), width,
                                                rp, dp, lp, &squares);
    }
    // A fault of the pass leaves the arrays partly made: never handed back.
    check(status, m);
    if (status == kernels::CsrStatus::Unsorted) return py::bool_(false);
    return py::make_tuple(residual, leverage, squares);
}

}  // namespace

void def_indicators(py::module_& m, const ImportsPtr&) {
    def(m,
        Signature("csr_indicator_columns")
            .arg("indptr")
            .arg("indices")
            .arg("data")
            .arg("n_cols", "int")
            .kwonly("rows", py::none())
            .kwonly("intercept", py::bool_(false), "bool")
            .returns("Union[tuple, bool]"),
        [](const Args& a) { return indicator_columns(a); },
        "Which columns of the rows `rows` (all when None) of the CSR matrix (data, indices,\n"
        "indptr) of `n_cols` columns, followed by a column of ones when `intercept`, may be\n"
        "one-hot indicators: (good, counts, latest), one entry per column. good: every stored\n"
        "nonzero of the column is 1; counts: its stored nonzeros; latest: the largest good\n"
        "column before it with a nonzero in a row where it has one (-1: none). False when a\n"
        "row's column numbers do not increase strictly (sort them and sum duplicates first).\n"
        "Made without the GIL.");
    def(m,
        Signature("csr_indicator_leverage")
            .arg("indptr")
            .arg("indices")
            .arg("data")
            .arg("n_cols", "int")
            .arg("category")
            .arg("place")
            .kwonly("rows", py::none())
            .kwonly("intercept", py::bool_(false), "bool")
            .kwonly("root", py::none())
            .kwonly("sparse_share", py::int_(0), "int")
            .returns("Union[tuple, bool]"),
        [](const Args& a) { return indicator_leverage(a); },
        "The closed-form part of the leverage of the rows `rows` (all when None) of the CSR\n"
        "matrix (data, indices, indptr) of `n_cols` columns, followed by a column of ones\n"
        "when `intercept`, scaled by `root` (one value per row, 1 when None), through the\n"
        "group of one-hot columns `category` names (per column: its category, -1 for columns\n"
        "outside the group), the other columns going to the residual's column `place` names\n"
        "(-1: left out): (residual, leverage, squares). leverage: root**2 over the sum of\n"
        "root**2 of the row's category (0 for a row of none); residual: the columns kept times\n"
        "root, less root times their category's weighted mean; squares: the sum of the\n"
        "squares of the group's columns and the others' before the means are taken off (the\n"
        "scale that tells rounding). False when a row's column numbers do not increase\n"
        "strictly (sort them and sum duplicates first). With `sparse_share` above 0, a residual whose nonzeros are at most one in\n"
        "`sparse_share` of its cells comes as CSR arrays (data, indices, indptr) of its\n"
        "columns (a row of a category holds an entry for every column its category's rows\n"
        "hold). Made without the GIL.");
}

}  // namespace nimbrel::array_ops
