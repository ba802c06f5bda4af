// Rules that several service modules share: the single-coreset services of
// `algs` and the tree services of `nimbrel.services.coreset_tree` train k-means
// and decision-tree models the same way, and the tree services share their
// constructor's parameters and the estimation rules.  This code is compiled
// once, into a static library that each of those modules links (modules never
// link against each other); the service base takes the calls and the training
// hook's signature too.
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
// "fit_thread_limits", "encode_labels")
// ---------------------------------------------------------------------------

// The k-means training hook over the bound arguments `self, X, y, weights,
// model, n_clusters, model_fit_params, **model_params`: centres seeded by
// weighted k-means++ on the coreset rows, then `model` (or a new
// `self.model_cls` with `n_clusters` and one initialisation) fitted from them
// with the weights, under the thread rule of every fit (`fit_thread_limits`).
// Without `n_clusters`, the given model's or the model class's default count
// is seeded.  Returns the model.
py::object fit_kmeans(const Imports& d, const Args& a);

// The classification services' `_fit_internal`, `_fit_after` and `_predict`
// (and, with `scores_models`, `_score`: the tree services pick the best of
// several models by their scores), added to the class `b` builds (`cls`): the
// training hook is the next class's, with the labels turned into codes 0..k-1
// for a model that takes only those (XGBoost's); the labels the codes stand
// for are kept by each model trained, and those of the committed model in the
// service's `service_params`, which a save writes, so that predictions come
// back as the data's labels.  A model trained on codes is scored on the codes
// of the labels.  The training hook's signature is the service base's
// (fit_internal_signature).
ClassBuilder& add_label_code_hooks(ClassBuilder& b, const ImportsPtr& d, const ClassRef& cls,
                                   bool scores_models);

// ---------------------------------------------------------------------------
// Tree service constructors
// ---------------------------------------------------------------------------

// What sets one tree service's constructor apart from the others.  The
// defaults are the tree service base's own parameters; a service sets by name
// what differs, e.g. `TreeInit spec; spec.n_classes = true;`.
struct TreeInit {
    const char* data_tuning_annotation = "Union[DataTuningParams, dict]";
    bool n_classes = false;                // takes `n_classes` (after `max_memory_gb`)
    bool optimized_for_required = true;    // else defaults to TreeOptimizedFor.training
    const char* chunk_size_annotation = "Union[dict, int]";  // or "int"
    bool k = false;                        // takes `k: int = 8` (after `chunk_by`)
    const char* coreset_params_annotation = "Union[CoresetParams, dict]";
    bool build_w_estimation = false;       // takes `build_w_estimation: bool = False` (last)
};

// The keyword-only `__init__(self, *, ...)` of a tree service, its parameters
// in declaration order with their annotation texts.  `training` is the
// member `TreeOptimizedFor.training`, the default of `optimized_for` where it
// has one.
Signature tree_init_signature(const TreeInit& spec, py::handle training);

// `import os`, `from typing import Any, Callable, Tuple, Union`, `import
// numpy as np`, `from nimbrel.services.coreset_tree._base import
// CoresetTreeService, DataManagerT`, `from nimbrel.data import DataParams`,
// `from nimbrel.utils import telemetry`: the base class, the decorator of the
// constructor and the names its annotation texts refer to, which each tree
// service with a constructor of its own imports before its own names.
ModuleStart& import_tree_init_names(ModuleStart& start);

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

// The constructor of a tree service that can estimate sensitivities, after
// its own first steps: keeps `build_w_estimation` on the instance, checks the
// estimation set-up (check_estimation_setup), calls the base constructor with
// `kw` (its keywords in the service's order), whose `data_params` are forced
// to one-hot encoding when `coreset_params` asks for estimation, and then,
// with `build_w_estimation`, switches estimation on for the training
// coresets.  `a` is bound by a signature of tree_init_signature with
// `build_w_estimation`.  The set-up is checked before the base runs, so no
// cache directory or data manager is made for a service that cannot work
// (ValueError).  A one-hot encoding is made on a copy: the caller's
// `data_params` dict or record keeps the method it was given (and may serve
// another service unchanged); None becomes a new dict.  Naming another method
// gives a user warning, as one-hot encoding is the only one the estimators
// take.
void init_with_estimation(const Imports& d, const ClassRef& cls, const Args& a, py::dict kw);

// The estimator kinds such a service saves and loads: "unified",
// "lightweight", "lightweight_per_feature" (a new list per call: a class
// attribute of its own for each service).
py::list estimator_types();

// ---------------------------------------------------------------------------
// Tree service classes
// ---------------------------------------------------------------------------

// The documentation text of a tree service: `intro` (what the service is
// for, its own advice), then one entry per constructor parameter of `spec`;
// `model_default` names the model class trained when none is given.
// `n_classes_unused`: the service takes `n_classes` from the base (SVD) and
// has no use for it.
std::string tree_doc(const std::string& intro, const TreeInit& spec,
                     const std::string& model_default, bool n_classes_unused = false);

// The documentation text of a tree service's constructor of `spec`: its
// parameters by name, which the class documentation describes.
std::string tree_init_doc(const TreeInit& spec);

// A tree service that only binds its algorithm (linear regression, PCA, SVD):
// the class attributes in order, and, with `init`, a keyword-only constructor
// (wrapped by `telemetry`) that hands every argument to the base unchanged;
// without, the base's constructor serves.  Returns the class.
py::object build_tree_binding(py::module_& m, const char* name, py::tuple bases,
                              const std::string& doc,
                              const std::vector<std::pair<const char*, py::object>>& attrs,
                              const TreeInit* init, py::handle telemetry);

}  // namespace nimbrel::service_common
