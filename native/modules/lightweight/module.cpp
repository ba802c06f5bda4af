// nimbrel.core.estimator.lightweight: the sensitivity estimator of the
// lightweight k-means sensitivities.  It keeps the coreset's estimation state
// (the weighted mean `mu`, the total weight `w_sum` and the total weighted
// squared distance `di_sum`, one per feature in the per-feature variant) and
// scores new rows from it alone.
#include "nimbrel/toolkit.hpp"

namespace nimbrel::lightweight {

namespace {

// Warning text that `from_coreset` raises when a `y` is given; that `y` is still handed on to
// `_check_before_tables` and `from_sensitivities`.
const char* const kIgnoredY =
    "y will be ignored in lightweight estimator. Provide it as class 0 in other functions";

// The settings every construction path hands on, with their declared types.
Signature& settings(Signature& sig) {
    // Each call returns the same `Signature`, so callers can keep chaining. These defaults match
    // the ones written out again in `init_sig`, so a change to one set has to be made in the
    // other.
    return sig.arg("sliding_window_size", py::none(), "Optional[int]")
        .arg("adjust_threshold", py::int_(1000000), "int")
        .arg("auto_adjust", py::bool_(true), "bool")
        .arg("adjustment_strength", py::float_(0.1), "float")
        .arg("random_state", py::none(), "Optional[Union[int, Generator]]");
}

// Both factory classmethods take this block: `y` and the three percent settings, then the common
// settings. The signature is returned so that `.returns(...)` can follow.
Signature& table_settings(Signature& sig) {
    sig.arg("y", py::none(), "Optional[np.ndarray]")
        .arg("percent", py::int_(1), "Union[float, dict]")
        .arg("percent_step", py::float_(0.1), "float")
        .arg("percent_n_steps", py::int_(5), "int");
    return settings(sig);
}

// The three state fields are stored before the base constructor runs, so they already exist while
// it runs. Every other argument goes on to the base.
py::object init(const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    self.attr("mu") = a["mu"];
    self.attr("di_sum") = a["di_sum"];
    self.attr("w_sum") = a["w_sum"];
    // `cls` is the class built in `start`, so `super` resolves to `SensitivityEstimatorBase` even
    // when `self` belongs to a subclass.
    super(cls, self)
        .attr("__init__")("sampling_ratios"_a = a["sampling_ratios"], "history"_a = a["history"],
                          "sliding_window_size"_a = a["sliding_window_size"],
                          "adjust_threshold"_a = a["adjust_threshold"],
                          "auto_adjust"_a = a["auto_adjust"],
                          "adjustment_strength"_a = a["adjustment_strength"],
                          "adjust_history"_a = a["adjust_history"],
                          "random_state"_a = a["random_state"]);
    // The caller's table, whatever the base kept under that name.
    self.attr("sampling_ratios") = a["sampling_ratios"];
    return py::none();
}

// The variant is worked out from the type of `di_sum` on every call, not stored. An ndarray or
// list means one value per feature; a scalar such as a float means the single-total variant.
// Replacing `di_sum` therefore switches the variant.
bool per_feature(const Imports& d, py::handle self) {
    py::object di_sum = self.attr("di_sum");
    return py::isinstance(di_sum, d["np"].attr("ndarray")) || py::isinstance<py::list>(di_sum);
}

// The estimator has no classes, so the one sensitivity array is keyed under the class's
// `_DEFAULT_CLASS`. `requires_classes` comes from the class attribute, which is False here. The
// resulting tables become `sampling_ratios` of the new instance.
py::object from_sensitivities(const Args& a) {
    py::object cls = a["cls"];
    py::dict sensitivities;
    sensitivities[cls.attr("_DEFAULT_CLASS")] = a["sensitivities"];
    py::object ratios = cls.attr("_tables_from_sensitivities")(
        "sensitivities_dict"_a = sensitivities, "percent"_a = a["percent"],
        "percent_step"_a = a["percent_step"], "percent_n_steps"_a = a["percent_n_steps"],
        "random_state"_a = a["random_state"], "requires_classes"_a = cls.attr("_requires_classes"));
    return cls("mu"_a = a["mu"], "di_sum"_a = a["di_sum"], "w_sum"_a = a["w_sum"],
               "sampling_ratios"_a = ratios, "auto_adjust"_a = a["auto_adjust"],
               "adjust_threshold"_a = a["adjust_threshold"],
               "adjustment_strength"_a = a["adjustment_strength"],
               "sliding_window_size"_a = a["sliding_window_size"],
               "random_state"_a = a["random_state"]);
}

// `_check_before_tables` must yield exactly three values, read as the coreset, the sensitivities
// and `y`. The state is then taken from the coreset's `estimation_params_` under the keys `mu`,
// `di_sum` and `w_sum`.
py::object from_coreset(const Imports& d, const Args& a) {
    py::object cls = a["cls"];
    if (!a.is_none("y")) warn(kIgnoredY);
    py::object checked = cls.attr("_check_before_tables")(
        "coreset"_a = a["coreset"], "sensitivities"_a = a["sensitivities"], "y"_a = a["y"]);
    // `py::tuple` accepts any iterable. The size check comes before `parts[0..2]` is indexed, so a
    // wrong count gives a ValueError rather than an index error.
    const py::tuple parts = py::tuple(checked);
    if (parts.size() != 3) {
        raise(PyExc_ValueError, format("expected 3 values to unpack, got {}", parts.size()));
    }
    // The estimator shares no array with the coreset it came from.
    py::object state = d["deepcopy"](parts[0].attr("estimation_params_"));
    return cls.attr("from_sensitivities")(
        "mu"_a = state["mu"], "di_sum"_a = state["di_sum"], "w_sum"_a = state["w_sum"],
        "sensitivities"_a = parts[1], "y"_a = parts[2], "percent"_a = a["percent"],
        "percent_step"_a = a["percent_step"], "percent_n_steps"_a = a["percent_n_steps"],
        "sliding_window_size"_a = a["sliding_window_size"],
        "adjust_threshold"_a = a["adjust_threshold"], "auto_adjust"_a = a["auto_adjust"],
        "adjustment_strength"_a = a["adjustment_strength"], "random_state"_a = a["random_state"]);
}

// Scoring uses only the stored state and the rows given. The variant flag is passed explicitly, so
// the scoring function never has to infer it.
py::object estimate(const Imports& d, py::handle self, py::handle X, py::handle w) {
    return d["estimate_lightweight"](X, "w"_a = w, "mu"_a = self.attr("mu"),
                                     "w_sum"_a = self.attr("w_sum"),
                                     "di_sum"_a = self.attr("di_sum"),
                                     "per_feature"_a = py::bool_(per_feature(d, self)));
}

// The state travels as a plain dict: anything else is refused by its type.
void expect_dict(py::handle data) {
    // `PyDict_CheckExact` also refuses dict subclasses, not only other types.
    if (!PyDict_CheckExact(data.ptr())) {
        raise(PyExc_TypeError, format("Expected {}, got {}", "dict", type_name(data)));
    }
}

// The base serialises the shared fields. When `as_lists` is true, the three state fields are
// overwritten with the Python-object form of the current attributes.
py::object to_dict(const Imports& d, const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    py::object data = super(cls, self).attr("to_dict")(
        "as_lists"_a = a["as_lists"], "include_adjust_history"_a = a["include_adjust_history"]);
    expect_dict(data);
    if (a.truthy("as_lists")) {
        for (const char* name : {"mu", "di_sum", "w_sum"}) {
            data[name] = d["_to_python_obj"](self.attr(name));
        }
    }
    return data;
}

// The dict is unpacked straight into the constructor, so its keys must be the parameter names of
// `__init__`.
py::object from_dict(const Imports& d, const Args& a) {
    py::object cls = a["cls"];
    py::object data = a["data"];
    if (a.truthy("as_arrays")) {
        data = cls.attr("_to_arrays_dict")("data"_a = data);
        // A None from `_to_arrays_dict` skips the dict type check.
        if (!data.is_none()) expect_dict(data);
        // The state as a build writes it, or a ValueError naming the field
        // (a file's load names the file too): a total of 0 or NaN, a mean of
        // another width or distances below 0 would score silently wrong.
        data = d["check_mean_state"](data);
    }
    return cls(**py::reinterpret_borrow<py::dict>(data));
}

void start(py::module_& m) {
    ModuleStart start(m);
    start.from("copy", {"deepcopy"})
        .import("numpy", "np")
        .from("typing", {"Dict", "List", "Optional", "Union"})
        .from("nimbrel.core.coreset.cluster_coreset", {"estimate_lightweight"})
        .from("nimbrel.core.estimator._base", {"SensitivityEstimatorBase"})
        .from("numpy.random", {"Generator"})
        .from("nimbrel.core.array_ops", {"_to_python_obj"})
        .from("nimbrel.core.coreset._base", {"CoresetBase"})
        .from("nimbrel.core.coreset._state_checks", {"check_mean_state"})
        .import("warnings");
    const ImportsPtr d = start.imports();

    // The class, its base and the attributes below are all set on the builder before `build()`
    // creates the Python type.
    ClassBuilder b(m, "SensitivityEstimatorLightweight",
                   py::make_tuple(m.attr("SensitivityEstimatorBase")));
    const ClassRef cls = b.ref();
    // The sensitivity method names this estimator accepts: the plain and the per-feature variant.
    py::list expected;
    expected.append("lightweight");
    expected.append("lightweight_per_feature");

    // Only `mu`, `di_sum`, `w_sum` and `sampling_ratios` are required; they match the state read
    // in `from_coreset` and written by `to_dict`.
    Signature init_sig("__init__");
    init_sig.arg("self")
        .arg("mu", "np.ndarray")
        .arg("di_sum", "Union[np.ndarray, float]")
        .arg("w_sum", "Union[np.ndarray, float]")
        .arg("sampling_ratios", "dict")
        .arg("history", py::none(), "Optional[dict]")
        .arg("sliding_window_size", py::none(), "Optional[int]")
        .arg("adjust_threshold", py::int_(1000000), "int")
        .arg("auto_adjust", py::bool_(true), "bool")
        .arg("adjustment_strength", py::float_(0.1), "float")
        .arg("adjust_history", py::none(), "Optional[dict]")
        .arg("random_state", py::none(), "Optional[Union[int, Generator]]");

    Signature from_sens("from_sensitivities");
    from_sens.arg("cls").arg("mu").arg("di_sum").arg("w_sum").arg("sensitivities", "np.ndarray");
    table_settings(from_sens).returns("'SensitivityEstimatorLightweight'");

    Signature from_cs("from_coreset");
    from_cs.arg("cls").arg("coreset", "CoresetBase").arg("sensitivities", py::none(),
                                                          "Optional[np.ndarray]");
    table_settings(from_cs).returns("'SensitivityEstimatorLightweight'");

    b.attr("_expected_sensitivities", expected)
        .annotation("_expected_sensitivities", "List[str]")
        .attr("_requires_classes", py::bool_(false))
        .annotation("_requires_classes", "bool")
        .method(init_sig, [cls](const Args& a) { return init(cls, a); })
        .property("per_feature",
                  [d](const Args& a) -> py::object { return py::bool_(per_feature(*d, a["self"])); })
        .classmethod(from_sens, [](const Args& a) { return from_sensitivities(a); })
        .classmethod(from_cs, [d](const Args& a) { return from_coreset(*d, a); })
        .method(Signature("estimate")
                    .arg("self")
                    .arg("X", "np.ndarray")
                    .arg("y", py::none(), "Optional[np.ndarray]")
                    .arg("w", py::none(), "Optional[np.ndarray]")
                    .returns("np.ndarray"),
                [d](const Args& a) {
                    // In batches of rows by the memory the service may use,
                    // as its predict takes them (`_in_batches`).
                    py::object self = a["self"];
                    // The closure keeps `self`, so each batch that `_in_batches` hands over is
                    // scored against the same state. `w` arrives as the slice for that batch.
                    py::cpp_function score([d, self](py::object X, py::object w) {
                        return estimate(*d, self, X, w);
                    });
                    return self.attr("_in_batches")(score, a["X"], a["w"]);
                })
        .method(Signature("_estimation_states").arg("self").returns("list"),
                [](const Args& a) -> py::object {
                    // The one state, whose mean is as wide as the encoded rows.
                    py::dict state;
                    // The state holds only `mu`, under an empty-string name, because there is a
                    // single state and no classes.
                    state["mu"] = a["self"].attr("mu");
                    py::list states;
                    states.append(py::make_tuple(py::str(""), state));
                    return std::move(states);
                })
        .method(Signature("estimate_one")
                    .arg("self")
                    .arg("X", "np.ndarray")
                    .arg("y", py::none(), "Optional[np.ndarray]")
                    .arg("w", py::none())
                    .returns("float"),
                [d](const Args& a) -> py::object {
                    // A missing weight counts as weight 1.0. The rows go through `_numeric_rows`
                    // before scoring, and the first score is returned, so a single row gives its
                    // own score.
                    py::object w = a.is_none("w") ? py::float_(1.0) : a["w"];
                    py::object X = a["self"].attr("_numeric_rows")(a["X"]);
                    return estimate(*d, a["self"], X, w)[py::int_(0)];
                })
        .method(Signature("to_dict")
                    .arg("self")
                    .arg("as_lists", py::bool_(true), "bool")
                    .arg("include_adjust_history", py::bool_(false), "bool")
                    .returns("Dict"),
                [d, cls](const Args& a) { return to_dict(*d, cls, a); })
        .classmethod(Signature("from_dict")
                         .arg("cls")
                         .arg("data", "Dict")
                         .arg("as_arrays", py::bool_(true), "bool")
                         .returns("'SensitivityEstimatorLightweight'"),
                     [d](const Args& a) { return from_dict(*d, a); })
        .classmethod(Signature("_key_to_class").arg("cls").arg("data", "dict").returns("dict"),
                     [cls](const Args& a) -> py::object {
                         // The base converts the keys in place; its result is not needed.
                         py::object base = super(cls, a["cls"]);
                         // The base rewrites the keys of `data` in place, so the same object is
                         // returned.
                         base.attr("_key_to_class")("data"_a = a["data"]);
                         return a["data"];
                     });
    b.build();
    start.done();
}

}  // namespace

}  // namespace nimbrel::lightweight

// Importing the module runs `start`, which defines the class on it.
PYBIND11_MODULE(lightweight, m) { nimbrel::lightweight::start(m); }
