// Rules that several service modules share: the single-coreset services of
// `algs` and the tree services of `nimbrel.services.coreset_tree` train k-means
// and decision-tree models the same way, and the tree services share their
// constructor's parameters and the estimation rules.  This code is compiled
// into each of those modules (modules never link against each other).
#pragma once

#include "nimbrel/toolkit.hpp"

#include <string>
#include <vector>

namespace nimbrel::service_common {

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

// `callee(*args, **kwargs)`.
py::object call(py::handle callee, py::tuple args, py::dict kwargs);

// `_fit_internal(self, X, y, weights, model=None, params=None,
// preprocessing_info: dict = None, sparse_threshold: float = None[,
// n_clusters=None], model_fit_params[: dict] = None, **model_params)`: the
// service base's training hook, with the k-means hook's `n_clusters` (whose
// `model_fit_params` is not type-checked).
Signature fit_internal_signature(bool with_n_clusters);

// ---------------------------------------------------------------------------
// Training hooks (Imports keys: "np", "inspect", "kmeans_plusplus_w",
// "encode_labels")
// ---------------------------------------------------------------------------

// The k-means training hook over the bound arguments `self, X, y, weights,
// model, n_clusters, model_fit_params, **model_params`: centres seeded by
// weighted k-means++ on the coreset rows, then `model` (or a new
// `self.model_cls` with `n_clusters` and one initialisation) fitted from them
// with the weights.  Without `n_clusters`, the given model's or the model
// class's default count is seeded.  Returns the model.
py::object fit_kmeans(const Imports& d, const Args& a);

// The decision-tree classification services' training hook: the next class's,
// with the labels turned into codes 0..k-1 for a model that takes only those
// (XGBoost's); the labels the codes stand for are kept in the service's
// `service_params`, which a save writes, so that predictions come back as the
// data's labels (`predict_labels`).  Arguments as the service base's hook.
py::object fit_with_label_codes(const Imports& d, const ClassRef& cls, const Args& a);
// `_predict(self, X)`: the next class's predictions, as the data's labels.
py::object predict_labels(const Imports& d, const ClassRef& cls, const Args& a);

// ---------------------------------------------------------------------------
// Tree service constructors
// ---------------------------------------------------------------------------

// What sets one tree service's constructor apart from the others.
struct TreeInit {
    const char* data_tuning_annotation;  // "Union[DataTuningParams..., dict]"
    bool n_classes;                      // takes `n_classes` (after `max_memory_gb`)
    bool optimized_for_required;         // else defaults to TreeOptimizedFor.training
    const char* chunk_size_annotation;   // "Union[dict, int]" or "int"
    bool k;                              // takes `k: int = 8` (after `chunk_by`)
    const char* coreset_params_annotation;
    bool build_w_estimation;             // takes `build_w_estimation: bool = False` (last)
};

// The keyword-only `__init__(self, *, ...)` of a tree service, its parameters
// in declaration order with their annotation texts.  `training` is the
// member `TreeOptimizedFor.training`, the default of `optimized_for` where it
// has one.
Signature tree_init_signature(const TreeInit& spec, py::handle training);

// The keywords the tree service base receives: each name of `order` with the
// bound value of the parameter of that name, in that order.
py::dict base_keywords(const Args& a, const std::vector<const char*>& order);

// The base keyword order of the linear-regression, PCA and k-means services;
// the logistic-regression and decision-tree services insert `n_classes` (and
// the latter moves `chunk_by`) as their own lists say.
extern const std::vector<const char*> kBaseOrder;

// ---------------------------------------------------------------------------
// Estimation (logistic-regression and decision-tree tree services; Imports
// keys: "CoresetParams", "CategoricalEncoding", "user_warning", "copy",
// "inspect")
// ---------------------------------------------------------------------------

// Whether `coreset_params` asks for sensitivity estimation: a dict (or
// subclass) whose "enable_estimation" is truthy, or a `CoresetParams` record
// whose `enable_estimation` is.
bool estimation_requested(const Imports& d, py::handle coreset_params);

// The `data_params` the base receives when estimation is asked for: one-hot
// encoding is the only encoding the estimators take, so the method is forced
// to it (with a user warning when another was named).  The caller's object is
// never changed: a given dict or record is copied first; None becomes a new
// dict.
py::object one_hot_data_params(const Imports& d, py::handle data_params);

// Before the base constructor runs (so no cache directory or data manager is
// made for a service that cannot work): a service with `build_w_estimation`
// needs a training tree whose coreset algorithm can unite the nodes'
// estimation states, and a training tree that keeps estimation state needs an
// algorithm that can carry one.  Raises ValueError.
void check_estimation_setup(const Imports& d, py::handle self, py::handle optimized_for,
                            py::handle coreset_params, bool build_w_estimation);

// ---------------------------------------------------------------------------
// Tree service classes
// ---------------------------------------------------------------------------

// The documentation text of a tree service: `intro` (what the service is
// for, its own advice), then one entry per constructor parameter of `spec`;
// `model_default` names the model class trained when none is given.
std::string tree_doc(const std::string& intro, const TreeInit& spec,
                     const std::string& model_default);

// A tree service that only binds its algorithm (linear regression, PCA, SVD):
// the class attributes in order, and, with `init`, a keyword-only constructor
// (wrapped by `telemetry`) that hands every argument to the base unchanged;
// without, the base's constructor serves.  Returns the class.
py::object build_tree_binding(py::module_& m, const char* name, py::tuple bases,
                              const std::string& doc,
                              const std::vector<std::pair<const char*, py::object>>& attrs,
                              const TreeInit* init, py::handle telemetry);

}  // namespace nimbrel::service_common
