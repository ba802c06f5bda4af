// Sketch-based sensitivity of binary logistic regression: the weighted rows
// (with a bias entry), signed by their labels, are compressed by a CountSketch
// whose QR factor R makes the data nearly orthonormal; a Gaussian projection
// of R^+ to 20 columns estimates every row's norm in that basis (the square
// root of its leverage), and a uniform 1 / (total weight) is added.
//
// Random numbers come from `random_state` (numpy's global generator when it
// is None), in this order: the buckets, the signs (only without labels), the
// Gaussian matrix.
#include "logit_coreset.hpp"

#include <cmath>
#include <vector>

namespace nimbrel::logit_coreset {

namespace {

constexpr int kProjection = 20;

py::object sensitivity_logit(const Imports& d, const Args& a) {
    py::object np = d["np"];
    // One legacy interface for both sources: the global generator's own
    // functions, or a RandomState on the bit generator of the given stream, so
    // a seeded caller's Generator advances by exactly these draws.
    py::object random = np.attr("random");
    if (!a.is_none("random_state")) {
        py::object rng = check_random_state(a["random_state"], py::kwargs());
        random = random.attr("RandomState")(rng.attr("bit_generator"));
    }
    // Lists and frames are read as the array they hold.
    py::object X = a["X"];
    if (!truthy(d["issparse"](X))) X = np.attr("asarray")(X);
    py::object dtype = a["dtype"];
    const bool differs = !compare(X.attr("dtype").attr("name"), dtype, Py_EQ);
    X = X.attr("astype")(dtype, "copy"_a = differs);
    const FloatMatrix Xa = float_matrix_arg(X, "X");
    const std::int64_t n = Xa.rows();
    const std::int64_t dcols = Xa.cols() + 1;  // with the bias column

    // Weights scale each row (bias included) by their square root; the signs
    // come from the labels themselves, never from labels scaled by weights,
    // which would take more than two values when weights differ within a class.
    py::object w = a["w"];
    const bool weighted = !w.is_none();
    w = check_sample_weight(w, X, py::kwargs(py::dict("dtype"_a = X.attr("dtype"),
                                                      "non_negative"_a = weighted)));
    const Vector<double> wa = vector_arg<double>(w, "w");
    std::vector<double> root;
    if (weighted) {
        root.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) root[i] = std::sqrt(wa.data()[i]);
    }

    py::object sketch_size = a["sketch_size"];
    const std::int64_t d2 = dcols * dcols;
    if (sketch_size.is_none()) {
        sketch_size = py::int_(d2);
    } else if (compare(sketch_size, py::int_(1), Py_LT)) {
        // Every row is hashed into one of sketch_size rows.
        raise(PyExc_ValueError, format("sketch_size must be at least 1, found {}", sketch_size));
    } else if (compare(sketch_size, py::int_(d2), Py_LT)) {
        d["module"].attr("user_warning")(
            format("Sketch size ({}) is smaller than d**2 ({})", sketch_size, d2));
    }
    // The sketch is one dense float64 matrix of sketch_size rows: a size no
    // array can hold is refused before anything is drawn.
    const py::int_ most_rows(PY_SSIZE_T_MAX / static_cast<py::ssize_t>(dcols * sizeof(double)));
    if (compare(sketch_size, most_rows, Py_GT)) {
        raise(PyExc_ValueError,
              format("sketch_size ({}) is too large: a sketch of that many rows of {} values "
                     "exceeds the largest possible array ({} rows)",
                     sketch_size, dcols, most_rows));
    }
    const Vector<std::int64_t> bucket = vector_arg<std::int64_t>(
        random.attr("randint")(sketch_size, "size"_a = n), "buckets", Cast::SameKind);
    const std::int64_t sketch_rows = int_arg<std::int64_t>(sketch_size, "sketch_size");

    py::object signs;
    if (a.truthy("use_y")) {
        py::object binarizer = d["LabelBinarizer"]("neg_label"_a = -1, "pos_label"_a = 1);
        signs = binarizer.attr("fit_transform")(a["y"]).attr("ravel")();
    } else {
        signs = random.attr("randint")(2, "size"_a = n) * py::int_(2) - py::int_(1);
    }
    const Vector<double> g = vector_arg<double>(signs, "signs", Cast::SameKind);
    if (g.size() < n) {
        raise(PyExc_ValueError, format("y must hold one label per row of X ({}), found {}", n,
                                       g.size()));
    }

    auto sketch = py::array_t<double>({static_cast<py::ssize_t>(sketch_rows),
                                       static_cast<py::ssize_t>(dcols)});
    double* sp = sketch.mutable_data();
    const double* rp = weighted ? root.data() : nullptr;
    const double* gp = g.data();
    const std::int64_t* bp = bucket.data();
    bool in_range = true;
    {
        WithoutGil nogil;  // plain buffers only
        Xa.visit([&](const auto& view) {
            in_range = k::count_sketch(view, true, rp, gp, bp, sketch_rows, sp);
        });
    }
    if (!in_range) raise(PyExc_ValueError, "a sketch bucket lies outside the sketch");

    py::object R = np.attr("linalg").attr("qr")(sketch, "mode"_a = "r");
    py::object R_inv = np.attr("linalg").attr("pinv")(R);
    py::object cols = py::tuple(R_inv.attr("shape"))[1];
    py::object gauss = random.attr("normal")(
        "loc"_a = 0, "scale"_a = py::int_(1) / np.attr("sqrt")(py::int_(kProjection)),
        "size"_a = py::make_tuple(cols, kProjection));
    const Matrix<double> Q = matrix_arg<double>(
        np.attr("ascontiguousarray")(np.attr("dot")(R_inv, gauss), "dtype"_a = np.attr("float64")),
        "Q");
    if (Q.view.rows != dcols || Q.view.cols != kProjection) {
        raise(PyExc_ValueError, "the projection does not match the rows");
    }
    const double uniform = 1.0 / py::float_(np.attr("sum")(w)).cast<double>();
    auto out = new_vector<double>(n);
    double* op = out.mutable_data();
    const double* qp = Q.view.data;
    {
        WithoutGil nogil;  // plain buffers only
        Xa.visit([&](const auto& view) { k::projected_sq_norms(view, true, rp, qp, kProjection, op); });
        for (std::int64_t i = 0; i < n; ++i) op[i] = std::sqrt(op[i]) + uniform;
    }
    return out;
}

}  // namespace

void def_logit(py::module_& m, const ImportsPtr& d) {
    def(m,
        Signature("sensitivity_logit")
            .arg("X")
            .arg("y")
            .arg("w", py::none())
            .kwonly("sketch_size", py::none(), "Optional[int]")
            .kwonly("use_y", py::bool_(true))
            .kwonly("class_weight", py::none(), "Dict[Any, float]")
            .kwonly("dtype", py::str("float32"), "str")
            .kwonly("random_state", py::none(), "Union[int, Generator]"),
        [d](const Args& a) { return sensitivity_logit(*d, a); },
        "Sketch-based sensitivities for binary logistic regression (labels become signs -1/+1;\n"
        "`use_y` false draws random signs). `sketch_size` rows of CountSketch (default d**2, d "
        "the\nfeatures plus bias; a smaller size warns). Draws from `random_state` (an int seed "
        "or a\nGenerator; None: numpy's global generator). "
        "`class_weight`\nis accepted and not used: class weights arrive folded into `w`.");
}

}  // namespace nimbrel::logit_coreset
