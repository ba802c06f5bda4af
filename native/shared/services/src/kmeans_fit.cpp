// The k-means services' training hook: k-means++ seeding of scikit-learn's
// KMeans ignores sample weights, which on a weighted coreset puts the seeds
// where the rows are many rather than where the weight is; the model is
// therefore started from centres seeded by weighted k-means++.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::service_common {

namespace {

// inspect.signature(model_class) or None when the class has none to show.
py::object signature_of(const Imports& d, py::handle model_class) {
    try {
        return d["inspect"].attr("signature")(model_class);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return py::none();
        throw;
    }
}

// The number of clusters when the fit named none: the given model's, or else
// the default of the model class's constructor, so that the seeds are as many
// as the clusters the model fits.  None when neither says.
py::object model_n_clusters(const Imports& d, py::handle self, py::handle model) {
    if (!model.is_none()) {
        if (py::hasattr(model, "get_params")) {
            py::object params = model.attr("get_params")();
            if (params.contains("n_clusters")) return params["n_clusters"];
        }
        return py::getattr(model, "n_clusters", py::none());
    }
    py::object sig = signature_of(d, self.attr("model_cls"));
    if (sig.is_none()) return py::none();
    py::object param = sig.attr("parameters").attr("get")("n_clusters");
    if (param.is_none()) return py::none();
    py::object value = param.attr("default");
    if (value.is(sig.attr("empty"))) return py::none();
    return value;
}

// Seeds by weighted k-means++, then the model fitted from them.
py::object fit_seeded(const Imports& d, const Args& a, py::object model, py::dict model_params,
                      py::object n_clusters) {
    py::object self = a["self"];
    py::object X = a["X"];
    py::object weights = a["weights"];
    // 1. Seeds on the coreset rows with their weights; a random_state among
    // the model parameters seeds both the centres and the model.
    py::object random_state = model_params.attr("get")("random_state");
    const std::vector<py::object> seeded =
        unpack(d["kmeans_plusplus_w"]("X"_a = X, "n_clusters"_a = n_clusters, "w"_a = weights,
                                      "random_state"_a = random_state),
               2);
    // 2. A given model keeps its own parameters.
    if (model.is_none()) {
        py::dict fixed("n_clusters"_a = n_clusters, "n_init"_a = 1);
        merge_keywords("function", fixed, model_params);
        model = call(self.attr("model_cls"), py::tuple(), fixed);
    }
    // 3, 4.
    model.attr("set_params")("init"_a = seeded[0]);
    py::object fit = model.attr("fit");
    py::dict fit_keywords("sample_weight"_a = weights);
    py::object model_fit_params = a["model_fit_params"];
    if (truthy(model_fit_params)) {
        const std::string name = str(py::getattr(fit, "__qualname__", py::str("function")));
        merge_keywords(name, fit_keywords, model_fit_params);
    }
    call(fit, py::make_tuple(X, a["y"]), fit_keywords);
    return model;
}

}  // namespace

py::object fit_kmeans(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object X = a["X"];
    py::object model = a["model"];
    py::dict model_params = a["model_params"];
    py::object n_clusters = a["n_clusters"];
    if (n_clusters.is_none()) n_clusters = model_n_clusters(d, self, model);

    // The thread rule of every fit (the seeding too): a small coreset trains
    // on one thread, which also makes a seeded fit give the same centres to
    // the bit each time (KMeans adds its threads' partial sums in the order
    // they finish).
    // Rows as the shape tells them; input without rows is refused by the
    // seeding, on one thread.
    const py::object shape = py::getattr(X, "shape", py::none());
    const py::object rows = !shape.is_none() && py::len(shape) > 0 ? py::object(shape[py::int_(0)])
                                                                    : py::object(py::int_(0));
    return within(d["fit_thread_limits"](rows), [&]() -> py::object {
        return fit_seeded(d, a, model, model_params, n_clusters);
    });
}

}  // namespace nimbrel::service_common
