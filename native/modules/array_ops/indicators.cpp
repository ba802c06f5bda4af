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

// A CSR matrix's three arrays as a kernel reads them.
struct Csr {
    Vector<std::int64_t> indptr;
    Vector<std::int64_t> indices;
    Vector<double> data;
    std::int64_t rows = 0;
    std::int64_t stored = 0;
};

Csr csr_args(const Args& a) {
    Csr m{vector_arg<std::int64_t>(a["indptr"], "indptr"),
          vector_arg<std::int64_t>(a["indices"], "indices"),
          vector_arg<double>(a["data"], "data")};
    if (m.indptr.size() == 0) raise(PyExc_ValueError, "indptr must hold at least one offset");
    m.rows = m.indptr.size() - 1;
    m.stored = std::min(m.indices.size(), m.data.size());
    return m;
}

std::int64_t count_arg(const Args& a, const char* name) {
    const std::int64_t value = a.get<std::int64_t>(name);
    if (value < 0) raise(PyExc_ValueError, format("{} must not be negative, found {}", name, value));
    return value;
}

void check(kernels::CsrStatus status, const Csr& m, std::int64_t n_cols) {
    using kernels::CsrStatus;
    switch (status) {
        case CsrStatus::Ok:
        case CsrStatus::Unsorted:
            return;
        case CsrStatus::BadPointers:
            raise(PyExc_ValueError,
                  format("indptr must rise from 0 or more to at most the {} stored entries",
                         m.stored));
        case CsrStatus::ColumnOutOfRange:
            raise(PyExc_ValueError,
                  format("column index out of range for a matrix of {} columns", n_cols));
        case CsrStatus::BadMap:
            raise(PyExc_ValueError, "category and place must hold -1 or a number below k and width");
    }
}

py::object indicator_columns(const Args& a) {
    const Csr m = csr_args(a);
    const std::int64_t n_cols = count_arg(a, "n_cols");
    py::array_t<bool> good(static_cast<py::ssize_t>(n_cols));
    auto counts = new_vector<std::int64_t>(n_cols);
    auto latest = new_vector<std::int64_t>(n_cols);
    bool* gp = good.mutable_data();
    std::int64_t* cp = counts.mutable_data();
    std::int64_t* lp = latest.mutable_data();
    kernels::CsrStatus status;
    {
        WithoutGil nogil;  // the kernel checks the offsets and every column number
        status = kernels::csr_indicator_columns(m.indptr.data(), m.rows, m.indices.data(),
                                                m.data.data(), m.stored, n_cols, gp, cp, lp);
    }
    check(status, m, n_cols);
    if (status == kernels::CsrStatus::Unsorted) return py::none();
    return py::make_tuple(good, counts, latest);
}

py::object category_residual(const Args& a) {
    const Csr m = csr_args(a);
    const Vector<std::int64_t> category = vector_arg<std::int64_t>(a["category"], "category");
    const Vector<std::int64_t> place = vector_arg<std::int64_t>(a["place"], "place");
    const std::int64_t n_cols = category.size();
    if (place.size() != n_cols) {
        raise(PyExc_ValueError, format("place must hold one entry per column ({}), found {}",
                                       n_cols, place.size()));
    }
    const std::int64_t k = count_arg(a, "k");
    const std::int64_t width = count_arg(a, "width");
    std::optional<Vector<double>> root;
    if (!a["root"].is_none()) {
        root = vector_arg<double>(a["root"], "root");
        if (root->size() != m.rows) {
            raise(PyExc_ValueError, format("root must hold one value per row ({}), found {}",
                                           m.rows, root->size()));
        }
    }
    if (width > 0 && m.rows > PY_SSIZE_T_MAX / static_cast<std::int64_t>(sizeof(double)) / width) {
        raise(PyExc_ValueError, format("{} rows of width {} are too many to hold", m.rows, width));
    }
    py::array_t<double> residual({static_cast<py::ssize_t>(m.rows), static_cast<py::ssize_t>(width)});
    auto leverage = new_vector<double>(m.rows);
    double* dp = residual.mutable_data();
    double* lp = leverage.mutable_data();
    const double* rp = root ? root->data() : nullptr;
    kernels::CsrStatus status;
    {
        WithoutGil nogil;  // the kernel checks the offsets, column numbers, categories and places
        status = kernels::csr_category_residual(m.indptr.data(), m.rows, m.indices.data(),
                                                m.data.data(), m.stored, n_cols, category.data(), k,
                                                place.data(), width, rp, dp, lp);
    }
    check(status, m, n_cols);
    return py::make_tuple(residual, leverage);
}

}  // namespace

void def_indicators(py::module_& m, const ImportsPtr&) {
    def(m,
        Signature("csr_indicator_columns")
            .arg("indptr")
            .arg("indices")
            .arg("data")
            .arg("n_cols", "int")
            .returns("Optional[tuple]"),
        [](const Args& a) { return indicator_columns(a); },
        "For the CSR matrix (data, indices, indptr) of `n_cols` columns: (good, counts,\n"
        "latest), one entry per column. good: every stored nonzero of the column is 1;\n"
        "counts: its stored nonzeros; latest: the largest good column before it with a\n"
        "nonzero in a row where it has one (-1: none), among the nonzeros of good\n"
        "columns. None when a row's column numbers do not increase strictly (sort them\n"
        "and sum duplicates first). Made without the GIL.");
    def(m,
        Signature("csr_category_residual")
            .arg("indptr")
            .arg("indices")
            .arg("data")
            .arg("category")
            .arg("place")
            .arg("k", "int")
            .arg("width", "int")
            .kwonly("root", py::none())
            .returns("tuple"),
        [](const Args& a) { return category_residual(a); },
        "(residual, leverage) of the CSR matrix M (data, indices, indptr), one entry of\n"
        "`category` and `place` per column. A nonzero in a column of category j >= 0 puts\n"
        "its row in category j (of k); a column of place q >= 0 goes to residual[:, q]\n"
        "(of width), times root (one value per row, 1 when None). Each category's\n"
        "weighted mean (root**2 the weights) is taken from its rows, and root times it\n"
        "subtracted. leverage: root**2 over the category's sum of root**2, 0 for a row\n"
        "of no category. Made without the GIL.");
}

}  // namespace nimbrel::array_ops
