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

// Columns a plan may be asked for: its vectors hold a few numbers per column.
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

// Raises for what a pass found wrong; Unsorted passes (the plan's caller
// answers False for it) only where `unsorted_allowed`.
void check(kernels::CsrStatus status, const Csr& m, bool unsorted_allowed) {
    using kernels::CsrStatus;
    switch (status) {
        case CsrStatus::Ok:
            return;
        case CsrStatus::Unsorted:
            if (unsorted_allowed) return;
            // The plan's pass found every row in order: the caller's column
            // numbers were written (by another thread) during the call, and
            // the arrays of the residual are not wholly made.
            raise(PyExc_RuntimeError,
                  "the matrix's column numbers changed during the call (another thread "
                  "wrote them)");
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

py::object indicator_leverage(const Args& a) {
    const Csr m = csr_args(a, count_arg(a, "n_cols"));
    const std::int64_t n = m.view.n;
    const std::int64_t min_group = count_arg(a, "min_group");
    const std::optional<Vector<double>> root = row_factors(a["root"], n);
    kernels::IndicatorPlan plan;
    {
        WithoutGil nogil;  // the kernel checks the offsets, the rows and every column number
        plan = kernels::plan_indicators(m.view, min_group);
    }
    check(plan.status, m, true);
    if (plan.status == kernels::CsrStatus::Unsorted) return py::bool_(false);
    if (!plan.found) return py::none();
    const std::int64_t width = plan.width;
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
            WithoutGil nogil;  // the plan's maps were made for this view
            status = kernels::csr_category_means(m.view, plan.category.data(), plan.k,
                                                 plan.place.data(), width, rp, made, lp);
        }
        check(status, m, false);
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
        WithoutGil nogil;  // the plan's maps were made for this view
        status = kernels::csr_category_residual(m.view, plan.category.data(), plan.k,
                                                plan.place.data(), width, rp, dp, lp, &squares);
    }
    // Any fault after the plan's pass leaves the arrays partly made: never
    // handed back.
    check(status, m, false);
    return py::make_tuple(residual, leverage, squares);
}

}  // namespace

void def_indicators(py::module_& m, const ImportsPtr&) {
    def(m,
        Signature("csr_indicator_leverage")
            .arg("indptr")
            .arg("indices")
            .arg("data")
            .arg("n_cols", "int")
            .kwonly("rows", py::none())
            .kwonly("intercept", py::bool_(false), "bool")
            .kwonly("root", py::none())
            .kwonly("min_group", py::int_(16), "int")
            .kwonly("sparse_share", py::int_(0), "int")
            .returns("Union[tuple, bool, None]"),
        [](const Args& a) { return indicator_leverage(a); },
        "The closed-form part of the leverage of the rows `rows` (all when None) of the CSR\n"
        "matrix (data, indices, indptr) of `n_cols` columns, followed by a column of ones\n"
        "when `intercept`, scaled by `root` (one value per row, 1 when None), through its\n"
        "widest group of one-hot columns (columns whose stored nonzeros are 1, no two of\n"
        "them in a row): (residual, leverage, squares). leverage: root**2 over the sum of\n"
        "root**2 of the row's category (0 for a row of none); residual: the other columns\n"
        "(less those the group's span holds) times root, less root times their category's\n"
        "weighted mean; squares: the sum of the squares of the group's columns and the\n"
        "others' before the means are taken off (the scale that tells rounding). None when\n"
        "no group holds `min_group` present categories; False when a row's column numbers\n"
        "do not increase strictly (sort them and sum duplicates first); RuntimeError when\n"
        "they change during the call. With `sparse_share` above 0, a residual whose\n"
        "nonzeros are at most one in `sparse_share` of its cells comes as CSR arrays\n"
        "(data, indices, indptr) of its `width` columns (a row of a category holds an entry\n"
        "for every column its category's rows hold). Made without the GIL.");
}

}  // namespace nimbrel::array_ops
