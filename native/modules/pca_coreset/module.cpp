// nimbrel.core.coreset.pca_coreset: the coreset for principal component
// analysis.  The rows get one more column, a constant larger than every row
// norm, and are scored by a leverage-style function of coreset_svd.
#include "nimbrel/toolkit.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/coreset.hpp"

namespace nimbrel::pca_coreset {

namespace {

const char* const kSvd = "svd";

// A sparse X in the working dtype; X itself when it already has that dtype.
py::object as_dtype(const Imports& d, py::handle X, py::handle dtype) {
    py::object a = py::reinterpret_borrow<py::object>(X);
    unpack_shape2(a);
    const bool differs = !compare(a.attr("dtype").attr("name"), dtype, Py_EQ);
    return a.attr("astype")(dtype, "copy"_a = py::bool_(differs));
}

py::object sensitivity_pca(const Imports& d, const Args& a) {
    py::object choice = a["svd_function"];
    // Chosen before X is looked at.
    const char* function = svd_sensitivity_name(choice);
    if (function == nullptr) raise(PyExc_ValueError, "Unknown svd_function");
    py::object f = d["module"].attr(function);

    py::object dtype = a["dtype"];
    py::object n_components = a["n_components"];
    py::object X = a["X"];
    if (!truthy(d["issparse"](X))) {
        // Dense rows are never copied, into the working dtype or with the
        // constant column: they are read a block at a time, rounded to the
        // working dtype as each block is made.
        if (!py::isinstance<py::array>(X)) X = d["np"].attr("asarray")(X);
        const auto [n, n_dim] = unpack_shape2(X);
        (void)n;
        n_components = n_components.is_none() ? py::object(py::int_(n_dim + 1))
                                               : py::object(n_components + py::int_(1));
        return d["dense_pca_scores"](f, py::str(function), X, a["w"], n_components, dtype);
    }
    X = as_dtype(d, X, dtype);
    // The constant column stands above every row norm, so every row keeps a
    // share of the direction it spans whatever its own norm: rows far from
    // the origin are never scored below rows near it.
    py::object largest = d["np"].attr("max")(d["safe_norm"](X, "axis"_a = 1));
    py::object r = py::int_(1) + largest;
    const auto [n, n_dim] = unpack_shape2(X);
    py::object column = r * d["np"].attr("ones")(py::make_tuple(n, 1), "dtype"_a = dtype);
    py::list blocks;
    blocks.append(X);
    blocks.append(column);
    X = d["sparse"].attr("hstack")(blocks, "dtype"_a = dtype);
    n_components = n_components.is_none() ? py::object(py::int_(n_dim + 1))
                                           : py::object(n_components + py::int_(1));
    return f(X, "w"_a = a["w"], "n_components"_a = n_components);
}

void build_coreset_pca(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetPCA", py::make_tuple(m.attr("CoresetBase")));
    const ClassRef cls = b.ref();
    py::list possible;
    for (const char* name : {"svd", "super", "group", "woodruff"}) possible.append(name);
    b.doc("Coreset for principal component analysis.\n\n"
          "algorithm: the coreset_svd flavour that scores the rows of [X | r], r a constant "
          "above every\nrow norm: \"svd\" (default), \"super\", \"group\" or \"woodruff\". "
          "Further keywords (`n_components`,\n`dtype`) go to `sensitivity_pca`; the "
          "constructor's own `n_components` is checked and not used.")
        .attr("_coreset_type", py::str("unsupervised"))
        .attr("_possible_sensitivities", possible)
        // Their passes over dense rows refuse infinite values.
        .attr("_scores_refuse_infinite", py::make_tuple("svd", "super"))
        .method(Signature("__init__")
                    .arg("self")
                    .arg("n_components", py::none(), "int")
                    .kwonly("algorithm", py::str(kSvd), "str")
                    .kwonly("random_state", py::none(), "Union[int, Generator]")
                    .varkw("sensitivity_kwargs"),
                [cls](const Args& a) -> py::object {
                    // The constructor's n_components is checked on entry and not kept.
                    init_with_algorithm(cls, a["self"], a["random_state"], a["algorithm"],
                                        a["sensitivity_kwargs"]);
                    return py::none();
                })
        .method(sensitivity_signature(SensitivityOptions().unannotated()),
                [d](const Args& a) -> py::object {
                    py::object self = a["self"];
                    py::dict kwargs;
                    kwargs["svd_function"] = self.attr("algorithm");
                    merge_keywords("sensitivity_pca", kwargs,
                                   py::dict(self.attr("sensitivity_kwargs")));
                    return (*d)["module"].attr("sensitivity_pca")(a["X"], a["w"], **kwargs);
                },
                "One sensitivity per row of `X` from `sensitivity_pca` with the coreset's "
                "algorithm and\nfurther keywords (`y` is not used).");
    b.build();
}

void start(py::module_& m) {
    ModuleStart start(m);
    start.from("nimbrel.core.coreset.coreset_svd",
               {"sensitivity_svd", "sensitivity_svd_super", "sensitivity_svd_groups",
                "sensitivity_woodruff"})
        .from("nimbrel.core.coreset._base", {"CoresetBase"})
        .import("numpy", "np")
        .from("typing", {"Union", "Optional"})
        .from("numpy.random", {"Generator"})
        .from("scipy.sparse", {"issparse"})
        .from("scipy", {"sparse"})
        .from("nimbrel.core.coreset.common", {"safe_norm"})
        .from("nimbrel.core.coreset._centred", {"dense_pca_scores"})
        .keep("module", m);
    const ImportsPtr d = start.imports();

    def(m,
        Signature("sensitivity_pca")
            .arg("X")
            .arg("w", py::none())
            .kwonly("svd_function", py::str(kSvd))
            .kwonly("n_components", py::none(), "int")
            .kwonly("dtype", py::str("float32"), "str"),
        [d](const Args& a) { return sensitivity_pca(*d, a); },
        "PCA sensitivities: the rows of [X | r] (X in `dtype`, r = 1 + the largest row norm) "
        "scored by\nthe coreset_svd function `svd_function` (\"svd\", \"super\", \"group\" or "
        "\"woodruff\"), called as\nf(M, w=w, n_components=k) with k = `n_components` + 1 "
        "(default: the columns of M). A scipy\nsparse X stays sparse.");

    build_coreset_pca(m, d);
    start.done();
}

}  // namespace

}  // namespace nimbrel::pca_coreset

PYBIND11_MODULE(pca_coreset, m) { nimbrel::pca_coreset::start(m); }
