// CoresetKMeans: the coreset class for k-means.  The lightweight algorithms
// score rows around the weighted mean and can keep an estimation state; the
// practical and offline ones seed centres, and their samples carry every
// centre with the weight of its cluster that the drawn rows leave uncovered.
#include "cluster_coreset.hpp"

#include <algorithm>
#include <numeric>

namespace nimbrel::cluster_coreset {

namespace {

// Registers CoresetKMeans, a subclass of the module's CoresetBase. `__init__` checks the algorithm
// and keeps the sensitivity keywords. `sensitivity` looks up the matching scoring function on the
// module at call time. The lightweight pair may leave an estimation state in `estimation_params_`.
// The practical and offline pair leave three arrays: `center_idxs_`, `cluster_sizes_` and
// `pred_idxs_`. `sample` needs those three arrays for the seeding algorithms, so `sensitivity` (or
// `set_state`) must run first; it keeps room for the centres, then pours each cluster's uncovered
// weight onto them. `to_dict` and `set_state` carry the same three arrays, and `set_state` checks
// them before the base restores anything.
const char* const kLightweight = "lightweight";
const char* const kPerFeature = "lightweight_per_feature";
const char* const kPractical = "practical";
const char* const kOffline = "offline";

// True for both lightweight variants, which share one scoring function and are the only ones
// listed as estimators.
bool is_lightweight(const std::string& algorithm) {
    return algorithm == kLightweight || algorithm == kPerFeature;
}

// The base's `__init__` runs first with the random_state, so `self.random_state` is in place for
// the seeding that `sensitivity` does later.
py::object init(const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    super(cls, self).attr("__init__")("random_state"_a = a["random_state"]);
    self.attr("enable_estimation") = a["enable_estimation"];
    self.attr("pred_idxs_") = py::none();
    self.attr("cluster_sizes_") = py::none();
    self.attr("center_idxs_") = py::none();
    // Off by default; when set, `sensitivity` caps the seeded `k` at the number of rows of X.
    self.attr("safe_mode") = py::bool_(false);
    py::object algorithm = a["algorithm"];
    py::object possible = self.attr("_possible_sensitivities");
    // The allowed names come from the class attribute `_possible_sensitivities`, so any name
    // outside the four registered in build_coreset_kmeans is refused here, before anything else
    // about the algorithm is stored.
    if (!possible.contains(algorithm)) {
        raise(PyExc_ValueError, one_of_message("`Algorithm`", possible, algorithm, true));
    }
    check_estimation_algorithm(self, a.truthy("enable_estimation"), algorithm);
    self.attr("_algorithm") = algorithm;
    py::dict kwargs = a["sensitivity_kwargs"];
    self.attr("sensitivity_kwargs") = kwargs;
    // A `k` meant for the centre-seeding algorithms means nothing to the
    // lightweight ones, whose function would refuse it.
    if (is_lightweight(str(algorithm)) && kwargs.contains("k")) kwargs.attr("pop")("k");
    self.attr("estimation_params_") = py::none();
    return py::none();
}

// Dispatches on `self.algorithm`, which is read at call time; a value that is not a str gives an
// empty name, matches no branch and ends in the ValueError listing the possible algorithms.
py::object sensitivity(const Imports& d, const Args& a) {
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
        raise(PyExc_ValueError, one_of_message("`self.algorithm`",
                                               self.attr("_possible_sensitivities"), algorithm, true));
    }
    // Looked up on the module object at each call, so a function replaced on the module takes
    // effect; it is also stored as `sensitivity_f`, even on the estimate path, which does not call
    // it.
    py::object f = d["module"].attr(function);
    self.attr("sensitivity_f") = f;
    py::dict kwargs = self.attr("sensitivity_kwargs");
    // Only the two lightweight names are estimators; `return_info` follows `enable_estimation` and
    // is written into the stored keyword dict itself, so later calls see it too.
    if (self.attr("_possible_estimators").contains(algorithm)) {
        kwargs["return_info"] = self.attr("enable_estimation");
    }
    py::object X = a["X"];
    py::object w = a["w"];
    // The estimate path scores new rows from the stored mean, weight sum and distance sum, and
    // stores nothing; `_check_estimation_requirements` is expected to raise when no state has been
    // kept.
    if (a.truthy("estimate")) {
        self.attr("_check_estimation_requirements")();
        py::object params = self.attr("estimation_params_");
        return d["module"].attr("estimate_lightweight")(
            "X"_a = X, "w"_a = w, "mu"_a = params["mu"], "w_sum"_a = params["w_sum"],
            "di_sum"_a = params["di_sum"], "per_feature"_a = py::bool_(name == kPerFeature));
    }
    if (is_lightweight(name)) {
        // The per-feature variant is the plain lightweight function with `per_feature=True`, set
        // in the stored keywords.
        if (name == kPerFeature) kwargs["per_feature"] = py::bool_(true);
        py::object result = f(X, w, **kwargs);
        // With estimation the function returns (sensitivities, state); the state and the algorithm
        // that produced it are kept for later estimate calls.
        if (!truthy(self.attr("enable_estimation"))) return result;
        py::tuple pair = result;
        self.attr("estimation_params_") = pair[1];
        self.attr("_estimation_algorithm_used") = algorithm;
        return pair[0];
    }
    if (truthy(self.attr("safe_mode"))) {
        // Never seed more centres than there are rows.
        py::object rows = X.attr("shape")[py::int_(0)];
        // Example: X with 5 rows and no `k` keyword: the default 8 exceeds 5, so `k` becomes 5 and
        // the seeding gets no k larger than the row count.
        py::object k = kwargs.contains("k") ? py::object(kwargs["k"]) : py::object(py::int_(8));
        if (compare(rows, k, Py_LT)) kwargs["k"] = rows;
    }
    // The seeding draws from the coreset's own generator (numpy's global one
    // only without a random_state), so a seeded coreset reproduces; a copy:
    // the stored keywords stay as the caller gave them.
    py::dict seeded_kwargs = kwargs.attr("copy")();
    if (!seeded_kwargs.contains("random_state")) {
        seeded_kwargs["random_state"] = self.attr("random_state");
    }
    // The seeding functions return (sensitivities, centre row indices, cluster weights, nearest
    // centre of every row); only the first goes back, the other three are kept for `sample`.
    py::tuple result = f(X, w, **seeded_kwargs);
    self.attr("center_idxs_") = result[1];
    self.attr("cluster_sizes_") = result[2];
    self.attr("pred_idxs_") = result[3];
    return result[0];
}

// Rows and weights in ascending row order, pairs kept (a stable sort, so
// repeated rows keep their draw order).
py::tuple sorted_pairs(const Vector<std::int64_t>& idx, const Vector<double>& weights) {
    // Positions are sorted by their row number, so weights travel with their rows. Example: idx
    // [4, 1, 4] with weights [a, b, c] gives order [1, 0, 2], so idx [1, 4, 4] and weights [b, a,
    // c].
    const py::ssize_t n = idx.size();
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
// cluster then carries at least its total weight: exactly that where its drawn
// rows fell short of it, their own (larger) weight where they did not, which
// stays as drawn.
py::tuple add_centres(const Vector<std::int64_t>& idx, const Vector<double>& weights,
                      const Vector<std::int64_t>& pred, const Vector<std::int64_t>& centres,
                      const Vector<double>& sizes) {
    const py::ssize_t s = idx.size();
    const py::ssize_t m = centres.size();
    const py::ssize_t n = pred.size();
    const std::int64_t* ip = idx.data();
    const std::int64_t* pp = pred.data();
    const std::int64_t* cp = centres.data();
    // `drawn` sums the sampled weight per cluster; `centre_at` keeps the first sample position
    // holding the centre's own row, or -1 when the centre was not drawn.
    std::vector<double> drawn(static_cast<std::size_t>(m), 0.0);
    std::vector<py::ssize_t> centre_at(static_cast<std::size_t>(m), -1);
    for (py::ssize_t j = 0; j < s; ++j) {
        // Every drawn row must index `pred`, the nearest-centre array of the rows the clusters
        // came from; any other row is refused before anything is returned.
        if (ip[j] < 0 || ip[j] >= n) {
            raise(PyExc_ValueError, format("row {} lies outside the {} rows the clusters were "
                                           "computed on", ip[j], n));
        }
        const std::int64_t c = pp[ip[j]];
        // A row whose cluster number lies outside the centre list adds no weight to any cluster.
        if (c < 0 || c >= m) continue;
        drawn[c] += weights.data()[j];
        if (ip[j] == cp[c] && centre_at[c] < 0) centre_at[c] = j;
    }
    std::vector<std::int64_t> out_idx(ip, ip + s);
    std::vector<double> out_w(weights.data(), weights.data() + s);
    for (py::ssize_t c = 0; c < m; ++c) {
        // Example: a cluster of weight 10 whose drawn rows weigh 3 and 4 misses 3. If its centre
        // was drawn, that entry grows by 3; otherwise the centre row is appended with weight 3.
        // Drawn rows weighing 12 leave -2, and nothing changes.
        const double missing = sizes.data()[c] - drawn[c];
        // Written as a negated test so that a NaN difference is skipped as well as zero or
        // negative ones.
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

py::object sample(const Imports& d, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    py::object size = a["coreset_size"];
    // Only None or a positive int passes; a tuple size is refused here although the signature's
    // annotation allows one.
    if (!size.is_none() &&
        !truthy(d["module"].attr("is_int")(size, "positive"_a = true))) {
        raise(PyExc_TypeError, "`coreset_size` must be None or a positive int, found " +
                                   str(py::type::of(size)) +
                                   " (resampling is not yet supported for k-Means)");
    }
    if (size.is_none()) {
        // With no size given, the size stored in `sample_kwargs` is used, and it must not be None.
        size = self.attr("sample_kwargs").attr("get")("coreset_size");
        check_assert(!size.is_none(), "sample_kwargs should contain `coreset_size` different than None");
    }
    py::object base = super(cls, self);
    py::object base_sample = base.attr("sample");
    py::object order = a["order"];
    // Further keywords the base's sampling understands (random_state above
    // all: a seeded call must reproduce) go on to it; the rest are accepted
    // and not used.
    py::dict passed;
    // The parameters of the bound base `sample` decide which extra keywords pass on; any other
    // extra keyword is dropped without an error.
    py::object known = d["signature"](base_sample).attr("parameters");
    for (auto item : py::dict(a["kwargs"])) {
        if (known.contains(item.first)) passed[item.first] = item.second;
    }
    // Draws `n_draws` rows through the base; the method's own keywords are written after the
    // passed-on ones and so override any of the same name.
    auto draw = [&](py::object n_draws) -> py::object {
        py::dict kw = passed;
        kw["coreset_size"] = n_draws;
        kw["deterministic_size"] = a["deterministic_size"];
        kw["keep_duplicates"] = a["keep_duplicates"];
        kw["sum_to_previous"] = a["sum_to_previous"];
        kw["det_weights_behaviour"] = a["det_weights_behaviour"];
        kw["order"] = order;
        return base_sample(**kw);
    };
    const std::string name = str(self.attr("algorithm"));
    // The lightweight algorithms have no centres: the base's draw of the full size is the sample.
    if (is_lightweight(name)) return py::tuple(draw(size));

    py::object centres_obj = self.attr("center_idxs_");
    py::object sizes_obj = self.attr("cluster_sizes_");
    py::object pred_obj = self.attr("pred_idxs_");
    // The seeding algorithms need all three arrays, which only `sensitivity` or `set_state`
    // provide; without them there is nothing to give the uncovered weight to.
    if (centres_obj.is_none() || sizes_obj.is_none() || pred_obj.is_none()) {
        raise(PyExc_ValueError, "The coreset holds no cluster centres: compute its sensitivities "
                                "(or restore a state) before sampling");
    }
    const Vector<std::int64_t> centres = vector_arg<std::int64_t>(centres_obj, "center_idxs_");
    const Vector<double> sizes = vector_arg<double>(sizes_obj, "cluster_sizes_");
    if (centres.size() != sizes.size()) {
        raise(PyExc_ValueError, format("the coreset holds {} centres but {} cluster weights",
                                       centres.size(), sizes.size()));
    }
    const auto m = py::int_(centres.size());
    py::object n = self.attr("n_samples");
    // Only the string "sort" (the default) sorts the result; any other order keeps the base's draw
    // order, with appended centres last.
    const bool sort = !order.is_none() && str(order) == "sort";
    // When the centres alone fill the sample (m at least n_samples or at least the size), no rows
    // are drawn. Example: size 5 with 8 centres returns the 8 centres, each weighted with its
    // whole cluster, and `sample_info_` records only the size.
    if ((!n.is_none() && compare(m, n, Py_GE)) || compare(m, size, Py_GE)) {
        // No room for drawn rows: the centres alone, each with its whole
        // cluster.  Copies: the coreset's own arrays stay untouched.
        py::dict info;
        info["size"] = size;
        self.attr("sample_info_") = info;
        if (sort) return sorted_pairs(centres, sizes);
        return py::make_tuple(centres_obj.attr("copy")(), sizes_obj.attr("copy")());
    }
    // Example: size 100 with 8 centres draws 92 rows; the 8 places left are for centres that
    // `add_centres` appends when they were not drawn.
    py::tuple drawn = draw(size - m);
    py::tuple result = add_centres(vector_arg<std::int64_t>(drawn[0], "indices"),
                                   vector_arg<double>(drawn[1], "weights"),
                                   vector_arg<std::int64_t>(pred_obj, "pred_idxs_"), centres, sizes);
    if (sort) {
        return sorted_pairs(vector_arg<std::int64_t>(result[0], "indices"),
                            vector_arg<double>(result[1], "weights"));
    }
    return result;
}

// The base state plus the three centre arrays; with `to_list` they become plain lists so the state
// can be written as JSON, while None stays None.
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

// Restored centres must describe the restored rows: centre and cluster numbers
// index arrays when sampling, so a state that does not fit is refused before
// anything is changed.
void check_centre_state(const Imports& d, py::handle self, py::handle state, py::handle centres,
                        py::handle sizes, py::handle pred) {
    py::object np = d["np"];
    // Each index array must be one-dimensional and of a signed or unsigned integer kind; an empty
    // array of any kind passes.
    auto integral = [&](py::handle v, const char* name) {
        const py::array arr = py::reinterpret_borrow<py::array>(v);
        const char kind = arr.dtype().kind();
        if (arr.ndim() != 1 || (arr.size() > 0 && kind != 'i' && kind != 'u')) {
            raise(PyExc_ValueError, format("{} must be a list of row numbers, found {!r}", name, v));
        }
    };
    integral(centres, "center_idxs_");
    integral(pred, "pred_idxs_");
    const py::array sizes_arr = py::reinterpret_borrow<py::array>(sizes);
    // Cluster weights must line up one-to-one with the centres, and must be finite and not
    // negative.
    if (sizes_arr.ndim() != 1 || py::len(sizes) != py::len(centres)) {
        raise(PyExc_ValueError, format("the state holds {} centres but {} cluster weights",
                                       py::len(centres), sizes_arr.size()));
    }
    if (py::len(sizes) > 0) {
        py::object as_float = np.attr("asarray")(sizes, "dtype"_a = np.attr("float64"));
        if (!truthy(np.attr("all")(np.attr("isfinite")(as_float))) ||
            truthy(np.attr("any")(as_float.attr("__lt__")(0)))) {
            raise(PyExc_ValueError, "cluster_sizes_ must be finite and not negative");
        }
    }
    // The number of rows the state describes.
    py::object n = py::reinterpret_borrow<py::dict>(state).contains("n_samples") ? py::object(state["n_samples"])
                                                         : py::object(self.attr("n_samples"));
    // When neither the state nor the coreset gives a row count, the length of `pred_idxs_` is
    // taken as it; otherwise the two must agree.
    if (n.is_none() && py::len(pred) > 0) n = py::int_(py::len(pred));
    if (!n.is_none() && py::len(pred) > 0 && !compare(py::int_(py::len(pred)), n, Py_EQ)) {
        raise(PyExc_ValueError, format("pred_idxs_ holds {} rows, the coreset {}", py::len(pred), n));
    }
    // Nonempty indices must lie in [0, limit); a None limit refuses them, so centres without any
    // known row count are refused. Example: with 3 centres every `pred_idxs_` value must be 0, 1
    // or 2.
    auto in_range = [&](py::handle v, py::handle limit, const char* name, const char* what) {
        if (py::len(v) == 0) return;
        if (limit.is_none() || truthy(np.attr("any")(py::reinterpret_borrow<py::object>(v).attr("__lt__")(0))) ||
            !compare(np.attr("max")(v), limit, Py_LT)) {
            raise(PyExc_ValueError, format("{} must lie in [0, {}) ({}), found {!r}", name, limit,
                                           what, v));
        }
    };
    in_range(centres, n, "center_idxs_", "the rows of the coreset");
    in_range(pred, py::int_(py::len(centres)), "pred_idxs_", "the centres");
}

py::object set_state(const Imports& d, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    py::object state = a["state_dict"];
    // The base refuses what is not a dictionary, before anything changes.
    if (!PyDict_Check(state.ptr())) return super(cls, self).attr("set_state")(state);
    py::object restored[3];
    const char* names[] = {"center_idxs_", "cluster_sizes_", "pred_idxs_"};
    // The types the centre seeding gives these arrays: an absent or empty entry
    // (None, or [] from a JSON round trip) is an empty array of that type, which
    // sampling takes, not numpy's float64 default for an empty list.
    const char* dtypes[] = {"int64", "float64", "int64"};
    for (int i = 0; i < 3; ++i) {
        py::object value = state.attr("get")(names[i]);
        // An absent or None entry becomes an empty list, then an empty array of the seeding's
        // dtype, so `sample` later finds typed arrays rather than float64 ones.
        if (value.is_none()) value = py::list();
        restored[i] = d["np"].attr("array")(value);
        const py::array loaded = py::reinterpret_borrow<py::array>(restored[i]);
        if (loaded.ndim() == 1 && loaded.size() == 0) {
            restored[i] = d["np"].attr("empty")(0, "dtype"_a = d["np"].attr(dtypes[i]));
        }
    }
    // The checks run before the base restores anything, so a state whose centres do not fit its
    // rows leaves the coreset unchanged.
    check_centre_state(d, self, state, restored[0], restored[1], restored[2]);
    super(cls, self).attr("set_state")(state);
    // The arrays are set only after both the checks and the base's restore have succeeded.
    for (int i = 0; i < 3; ++i) self.attr(names[i]) = restored[i];
    return py::none();
}

}  // namespace

void build_coreset_kmeans(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetKMeans", py::make_tuple(m.attr("CoresetBase")));
    const ClassRef cls = b.ref();
    py::list possible;
    for (const char* name : {kLightweight, kPerFeature, kPractical, kOffline}) possible.append(name);
    // Only the lightweight pair keep an estimation state; `sensitivity` sets `return_info` for
    // these alone.
    py::list estimators;
    for (const char* name : {kLightweight, kPerFeature}) estimators.append(name);
    b.doc("Coreset for k-means clustering.\n\n"
          "algorithm: \"lightweight\" (default) and \"lightweight_per_feature\" score rows around "
          "the\nweighted mean and, with ``enable_estimation``, keep a state from which new rows "
          "are scored;\n\"practical\" and \"offline\" seed ``k`` centres (a further keyword, 8 by "
          "default, drawn from\nthe coreset's ``random_state``) and their samples carry every "
          "centre with the weight of its\ncluster that the drawn rows leave uncovered.\n"
          "Further keywords are passed to the sensitivity "
          "function.")
        .attr("_coreset_type", py::str("unsupervised"))
        .attr("_possible_sensitivities", possible)
        .attr("_possible_estimators", estimators)
        // The lightweight scores refuse NaN and infinite rows in their own
        // pass (the weighted mean's); the seeding algorithms leave that to
        // the base's check.
        .attr("_scores_refuse_infinite", py::make_tuple(kLightweight, kPerFeature))
        .method(Signature("__init__")
                    .arg("self")
                    .kwonly("algorithm", py::str(kLightweight), "str")
                    .kwonly("enable_estimation", py::bool_(false), "bool")
                    .kwonly("random_state", py::none(), "Union[int, Generator]")
                    .varkw("sensitivity_kwargs"),
                [cls](const Args& a) { return init(cls, a); })
        .method(sensitivity_signature(SensitivityOptions().with_estimate()),
                [d](const Args& a) { return sensitivity(*d, a); },
                "One sensitivity per row of `X` (`y` is not used). With `estimate`, the rows "
                "are scored from\nthe stored estimation state and nothing is stored.");
    estimating_compute_sensitivities(b);
    // Always raises NotImplementedError, whatever coresets are passed.
    b.method(Signature("union").arg("self").arg("coresets", "List['CoresetKMeans']"),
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
        .method(to_dict_signature(),
                [cls](const Args& a) { return to_dict(cls, a); },
                "The coreset's state, with its centres, cluster weights and row clusters.")
        .method(Signature("set_state").arg("self").arg("state_dict"),
                [d, cls](const Args& a) { return set_state(*d, cls, a); },
                "Restore a state from `to_dict`; absent centre entries become empty arrays.");
    b.build();
}

}  // namespace nimbrel::cluster_coreset
