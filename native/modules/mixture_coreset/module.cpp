// nimbrel.core.coreset.mixture_coreset: the coreset for Gaussian mixture
// models.  Rows are scored by their share of the total distance to the
// nearest of k seeded centres plus a part inversely proportional to the
// weight of their cluster, so that small clusters are kept in the sample.
#include "nimbrel/toolkit.hpp"
#include "nimbrel/coreset.hpp"

namespace nimbrel::mixture_coreset {

namespace {

const char* const kKMeans = "kmeans";

py::object sensitivity_gmm(const Imports& d, const Args& a) {
    py::object np = d["np"];
    py::object X = a["X"];
    const auto n = unpack_shape2(X).first;
    py::object w = a["w"];
    if (w.is_none()) w = np.attr("ones")(n);
    py::tuple seeded =
        d["kmeans_plusplus_w"](X, a["k"], "w"_a = w, "random_state"_a = a["random_state"]);
    py::object distances = d["cdist"](X, seeded[0]);
    py::object nearest = np.attr("argmin")(distances, "axis"_a = 1);
    py::object dist = distances[py::make_tuple(np.attr("arange")(n), nearest)];
    py::tuple clusters = np.attr("unique")(nearest, "return_inverse"_a = true);
    py::object inverse = clusters[1];
    py::object sizes = np.attr("bincount")(inverse, "weights"_a = w);
    py::object total = np.attr("sum")(dist);
    // When every row lies on a centre no row is farther than another: the
    // distance part is zero for all and the cluster part alone decides.
    py::object sens = compare(total, py::int_(0), Py_GT) ? dist.attr("__truediv__")(total)
                                                         : np.attr("zeros")(n);
    py::object cluster_part = np.attr("true_divide")(5, sizes)[inverse];
    return np.attr("add")(sens, cluster_part, "out"_a = sens);
}

void build_coreset_gmm(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetGMM", py::make_tuple(m.attr("CoresetBase")));
    const ClassRef cls = b.ref();
    py::list possible;
    possible.append(kKMeans);
    b.doc("Coreset for Gaussian mixture models.\n\n"
          "algorithm: \"kmeans\", the only one: rows are scored by `sensitivity_gmm` around `k` "
          "centres\n(a further keyword, 2 by default) seeded from the coreset's "
          "`random_state`.")
        .attr("_coreset_type", py::str("unsupervised"))
        .attr("_possible_sensitivities", possible);
    algorithm_constructor(b, kKMeans)
        .method(sensitivity_signature(),
                [d](const Args& a) -> py::object {
                    py::object self = a["self"];
                    if (!compare(self.attr("algorithm"), py::str(kKMeans), Py_EQ)) {
                        refuse_algorithm(self);
                    }
                    py::object f = (*d)["module"].attr("sensitivity_gmm");
                    self.attr("sensitivity_f") = f;
                    // A copy: the stored keywords stay as the caller gave them.
                    py::dict kwargs = self.attr("sensitivity_kwargs").attr("copy")();
                    // The seeding draws from the coreset's own generator, so a
                    // seeded coreset scores the same way on every build.
                    if (!kwargs.contains("random_state")) {
                        kwargs["random_state"] = self.attr("random_state");
                    }
                    return f(a["X"], a["w"], **kwargs);
                },
                "One sensitivity per row of `X` from `sensitivity_gmm` with the constructor's "
                "further keywords\n(`y` is not used).");
    b.build();
}

void start(py::module_& m) {
    ModuleStart start(m);
    start.import("numpy", "np")
        .from("nimbrel.core.coreset._base", {"CoresetBase"})
        .from("nimbrel.core.sklearn_extra.wkmeans_plusplus", {"kmeans_plusplus_w"})
        .from("scipy.spatial.distance", {"cdist"})
        .from("typing", {"Union"})
        .from("numpy.random", {"Generator"})
        .keep("module", m);
    const ImportsPtr d = start.imports();

    def(m,
        Signature("sensitivity_gmm")
            .arg("X")
            .arg("w", py::none())
            .kwonly("k", py::int_(2), "int")
            .kwonly("random_state", py::none(), "Union[int, Generator]")
            .returns("np.ndarray"),
        [d](const Args& a) { return sensitivity_gmm(*d, a); },
        "Gaussian-mixture sensitivities around `k` centres seeded by weighted k-means++.\n\n"
        "s_i = d_i / sum_j d_j + 5 / CS(c_i): d_i the Euclidean distance of row i to its "
        "nearest centre,\nCS(c_i) the total weight of the rows sharing that centre. When "
        "every row lies on a centre the\ndistance part is 0. `random_state` (None, an int "
        "seed or a Generator) seeds the centres.");

    build_coreset_gmm(m, d);
    start.done();
}

}  // namespace

}  // namespace nimbrel::mixture_coreset

PYBIND11_MODULE(mixture_coreset, m) { nimbrel::mixture_coreset::start(m); }
