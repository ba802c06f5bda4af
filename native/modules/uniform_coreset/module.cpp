// nimbrel.core.coreset.uniform_coreset: coresets whose sensitivities do not
// look at the values of the rows.  "uniform" gives every row the same score;
// "kmeans" clusters the rows and scores each by the size of its cluster.
#include "nimbrel/toolkit.hpp"
#include "nimbrel/arrays.hpp"
#include "nimbrel/coreset.hpp"

namespace nimbrel::uniform_coreset {

namespace {

const char* const kUniform = "uniform";
const char* const kKMeans = "kmeans";

// X in `dtype`; X itself when it already has it (a list or a frame is read
// as the array of its values, a sparse matrix stays sparse).
py::object as_dtype(const Imports& d, py::handle X, py::handle dtype) {
    py::object a = py::reinterpret_borrow<py::object>(X);
    if (dtype.is_none()) return a;
    if (!truthy(d["issparse"](X)) && !py::isinstance<py::array>(X)) a = d["np"].attr("asarray")(X);
    const bool differs = !compare(a.attr("dtype").attr("name"), dtype, Py_EQ);
    return a.attr("astype")(dtype, "copy"_a = py::bool_(differs));
}

py::object sensitivity_uniform(const Imports& d, const Args& a) {
    // The number of rows: a sparse matrix has a shape but no length.
    py::object X = a["X"];
    py::object shape = py::getattr(X, "shape", py::none());
    const py::ssize_t n = shape.is_none() || py::len(shape) == 0
                              ? py::len(X)
                              : shape[py::int_(0)].cast<py::ssize_t>();
    py::object ones = d["np"].attr("ones")(n, "dtype"_a = d["np"].attr("float64"));
    // An empty X gives an empty array: numpy divides no element by zero.
    return ones.attr("__truediv__")(py::float_(static_cast<double>(n)));
}

// scikit-learn's KMeans takes a seed or a legacy RandomState, not a
// Generator: a coreset's generator hands it a seed drawn from its own stream,
// so a seeded coreset clusters the same way on every build.
py::object kmeans_seed(py::handle random_state) {
    py::object rng = check_random_state(random_state, py::kwargs());
    if (rng.is_none()) return py::none();
    return py::int_(rng.attr("integers")(0, py::int_(2147483647LL)));
}

py::object sensitivity_kmeans(const Imports& d, const Args& a) {
    py::object X = as_dtype(d, a["X"], a["dtype"]);
    py::object k = a["k"];
    py::object labels = d["KMeans"](k, "random_state"_a = kmeans_seed(a["random_state"]))
                            .attr("fit_predict")(X);
    // Every row scores k times the number of rows of its cluster.
    py::object counts = d["np"].attr("bincount")(labels, "minlength"_a = k);
    py::object sizes = counts[labels].attr("astype")(d["np"].attr("float64"));
    return sizes.attr("__mul__")(py::float_(k));
}

void build_coreset_uniform(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetUniform", py::make_tuple(m.attr("CoresetBase")));
    const ClassRef cls = b.ref();
    py::list possible;
    possible.append(kUniform);
    possible.append(kKMeans);
    b.doc("Coreset by uniform sampling, or by sampling in proportion to the size of each row's "
          "cluster.\n\n"
          "algorithm: \"uniform\" (default) gives every row the score 1/n; \"kmeans\" clusters "
          "the rows\ninto `k` clusters (a further keyword, 2 by default) and scores every row "
          "k times the size\nof its cluster. The clustering draws from the coreset's "
          "`random_state`. Further keywords\ngo to the sensitivity function.")
        .attr("_coreset_type", py::str("unsupervised"))
        .attr("_possible_sensitivities", possible)
        .method(Signature("__init__")
                    .arg("self")
                    .kwonly("algorithm", py::str(kUniform), "str")
                    .kwonly("random_state", py::none(), "Union[int, Generator]")
                    .kwonly("det_weights_behaviour", py::str("auto"), "str")
                    .kwonly("deterministic_size", py::none(), "Optional[float]")
                    .kwonly("is_classification", py::bool_(false), "bool")
                    .varkw("sensitivity_kwargs"),
                [cls](const Args& a) -> py::object {
                    py::object self = a["self"];
                    init_with_algorithm(cls, self, a["random_state"], a["algorithm"],
                                        a["sensitivity_kwargs"]);
                    // A classification coreset always samples by class.
                    if (compare(self.attr("_coreset_type"), py::str("classification"), Py_EQ)) {
                        self.attr("is_classification") = py::bool_(true);
                    } else {
                        self.attr("is_classification") = a["is_classification"];
                    }
                    return py::none();
                })
        .method(sensitivity_signature(),
                [d](const Args& a) -> py::object {
                    py::object self = a["self"];
                    py::object algorithm = self.attr("algorithm");
                    // A copy: the stored keywords stay as the caller gave them.
                    py::dict kwargs = self.attr("sensitivity_kwargs").attr("copy")();
                    const char* function = nullptr;
                    if (compare(algorithm, py::str(kUniform), Py_EQ)) {
                        function = "sensitivity_uniform";
                    } else if (compare(algorithm, py::str(kKMeans), Py_EQ)) {
                        function = "sensitivity_kmeans";
                        if (!kwargs.contains("random_state")) {
                            kwargs["random_state"] = self.attr("random_state");
                        }
                    } else {
                        refuse_algorithm(self);
                    }
                    // y is not passed on: the functions' y slot stays None.
                    return (*d)["module"].attr(function)(a["X"], py::none(), a["w"], **kwargs);
                },
                "One sensitivity per row of `X` from the chosen algorithm's function, called "
                "with `X`, `w`\nand the constructor's further keywords (`y` is not used).");
    b.build();

    for (const char* name : {"CoresetUniformClassification", "CoresetUniformRegression"}) {
        const bool classification = std::string(name) == "CoresetUniformClassification";
        ClassBuilder sub(m, name, py::make_tuple(m.attr("CoresetUniform")));
        sub.doc(classification ? "CoresetUniform for classification: samples keep a share of "
                                 "every class."
                               : "CoresetUniform for regression.")
            .attr("_coreset_type", py::str(classification ? "classification" : "regression"));
        sub.build();
    }
}

void start(py::module_& m) {
    ModuleStart start(m);
    start.import("numpy", "np")
        .from("nimbrel.core.coreset._base", {"CoresetBase"})
        .from("numpy.random", {"Generator"})
        .from("sklearn.cluster", {"KMeans"})
        .from("typing", {"Optional", "Union"})
        .keep("module", m)
        .keep("issparse", import_attr("scipy.sparse", "issparse"));
    const ImportsPtr d = start.imports();

    def(m,
        Signature("sensitivity_uniform")
            .arg("X")
            .arg("y", py::none())
            .arg("w", py::none())
            .arg("dtype", py::none(), "Optional[str]")
            .returns("np.ndarray"),
        [d](const Args& a) { return sensitivity_uniform(*d, a); },
        "The same sensitivity 1/n for each of the n rows of `X` (float64); `y`, `w` and "
        "`dtype` do not\nchange it.");

    def(m,
        Signature("sensitivity_kmeans")
            .arg("X")
            .arg("y", py::none())
            .arg("w", py::none())
            .kwonly("k", py::int_(2), "int")
            .kwonly("dtype", py::none(), "Optional[str]")
            .kwonly("random_state", py::none(), "Union[int, Generator]")
            .returns("np.ndarray"),
        [d](const Args& a) { return sensitivity_kmeans(*d, a); },
        "Cluster the rows of `X` (in `dtype` when given) into `k` clusters with scikit-learn's "
        "KMeans\nand give every row k times the number of rows in its cluster (float64). `y` "
        "and `w` are not\nused. `random_state` (None, an int seed or a Generator) seeds the "
        "clustering; None leaves\nit to numpy's global generator.");

    build_coreset_uniform(m, d);
    start.done();
}

}  // namespace

}  // namespace nimbrel::uniform_coreset

PYBIND11_MODULE(uniform_coreset, m) { nimbrel::uniform_coreset::start(m); }
