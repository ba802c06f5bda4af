// CoresetKMeans: the coreset class for k-means.  The lightweight algorithms
// score rows around the weighted mean and can keep an estimation state; the
// practical and offline ones seed centres, and their samples carry every
// centre with the weight of its cluster that the drawn rows leave uncovered.
#include "cluster_coreset.hpp"

#include <algorithm>
#include <numeric>

namespace nimbrel::cluster_coreset {

namespace {

const char* const kLightweight = "lightweight";
const char* const kPerFeature = "lightweight_per_feature";
const char* const kPractical = "practical";
const char* const kOffline = "offline";

bool contains(py::handle list, py::handle value) {
    const int r = PySequence_Contains(list.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_lightweight(const std::string& algorithm) {
    return algorithm == kLightweight || algorithm == kPerFeature;
}

py::object init(const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    super(cls, self).attr("__init__")("random_state"_a = a["random_state"]);
    self.attr("enable_estimation") = a["enable_estimation"];
    self.attr("pred_idxs_") = py::none();
    self.attr("cluster_sizes_") = py::none();
    self.attr("center_idxs_") = py::none();
    self.attr("safe_mode") = py::bool_(false);
    py::object algorithm = a["algorithm"];
    py::object possible = self.attr("_possible_sensitivities");
    if (!contains(possible, algorithm)) {
        raise(PyExc_ValueError,
              "`Algorithm` must be one of " + nimbrel::repr(possible) + ", found " + str(algorithm));
    }
    py::object estimators = self.attr("_possible_estimators");
    if (a.truthy("enable_estimation") && !contains(estimators, algorithm)) {
        raise(PyExc_ValueError, "For estimation, `algorithm` must be one of " + nimbrel::repr(estimators) +
                                    ", found " + str(algorithm));
    }
    self.attr("_algorithm") = algorithm;
    py::dict kwargs = a["sensitivity_kwargs"];
    self.attr("sensitivity_kwargs") = kwargs;
    // A `k` meant for the centre-seeding algorithms means nothing to the
    // lightweight ones, whose function would refuse it.
    if (is_lightweight(str(algorithm)) && kwargs.contains("k")) kwargs.attr("pop")("k");
    self.attr("estimation_params_") = py::none();
    return py::none();
}

py::object sensitivity(const Deps& d, const Args& a) {
    py::object self = a["self"];
    py::object algorithm = self.attr("algorithm");
    const std::string name = py::isinstance<py::str>(algorithm) ? str(algorithm) : std::string();
    const char* function = nullptr;
    if (is_lightweight(name)) {
        function = "sensitivity_lightweight";
    } else if (name == kPractical) {
        function = "sensitivity_practical";
    } else if (name == kOffline) {
        function = "sensitivity_offline";
    } else {
        raise(PyExc_ValueError, "`self.algorithm` must be one of " +
                                    nimbrel::repr(self.attr("_possible_sensitivities")) + ", found " +
                                    str(algorithm));
    }
    py::object f = d.module.attr(function);
    self.attr("sensitivity_f") = f;
    py::dict kwargs = self.attr("sensitivity_kwargs");
    if (contains(self.attr("_possible_estimators"), algorithm)) {
        kwargs["return_info"] = self.attr("enable_estimation");
    }
    py::object X = a["X"];
    py::object w = a["w"];
    if (a.truthy("estimate")) {
        self.attr("_check_estimation_requirements")();
        py::object params = self.attr("estimation_params_");
        return d.module.attr("estimate_lightweight")(
            "X"_a = X, "w"_a = w, "mu"_a = params["mu"], "w_sum"_a = params["w_sum"],
            "di_sum"_a = params["di_sum"], "per_feature"_a = py::bool_(name == kPerFeature));
    }
    if (is_lightweight(name)) {
        if (name == kPerFeature) kwargs["per_feature"] = py::bool_(true);
        py::object result = f(X, w, **kwargs);
        if (!truthy(self.attr("enable_estimation"))) return result;
        py::tuple pair = result;
        self.attr("estimation_params_") = pair[1];
        self.attr("_estimation_algorithm_used") = algorithm;
        return pair[0];
    }
    if (truthy(self.attr("safe_mode"))) {
        // Never seed more centres than there are rows.
        py::object rows = X.attr("shape")[py::int_(0)];
        py::object k = kwargs.contains("k") ? py::object(kwargs["k"]) : py::object(py::int_(8));
        if (compare(rows, k, Py_LT)) kwargs["k"] = rows;
    }
    py::tuple result = f(X, w, **kwargs);
    self.attr("center_idxs_") = result[1];
    self.attr("cluster_sizes_") = result[2];
    self.attr("pred_idxs_") = result[3];
    return result[0];
}

// Rows and weights in ascending row order, pairs kept (a stable sort, so
// repeated rows keep their draw order).
py::tuple sorted_pairs(const Indices& idx, const Vector& weights) {
    const py::ssize_t n = idx.shape(0);
    std::vector<py::ssize_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    const std::int64_t* ip = idx.data();
    std::stable_sort(order.begin(), order.end(),
                     [ip](py::ssize_t x, py::ssize_t y) { return ip[x] < ip[y]; });
    py::array_t<std::int64_t> out_idx(n);
    py::array_t<double> out_w(n);
    for (py::ssize_t j = 0; j < n; ++j) {
        out_idx.mutable_data()[j] = ip[order[j]];
        out_w.mutable_data()[j] = weights.data()[order[j]];
    }
    return py::make_tuple(out_idx, out_w);
}

// Give every cluster the weight its drawn rows leave uncovered: on its centre
// when the centre was drawn, else on the centre appended to the sample.  A
// cluster's weights then add up to its total weight.
py::tuple add_centres(const Indices& idx, const Vector& weights, const Indices& pred,
                      const Indices& centres, const Vector& sizes) {
    const py::ssize_t s = idx.shape(0);
    const py::ssize_t m = centres.shape(0);
    const py::ssize_t n = pred.shape(0);
    const std::int64_t* ip = idx.data();
    const std::int64_t* pp = pred.data();
    const std::int64_t* cp = centres.data();
    std::vector<double> drawn(static_cast<std::size_t>(m), 0.0);
    std::vector<py::ssize_t> centre_at(static_cast<std::size_t>(m), -1);
    for (py::ssize_t j = 0; j < s; ++j) {
        if (ip[j] < 0 || ip[j] >= n) {
            raise(PyExc_ValueError, format("row {} lies outside the {} rows the clusters were "
                                           "computed on", ip[j], n));
        }
        const std::int64_t c = pp[ip[j]];
        if (c < 0 || c >= m) continue;
        drawn[c] += weights.data()[j];
        if (ip[j] == cp[c] && centre_at[c] < 0) centre_at[c] = j;
    }
    std::vector<std::int64_t> out_idx(ip, ip + s);
    std::vector<double> out_w(weights.data(), weights.data() + s);
    for (py::ssize_t c = 0; c < m; ++c) {
        const double missing = sizes.data()[c] - drawn[c];
        if (!(missing > 0)) continue;
        if (centre_at[c] >= 0) {
            out_w[centre_at[c]] += missing;
        } else {
            out_idx.push_back(cp[c]);
            out_w.push_back(missing);
        }
    }
    py::array_t<std::int64_t> ri(static_cast<py::ssize_t>(out_idx.size()));
    py::array_t<double> rw(static_cast<py::ssize_t>(out_w.size()));
    std::copy(out_idx.begin(), out_idx.end(), ri.mutable_data());
    std::copy(out_w.begin(), out_w.end(), rw.mutable_data());
    return py::make_tuple(ri, rw);
}

py::object sample(const Deps& d, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    py::object size = a["coreset_size"];
    if (!size.is_none() &&
        !truthy(d.module.attr("is_int")(size, "positive"_a = true))) {
        raise(PyExc_TypeError, "`coreset_size` must be None or a positive int, found " +
                                   str(py::type::of(size)) +
                                   " (resampling is not yet supported for k-Means)");
    }
    if (size.is_none()) {
        size = self.attr("sample_kwargs").attr("get")("coreset_size");
        check_assert(!size.is_none(), "sample_kwargs should contain `coreset_size` different than None");
    }
    py::object base = super(cls, self);
    py::object order = a["order"];
    auto draw = [&](py::object n_draws) -> py::object {
        return base.attr("sample")("coreset_size"_a = n_draws,
                                   "deterministic_size"_a = a["deterministic_size"],
                                   "keep_duplicates"_a = a["keep_duplicates"],
                                   "sum_to_previous"_a = a["sum_to_previous"],
                                   "det_weights_behaviour"_a = a["det_weights_behaviour"],
                                   "order"_a = order);
    };
    const std::string name = str(self.attr("algorithm"));
    if (is_lightweight(name)) return py::tuple(draw(size));

    py::object centres_obj = self.attr("center_idxs_");
    py::object sizes_obj = self.attr("cluster_sizes_");
    py::object pred_obj = self.attr("pred_idxs_");
    if (centres_obj.is_none() || sizes_obj.is_none() || pred_obj.is_none()) {
        raise(PyExc_ValueError, "The coreset holds no cluster centres: compute its sensitivities "
                                "(or restore a state) before sampling");
    }
    Indices centres(centres_obj);
    Vector sizes(sizes_obj);
    if (centres.ndim() != 1 || sizes.ndim() != 1 || centres.shape(0) != sizes.shape(0)) {
        raise(PyExc_ValueError, format("the coreset holds {} centres but {} cluster weights",
                                       centres.size(), sizes.size()));
    }
    const auto m = py::int_(centres.shape(0));
    py::object n = self.attr("n_samples");
    const bool sort = !order.is_none() && str(order) == "sort";
    if ((!n.is_none() && compare(m, n, Py_GE)) || compare(m, size, Py_GE)) {
        // No room for drawn rows: the centres alone, each with its whole
        // cluster.  Copies: the coreset's own arrays stay untouched.
        py::dict info;
        info["size"] = size;
        self.attr("sample_info_") = info;
        if (sort) return sorted_pairs(centres, sizes);
        return py::make_tuple(centres_obj.attr("copy")(), sizes_obj.attr("copy")());
    }
    py::tuple drawn = draw(size - m);
    py::tuple result = add_centres(Indices(drawn[0]), Vector(drawn[1]), Indices(pred_obj),
                                   centres, sizes);
    if (sort) return sorted_pairs(Indices(result[0]), Vector(result[1]));
    return result;
}

py::object to_dict(const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    py::dict state = super(cls, self).attr("to_dict")(
        "with_important"_a = a["with_important"], "to_list"_a = a["to_list"],
        "sensi_only"_a = a["sensi_only"], "use_keep_selected_only"_a = a["use_keep_selected_only"]);
    const bool to_list = a.truthy("to_list");
    for (const char* name : {"center_idxs_", "cluster_sizes_", "pred_idxs_"}) {
        py::object value = self.attr(name);
        state[name] = (to_list && !value.is_none()) ? value.attr("tolist")() : value;
    }
    return state;
}

py::object set_state(const Deps& d, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    py::object state = a["state_dict"];
    super(cls, self).attr("set_state")(state);
    for (const char* name : {"center_idxs_", "cluster_sizes_", "pred_idxs_"}) {
        py::object value = state.attr("get")(name);
        self.attr(name) = d.np.attr("array")(value.is_none() ? py::list() : value);
    }
    return py::none();
}

}  // namespace

void build_coreset_kmeans(py::module_& m, const DepsPtr& d) {
    ClassBuilder b(m, "CoresetKMeans", py::make_tuple(m.attr("CoresetBase")));
    const ClassRef cls = b.ref();
    py::list possible;
    for (const char* name : {kLightweight, kPerFeature, kPractical, kOffline}) possible.append(name);
    py::list estimators;
    for (const char* name : {kLightweight, kPerFeature}) estimators.append(name);
    b.doc("Coreset for k-means clustering.\n\n"
          "algorithm: \"lightweight\" (default) and \"lightweight_per_feature\" score rows around "
          "the\nweighted mean and, with ``enable_estimation``, keep a state from which new rows "
          "are scored;\n\"practical\" and \"offline\" seed ``k`` centres (a further keyword, 8 by "
          "default) and their\nsamples carry every centre with the weight of its cluster that "
          "the drawn rows leave uncovered.\nFurther keywords are passed to the sensitivity "
          "function.")
        .attr("_coreset_type", py::str("unsupervised"))
        .attr("_possible_sensitivities", possible)
        .attr("_possible_estimators", estimators)
        .method(Signature("__init__")
                    .arg("self")
                    .kwonly("algorithm", py::str(kLightweight), "str")
                    .kwonly("enable_estimation", py::bool_(false), "bool")
                    .kwonly("random_state", py::none(), "Union[int, Generator]")
                    .varkw("sensitivity_kwargs"),
                [cls](const Args& a) { return init(cls, a); })
        .method(Signature("sensitivity")
                    .arg("self")
                    .arg("X")
                    .arg("y", py::none())
                    .arg("w", py::none())
                    .arg("estimate", py::bool_(false), "bool")
                    .returns("np.ndarray"),
                [d](const Args& a) { return sensitivity(*d, a); },
                "One sensitivity per row of `X` (`y` is not used). With `estimate`, the rows "
                "are scored from\nthe stored estimation state and nothing is stored.")
        .method(Signature("compute_sensitivities")
                    .arg("self")
                    .arg("X")
                    .arg("y", py::none())
                    .arg("w", py::none())
                    .arg("estimate", py::bool_(false), "bool"),
                [](const Args& a) -> py::object {
                    return a["self"].attr("_compute_sensitivities")(a["X"], a["y"], a["w"],
                                                                    "estimate"_a = a["estimate"]);
                },
                "Compute (or with `estimate`, estimate) and keep the sensitivities of `X`; "
                "return the coreset.")
        .method(Signature("union").arg("self").arg("coresets", "List['CoresetKMeans']"),
                [](const Args&) -> py::object {
                    PyErr_SetNone(PyExc_NotImplementedError);
                    throw py::error_already_set();
                },
                "K-means coresets cannot be united: always raises NotImplementedError.")
        .method(Signature("sample")
                    .arg("self")
                    .kwonly("coreset_size", py::none(), "Optional[Union[int, Tuple[int, int]]]")
                    .kwonly("deterministic_size", py::none(),
                            "Optional[Union[float, Dict[Any, float]]]")
                    .kwonly("keep_duplicates", py::bool_(false), "bool")
                    .kwonly("sum_to_previous", py::bool_(false), "bool")
                    .kwonly("order", py::str("sort"), "Optional[str]")
                    .kwonly("det_weights_behaviour", py::str("keep"), "str")
                    .varkw("kwargs")
                    .returns("Tuple[np.ndarray, np.ndarray]"),
                [d, cls](const Args& a) { return sample(*d, cls, a); },
                "Draw (row indices, weights). For \"practical\" and \"offline\", `coreset_size` "
                "counts the\ncentres: the rest is drawn, then every cluster's uncovered weight "
                "goes to its centre.\nFurther keywords are accepted and not used.")
        .method(Signature("to_dict")
                    .arg("self")
                    .arg("with_important", py::bool_(true), "bool")
                    .arg("to_list", py::bool_(true), "bool")
                    .arg("sensi_only", py::bool_(false), "bool")
                    .arg("use_keep_selected_only", py::bool_(true), "bool"),
                [cls](const Args& a) { return to_dict(cls, a); },
                "The coreset's state, with its centres, cluster weights and row clusters.")
        .method(Signature("set_state").arg("self").arg("state_dict"),
                [d, cls](const Args& a) { return set_state(*d, cls, a); },
                "Restore a state from `to_dict`; absent centre entries become empty arrays.");
    b.build();
}

}  // namespace nimbrel::cluster_coreset
