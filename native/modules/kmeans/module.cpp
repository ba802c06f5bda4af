// nimbrel.services.coreset_tree.kmeans: the k-means tree service.  It binds the
// k-means coreset, its parameter record and scikit-learn's KMeans to the
// unsupervised tree service; a tree optimized for cleaning computes its
// coresets with the practical sensitivity for `k` clusters, and training
// seeds the model by weighted k-means++ on the coreset.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::tree_kmeans {
namespace {

namespace sc = service_common;

const char* const kIntro =
    "Subclass of CoresetTreeService for KMeans.\n"
    "Creates a coreset tree and works with it: optimized_for is required.\n\n"
    "scikit-learn's KMeans takes sample weights in fit, but its k-means++\n"
    "initialisation ignores them, which degrades the result on a weighted coreset.\n"
    "Fitting through the service is recommended: it seeds the model with centres\n"
    "chosen by weighted k-means++ (kmeans_plusplus_w) and, for a model it creates,\n"
    "runs k-means once from them.";

const char* const kCleaningAlgorithm = "practical";

// The sensitivity the caller asked of the cleaning tree, or None: from the
// "cleaning" entry of a dict by usage, else from the parameters given for
// every tree (`for_every_tree` then set).  A record's algorithm counts as
// asked only where it differs from its class's default (a record made
// without one carries that default).
py::object asked_cleaning_algorithm(const Imports& d, py::handle coreset_params,
                                    bool& for_every_tree) {
    py::object given = py::reinterpret_borrow<py::object>(coreset_params);
    for_every_tree = true;
    if (py::isinstance<py::dict>(given) && py::len(given) > 0) {
        bool by_usage = true;
        for (py::handle key : given) {
            by_usage = by_usage && (compare(key, py::str("training"), Py_EQ) ||
                                    compare(key, py::str("cleaning"), Py_EQ));
        }
        if (by_usage) {
            given = given.attr("get")("cleaning");
            for_every_tree = false;
        }
    }
    if (py::isinstance<py::dict>(given)) return given.attr("get")("algorithm");
    if (!py::isinstance(given, d["CoresetParams"])) return py::none();
    py::object algorithm = py::getattr(given, "algorithm", py::none());
    py::object fallback = py::getattr(py::type::handle_of(given), "algorithm", py::none());
    if (algorithm.is_none() || compare(algorithm, fallback, Py_EQ)) return py::none();
    return algorithm;
}

py::object init(const Imports& d, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    super(cls, self).attr("__init__")(**sc::base_keywords(a, sc::kBaseOrder));
    // The base's own form of `optimized_for`, not the argument.
    if (!self.attr("optimized_for").contains("cleaning")) return py::none();
    bool for_every_tree = true;
    py::object asked = asked_cleaning_algorithm(d, a["coreset_params"], for_every_tree);
    if (!asked.is_none() && !compare(asked, py::str(kCleaningAlgorithm), Py_EQ)) {
        std::string message = format(
            "The cleaning tree of CoresetTreeServiceKMeans computes its coresets with the '{}' "
            "sensitivity for the service's k={} clusters; the algorithm {} in coreset_params is "
            "not used for cleaning.",
            kCleaningAlgorithm, a["k"], nimbrel::repr(asked));
        if (for_every_tree) {
            // The parameters were meant for training: say how to give them to it alone.
            message += format(" To name the training tree's algorithm alone, give "
                              "coreset_params={}.",
                              nimbrel::repr(py::dict("training"_a = py::dict("algorithm"_a = asked))));
        }
        // Shown at the caller's line, past the constructor's wrappers.
        warn(message);
    }
    py::object cleaning = self.attr("coreset_params")["cleaning"];
    cleaning.attr("algorithm") = py::str(kCleaningAlgorithm);
    cleaning.attr("k") = a["k"];
    // Saved with the service's parameters: a loaded cleaning tree gets it back.
    self.attr("params")["k"] = a["k"];
    return py::none();
}

// The training hook: the shared k-means fit, then the preprocessing stage of
// this fit recorded with the data manager.
py::object fit_internal(const Imports& d, const Args& a) {
    // Refused before any work: a value the stage cannot be read from would
    // fail only once the model is trained.
    py::object params = a["params"];
    if (!params.is_none() && !py::hasattr(params, "get")) {
        raise(PyExc_TypeError, "params must be a mapping or None, found " + type_name(params));
    }
    py::object model = sc::fit_kmeans(d, a);
    py::object stage = params.is_none() ? py::none()
                                        : params.attr("get")("preprocessing_stage");
    a["self"].attr("data_manager").attr("data_params_internal").attr(
        "last_fit_preprocessing_stage") = stage;
    return model;
}

void start(py::module_& m) {
    ModuleStart start(m);
    sc::import_tree_init_names(start)
        .from("typing", {"Dict"})
        .from("sklearn.cluster", {"KMeans"})
        .from("nimbrel.services.coreset_tree._mixin", {"CoresetTreeServiceUnsupervisedMixin"})
        .from("nimbrel.services.common",
              {"CoresetParams", "CoresetParamsKMeans", "DataTuningParams"})
        .from("nimbrel.core.coreset", {"CoresetKMeans"})
        .from("nimbrel.core.sklearn_extra", {"kmeans_plusplus_w"})
        .from("nimbrel.common", {"fit_thread_limits"})
        .from("nimbrel.core.tree", {"TreeOptimizedFor"})
        .from("nimbrel._sparse_route", {"SPARSE_THRESHOLD"})
        .keep("inspect", py::module_::import("inspect"));
    const ImportsPtr d = start.imports();

    sc::TreeInit spec;
    spec.k = true;
    ClassBuilder b(m, "CoresetTreeServiceKMeans",
                   py::make_tuple(m.attr("CoresetTreeServiceUnsupervisedMixin"),
                                  m.attr("CoresetTreeService")));
    const ClassRef cls = b.ref();
    const std::string doc =
        sc::tree_doc(kIntro, spec, "KMeans, seeded by weighted k-means++");
    b.doc(doc.c_str())
        .attr("_coreset_cls", m.attr("CoresetKMeans"))
        .attr("_coreset_params_cls", m.attr("CoresetParamsKMeans"))
        .attr("model_cls", m.attr("KMeans"))
        .attr("_data_tuning_params_cls", m.attr("DataTuningParams"))
        .method(sc::tree_init_signature(spec, py::none()),
                [d, cls](const Args& a) { return init(*d, cls, a); },
                sc::tree_init_doc(spec).c_str(), {m.attr("telemetry")})
        .method(Signature("_fit_internal")
                    .arg("self")
                    .arg("X")
                    .arg("y")
                    .arg("weights")
                    .arg("model", py::none())
                    .arg("params", py::none())
                    .arg("preprocessing_info", py::none(), "Dict")
                    .arg("sparse_threshold", (*d)["SPARSE_THRESHOLD"], "float")
                    .arg("n_clusters", py::none())
                    .arg("model_fit_params", py::none(), "Dict")
                    .varkw("model_params"),
                [d](const Args& a) { return fit_internal(*d, a); },
                "Train `model` (or a new `model_cls` with `n_clusters` and one initialisation)\n"
                "on the coreset rows, its centres seeded by weighted k-means++ on them; returns\n"
                "the model and records the fit's preprocessing stage with the data manager.\n"
                "Without `n_clusters`, the given model's or the model class's default count\n"
                "is seeded.");
    b.build();
    start.done();
}

}  // namespace
}  // namespace nimbrel::tree_kmeans

PYBIND11_MODULE(kmeans, m) { nimbrel::tree_kmeans::start(m); }
