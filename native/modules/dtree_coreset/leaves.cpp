// Rows grouped by the leaf a fitted tree model puts them in.  Only each row's
// leaf is asked of the model (never a decision path); boosted ensembles are
// grouped by their last tree.
#include "tree_partition.hpp"

namespace nimbrel::dtree_coreset {

// Unity builds put every source of the module in one unit: private helpers
// keep a namespace of their own.
namespace leaf_grouping {
namespace {

// The last column of a rows-by-trees leaf table; a 1-D result as it is.
py::object last_tree(py::object leaves) {
    if (py::len(leaves.attr("shape")) == 2) {
        return leaves[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                     py::int_(-1))];
    }
    return leaves;
}

}  // namespace
}  // namespace leaf_grouping

py::object leaf_indices(const Imports& d, py::handle tree_model, py::handle X) {
    py::object helpers = d["helpers"];
    const std::string cls = str(py::type::handle_of(tree_model).attr("__name__"));
    py::object leaves = py::none();
    // XGBoost and LightGBM are optional: their models are recognised by class
    // name, so neither library is imported unless the model may be one of its.
    if (truthy(helpers.attr("is_xgb_installed")()) && cls == "XGBRegressor") {
        leaves = leaf_grouping::last_tree(tree_model.attr("apply")(X));
    }
    if (truthy(helpers.attr("is_lgb_installed")())) {
        const py::object& booster = d["lightgbm_Booster"];
        const bool regressor = cls == "LGBMRegressor";
        if (regressor || py::isinstance(tree_model, booster)) {
            py::object num_trees = regressor ? tree_model.attr("n_estimators_")
                                             : tree_model.attr("num_trees")();
            // LightGBM reports a rows-by-trees table even for one tree.
            leaves = leaf_grouping::last_tree(tree_model.attr("predict")(
                X, "start_iteration"_a = num_trees - py::int_(1), "num_iteration"_a = 1,
                "pred_leaf"_a = true));
        }
    }
    if (py::isinstance(tree_model, d["BaseDecisionTree"])) leaves = tree_model.attr("apply")(X);
    if (leaves.is_none()) {
        raise(PyExc_ValueError,
              "Model type not supported. Found " + str(py::type::handle_of(tree_model)));
    }
    return leaves;
}

void def_leaf_grouping(ModuleStart& start) {
    start.from("sklearn.tree", {"BaseDecisionTree"});
    // The probes are called through the module object, so a replaced probe counts.
    start.import("nimbrel.services.helpers", "helpers")
        .keep("list", import_attr("builtins", "list"))
        .on_use("lightgbm_Booster", "lightgbm", "Booster");
    const ImportsPtr d = start.imports();
    def(start.module(),
        Signature("dt_sample_idxs_by_leaves").arg("tree_model", "BaseEstimator").arg("X"),
        [d](const Args& a) -> py::object {
            py::object leaves = leaf_indices(*d, a["tree_model"], a["X"]);
            py::object positions =
                (*d)["pd"].attr("Series")((*d)["np"].attr("arange")(py::len(leaves)));
            return positions.attr("groupby")(leaves, "sort"_a = true)
                .attr("apply")((*d)["list"])
                .attr("tolist")();
        },
        "The rows of `X` grouped by their leaf in the fitted `tree_model`: one list of\n"
        "row positions (ascending) per leaf, leaves in ascending order of the model's\n"
        "leaf numbers.\n\n"
        "`tree_model` is a scikit-learn decision tree, an XGBRegressor or a LightGBM\n"
        "LGBMRegressor or Booster (grouped by their last tree); any other model raises\n"
        "ValueError.");
}

}  // namespace nimbrel::dtree_coreset
