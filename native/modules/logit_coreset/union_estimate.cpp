// Uniting unified estimation states, and scoring new rows from one.
//
// A state keeps per class D = diag(s) vt, so D^T D is the Gram matrix of the
// class's weighted rows (as far as the kept components reach): stacking the D
// of several states and decomposing the stack gives the decomposition of all
// their rows together.  New rows are projected with D_inv onto the stored
// basis instead of being decomposed.  The state of rows that hold a one-hot
// column is held by its categories instead (`_indicator_state`), which unites
// such states (with any of the other form) and scores rows from them.
#include "logit_coreset.hpp"

namespace nimbrel::logit_coreset {

namespace {

py::object getitem(py::handle container, py::handle key) {
    PyObject* r = PyObject_GetItem(container.ptr(), key.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object union_unified(const Imports& d, const Args& a) {
    py::object np = d["np"];
    py::list states = a["c_dicts"];
    if (py::len(states) == 0) raise(PyExc_ValueError, "No coresets available for union.");
    py::set classes;
    for (py::handle st : states) {
        for (py::handle key : st) classes.add(key);
    }
    py::dict result;
    for (py::handle c : classes) {
        py::list entries;
        for (py::handle st : states) {
            if (st.contains(c)) entries.append(getitem(st, c));
        }
        py::object united = d["united_indicator_state"](entries, "dtype"_a = a["dtype"]);
        if (!united.is_none()) {
            result[c] = united;
            continue;
        }
        // Bases of no rows (an empty list, as JSON keeps one) add only their
        // weight; where every basis is empty the stack is theirs.
        py::list ds, empty;
        py::object w_sum = py::int_(0);
        // The rounding of the states: that of the precision they were computed
        // in (`dtype`), and of their bases' own float dtype (float32 bases
        // carry float32 rounding, whatever they are stacked with).
        py::list precisions;
        precisions.append(a["dtype"]);
        for (py::handle held : entries) {
            py::object entry = py::reinterpret_borrow<py::object>(held);
            py::object D = np.attr("asarray")(getitem(entry, py::str("D")));
            const bool rows = np.attr("size")(D).cast<py::ssize_t>() > 0;
            if (rows && D.attr("dtype").attr("kind").cast<std::string>() == "f") {
                precisions.append(D.attr("dtype"));
            }
            (rows ? ds : empty).append(D);
            w_sum = w_sum + getitem(entry, py::str("w_sum"));
        }
        // Decomposed in float64 whatever the bases' dtype: states saved as
        // lists (read back as float64) and the same states held as float32
        // unite to the same numbers, given in the bases' float dtype.
        py::object stacked = np.attr("concatenate")(py::len(ds) > 0 ? ds : empty, "axis"_a = 0);
        py::object dtype = stacked.attr("dtype");
        if (dtype.attr("kind").cast<std::string>() != "f") dtype = np.attr("dtype")("float64");
        py::object stack = stacked.attr("astype")(np.attr("float64"));
        py::tuple usv = np.attr("linalg").attr("svd")(stack, "full_matrices"_a = false);
        py::tuple flipped = d["svd_flip"](usv[0], usv[2], "u_based_decision"_a = false);
        py::object s = usv[1];
        py::object vt = flipped[1];
        // Every direction of the stack is kept, whatever the parts' ranks: the
        // union is the state of all their rows. Only directions whose singular
        // value is zero up to the states' rounding are cut: they carry no rows,
        // and keeping them would make D_inv huge and every estimate with it.
        const py::ssize_t keep =
            d["above_rounding"](s, stack.attr("shape"), *precisions).cast<py::ssize_t>();
        py::object cut = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(keep).ptr(), nullptr));
        s = s[cut];
        vt = vt[cut];
        py::dict entry;
        entry["D"] = (s.attr("reshape")(-1, 1) * vt).attr("astype")(dtype);
        entry["D_inv"] = (py::object(vt.attr("T")) / s).attr("astype")(dtype);
        entry["n_components"] = py::int_(py::len(s));
        entry["w_sum"] = w_sum;
        result[c] = entry;
    }
    return result;
}

// The working dtype of new rows: their own float precision, double otherwise
// (an integer dtype would truncate the basis and the bounds).
py::object working_dtype(const Imports& d, py::handle X) {
    py::object dt = X.attr("dtype");
    if (dt.attr("kind").cast<std::string>() == "f" &&
        (compare(dt, d["np"].attr("dtype")("float32"), Py_EQ) ||
         compare(dt, d["np"].attr("dtype")("float64"), Py_EQ))) {
        return dt;
    }
    return d["np"].attr("dtype")("float64");
}

py::object estimate_unified(const Imports& d, const Args& a) {
    py::object np = d["np"];
    // Sparse rows (a one-hot block) stay sparse for the classes whose state
    // is held by its categories, which read the block by its structure; the
    // rows of a class of a basis are made dense for its product.
    const bool sparse = truthy(d["issparse"](a["X"]));
    py::object X = sparse ? py::object(d["csr_matrix"](a["X"])) : np.attr("asarray")(a["X"]);
    py::object d_dict = a["d_dict"];
    const double reg_lambda = a.get<double>("reg_lambda");
    py::ssize_t n = 0;
    if (sparse) {
        const std::string kind = X.attr("dtype").attr("kind").cast<std::string>();
        if (kind.size() != 1 || std::string("biuf").find(kind) == std::string::npos) {
            raise(PyExc_ValueError, format("X must be a sparse matrix of real numbers, found {}",
                                           X.attr("dtype")));
        }
        n = py::tuple(X.attr("shape"))[0].cast<py::ssize_t>();
    } else {
        n = float_matrix_arg(X, "X").rows();
    }
    py::object y = labels_of(d, a["y"], n);
    py::object dtype = working_dtype(d, X);
    // Weights in the rows' dtype, or, where that dtype cannot hold them
    // (float32 rows, weights beyond its range), the float64 weights
    // themselves: the projection and the bound read them as doubles, and the
    // bounds, which grow with the weights, are then given in float64 too.
    py::tuple weighted = d["working_weights"](a["w"], X, dtype);
    const bool exact = !weighted[1].is_none();
    py::object w = exact ? py::object(weighted[1]) : py::object(weighted[0]);
    py::object sensitivities =
        np.attr("zeros")(n, "dtype"_a = exact ? np.attr("float64") : dtype);
    py::object classes = np.attr("unique")(y);
    for (py::handle c : classes) {
        py::object entry = getitem(d_dict, c);
        py::object w_sum = getitem(entry, py::str("w_sum"));
        py::object idxs = np.attr("where")(y.attr("__eq__")(c))[py::int_(0)];
        if (reg_lambda == 0) raise(PyExc_ZeroDivisionError, "float division");
        const double a_factor = 32.0 / reg_lambda;
        if (truthy(d["is_indicator_state"](entry))) {
            py::object X_c = sparse ? py::object(X[idxs].attr("astype")(dtype))
                                    : py::object(np.attr("asarray")(X[idxs], "dtype"_a = dtype));
            if (!sparse) float_matrix_arg(X_c, "X");
            py::object w_c = w[idxs];
            const Vector<double> wc = row_weights(w_c, X_c);
            const Vector<double> sq = vector_arg<double>(
                d["state_leverage"](X_c, entry, "w"_a = wc.array, "label"_a = c), "leverage");
            const std::int64_t rows = py::len(idxs);
            check_assert(sq.size() == rows, "one leverage per row of the class");
            const double total = py::float_(w_sum).cast<double>();
            auto out = new_vector<double>(rows);
            double* op = out.mutable_data();
            const double* sp = sq.data();
            const double* wp = wc.data();
            {
                WithoutGil nogil;  // plain buffers only
                k::logistic_bound(sp, wp, rows, total, a_factor, op);
            }
            sensitivities.attr("__setitem__")(idxs, out);
            continue;
        }
        py::object X_c = np.attr("asarray")(sparse ? py::object(X[idxs].attr("toarray")())
                                                   : py::object(X[idxs]),
                                            "dtype"_a = dtype);
        const FloatMatrix Xc = float_matrix_arg(X_c, "X");
        // The basis as the rows' dtype rounds it; with float64 weights, whose
        // state's basis may lie beyond float32, as it is kept.
        py::object d_inv = getitem(entry, py::str("D_inv"));
        if (!exact) d_inv = d_inv.attr("astype")(dtype);
        const Matrix<double> Q = matrix_arg<double>(
            np.attr("ascontiguousarray")(d_inv, "dtype"_a = np.attr("float64")), "D_inv");
        if (Q.view.rows != Xc.cols() + 1) {
            raise(PyExc_ValueError,
                  format("the state of class {!r} is for {} features, X has {}", c,
                         Q.view.rows - 1, Xc.cols()));
        }
        py::object w_c = w[idxs];
        const Vector<double> wc = row_weights(w_c, Xc.array);
        const Vector<double> root = vector_arg<double>(np.attr("sqrt")(wc.array), "w");
        const double total = py::float_(w_sum).cast<double>();
        auto out = new_vector<double>(Xc.rows());
        double* op = out.mutable_data();
        const double* rp = root.data();
        const double* wp = wc.data();
        const double* qp = Q.view.data;
        const std::int64_t kq = Q.view.cols;
        const std::int64_t rows = Xc.rows();
        {
            WithoutGil nogil;  // plain buffers only
            Xc.visit([&](const auto& view) { k::projected_sq_norms(view, true, rp, qp, kq, op); });
            k::logistic_bound(op, wp, rows, total, a_factor, op);
        }
        sensitivities.attr("__setitem__")(idxs, out);
    }
    return sensitivities;
}

py::object estimate_unified_one(const Imports& d, const Args& a) {
    py::object np = d["np"];
    py::object entry = getitem(a["d_dict"], a["y"]);
    py::object w_sum = getitem(entry, py::str("w_sum"));
    if (truthy(d["is_indicator_state"](entry))) {
        py::object row = np.attr("asarray")(a["X"], "dtype"_a = np.attr("float64"))
                             .attr("reshape")(1, -1);
        py::object w = a["w"];
        const Vector<double> weight =
            row_weights(w.is_none() ? py::object(py::float_(1.0)) : w, row);
        const Vector<double> sq = vector_arg<double>(
            d["state_leverage"](row, entry, "w"_a = weight.array, "label"_a = a["y"]),
            "leverage");
        check_assert(sq.size() == 1, "one leverage for the row");
        const double reg_lambda = a.get<double>("reg_lambda");
        if (reg_lambda == 0) raise(PyExc_ZeroDivisionError, "float division");
        double bound = 0.0;
        k::logistic_bound(sq.data(), weight.data(), 1, py::float_(w_sum).cast<double>(),
                          32.0 / reg_lambda, &bound);
        return py::float_(bound);
    }
    py::object d_inv = getitem(entry, py::str("D_inv"));
    py::list parts;
    parts.append(a["X"]);
    parts.append(py::int_(1));
    py::object row = np.attr("hstack")(parts);
    // Values of any other dtype (object cells, integers) are projected as
    // float64, by the same product as a float row: the same numbers.
    const std::string kind = py::str(row.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "c") row = row.attr("astype")(np.attr("float64"));
    py::object w = a["w"];
    if (!w.is_none()) row = row * np.attr("sqrt")(w);
    py::object u = np.attr("dot")(row, d_inv);
    py::object weight = w.is_none() ? py::object(py::float_(1.0)) : w;
    py::object U = np.attr("asarray")(u).attr("reshape")(1, -1);
    py::array_t<double> bound = logistic_bound(d, U, weight, w_sum, a.get<double>("reg_lambda"));
    return py::float_(bound.at(0));
}

}  // namespace

void def_union_estimate(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("union_unified")
            .arg("c_dicts", "List[dict]")
            .arg("dtype", py::none(), "Optional[str]")
            .returns("dict"),
        [d](const Args& a) { return union_unified(*d, a); },
        "Unite the unified estimation states of several coresets into one: per class, the "
        "stacked\n\"D\" of every state holding it is decomposed again, keeping every "
        "direction (only singular\nvalues at the rounding floor, s <= s[0] * max(shape) * eps, "
        "are cut), so the united state\nis that of all the states' rows; the class weights are "
        "summed. eps is that of `dtype`, the\nprecision the states were computed in (None: "
        "float64), or of their bases' float dtype\nwhere coarser; the stack is decomposed in "
        "float64, the result given in the bases' dtype.");

    def(m,
        Signature("estimate_unified")
            .arg("X")
            .arg("y")
            .arg("d_dict", "dict")
            .arg("w", py::none())
            .arg("reg_lambda", py::float_(1.0), "float")
            .returns("np.ndarray"),
        [d](const Args& a) { return estimate_unified(*d, a); },
        "Logistic-bound sensitivities of new rows (`X`, labels `y`, weights `w`) from a "
        "unified state:\neach row, extended by a bias entry and scaled by sqrt(w), is projected "
        "onto its class's\nstored basis. A sparse X stays sparse for the classes whose state "
        "is held by its\ncategories. Result in X's float dtype (float64 for other "
        "dtypes, and for float32 rows\nwhose weights float32 cannot hold).");

    def(m,
        Signature("estimate_unified_one")
            .arg("X")
            .arg("y")
            .arg("d_dict")
            .arg("w", py::none())
            .arg("reg_lambda", py::float_(1.0), "float")
            .returns("float"),
        [d](const Args& a) { return estimate_unified_one(*d, a); },
        "The estimated logistic-bound sensitivity of one row `X` of label `y` and weight `w` "
        "(None: 1)\nfrom a unified state, as a float.");
}

}  // namespace nimbrel::logit_coreset
