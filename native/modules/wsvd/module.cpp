// nimbrel.core.sklearn_extra.wsvd: the top right singular vectors of a
// sample-weighted matrix, used as a linear subspace to project onto and to
// measure reconstructions against. The decomposition is numpy's, one call per
// fit; nothing here loops over rows.
#include "nimbrel/toolkit.hpp"

namespace nimbrel::wsvd {

namespace {

// `__init__` only records `k`, and `fit` sets `model`. `predict`, `cost` and `score` all read
// `model`, so they need a prior `fit`.
void build_wsvd(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "WSVD", py::make_tuple(m.attr("BaseEstimator")));
    b.doc("Weighted SVD: the top `k` right singular vectors of the sample-weighted data.\n\n"
          "`fit` decomposes the rows scaled by the square roots of their weights, so fitting\n"
          "with integer weights finds the subspace of the data with every row repeated that\n"
          "many times. `model` holds the kept singular vectors, one per row, by decreasing\n"
          "singular value; `predict` projects onto them and `cost` is the Frobenius norm of\n"
          "what the projection fails to reconstruct.");
    // `k` is stored as given, without checks, and it is read only when `fit` slices the
    // components.
    b.method(Signature("__init__").arg("self").arg("k", py::int_(2)),
             [](const Args& a) -> py::object {
                 a["self"].attr("k") = a["k"];
                 return py::none();
             });
    b.method(
        Signature("fit").arg("self").arg("X").arg("y", py::none()).arg("sample_weight", py::none()),
        [d](const Args& a) -> py::object {
            // Weighting is left to `w_dot_X`, which receives `sample_weight` as its `w` keyword.
            const py::object weighted = (*d)["w_dot_X"](a["X"], "w"_a = a["sample_weight"]);
            // The thin SVD returns V_T with min(rows, columns) rows, ordered by decreasing
            // singular value. For example, X of shape 100x5 gives a 5x5 V_T.
            const py::object parts = (*d)["np"].attr("linalg").attr("svd")(
                weighted, "full_matrices"_a = false);
            py::object vt;
            {
                // `U, S, V_T = ...`: exactly three parts.
                const py::tuple unpacked = py::tuple(parts);
                if (unpacked.size() != 3) {
                    raise(PyExc_ValueError, format("expected 3 parts of the decomposition, "
                                                   "got {}", unpacked.size()));
                }
                vt = unpacked[2];
            }
            const py::object self = a["self"];
            // The number kept is read now: `k` may have been set after construction.
            self.attr("model") = vt[py::slice(py::none(), self.attr("k"), py::none())];
            // Returning the estimator itself lets `fit` be chained, for example into `predict`.
            return self;
        },
        "Fit the subspace to `X` with optional `sample_weight` (one non-negative weight per "
        "row); returns the estimator.");
    b.method(Signature("predict").arg("self").arg("X"),
             [d](const Args& a) -> py::object {
                 // Multiplies X by the transpose of `model`: a (100, 5) X and a (2, 5) model give
                 // (100, 2) coordinates.
                 return (*d)["operator"].attr("matmul")(a["X"],
                                                        a["self"].attr("model").attr("T"));
             },
             "`X` projected onto the kept components: shape (rows, components).");
    b.method(Signature("cost").arg("self").arg("X").arg("y", py::none()),
             [d](const Args& a) -> py::object {
                 py::object X = a["X"];
                 // A dict input is replaced by its "X" entry before projecting, so a missing key
                 // raises KeyError.
                 if (PyDict_Check(X.ptr())) X = X["X"];
                 const py::object self = a["self"];
                 // Goes through `self.predict`, so a subclass's projection is the one measured.
                 const py::object projected = self.attr("predict")(X);
                 const py::object rebuilt =
                     (*d)["operator"].attr("matmul")(projected, self.attr("model"));
                 const py::object residual = (*d)["operator"].attr("sub")(X, rebuilt);
                 // For a 2-D residual, numpy's default norm is the Frobenius norm, and every row
                 // counts equally whatever weights the fit used.
                 return (*d)["np"].attr("linalg").attr("norm")(residual);
             },
             "Frobenius norm of `X` minus its reconstruction from the subspace (rows not "
             "weighted). A dict is read through its entry \"X\".");
    b.method(Signature("score").arg("self").arg("X").arg("y", py::none()),
             [d](const Args& a) -> py::object {
                 // `cost` receives `y` but ignores it; negating it makes a lower cost a higher
                 // score.
                 return (*d)["operator"].attr("neg")(a["self"].attr("cost")(a["X"], a["y"]));
             },
             "The negated cost: larger is better.");
    b.build();
}

void start(py::module_& m) {
    ModuleStart start(m);
    // The `operator` module is kept so that matmul, sub and neg dispatch to numpy's operators for
    // array inputs.
    start.import("numpy", "np")
        .from("nimbrel.core.coreset.common", {"w_dot_X"})
        .from("nimbrel.core.sklearn_extra.sklearn_1_5_1_mask.base", {"BaseEstimator"})
        .keep("operator", import("operator"));
    // The class is built only after the imports are in place, because its base class and `w_dot_X`
    // are looked up from them.
    build_wsvd(m, start.imports());
    start.done();
}

}  // namespace

}  // namespace nimbrel::wsvd

PYBIND11_MODULE(wsvd, m) { nimbrel::wsvd::start(m); }
