// The decision-tree regression coreset's partition side: leaf grouping of
// fitted tree models, the partition-tree sensitivity, and the CoresetDTR
// class.  Each registration imports what its bodies need through `start`
// (the names are bound in the module as its own imports would be).
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::dtree_coreset {

// The leaf of every row of X in a fitted tree model (the last tree of an
// XGBoost or LightGBM ensemble), one per row: what the model reports, as a
// 1-D array.  Raises "Model type not supported" for any other model.
py::object leaf_indices(const Imports& d, py::handle tree_model, py::handle X);

// Registration, in the module's definition order.
void build_coreset_dtr(ModuleStart& start);
void def_partition(ModuleStart& start);
void def_leaf_grouping(ModuleStart& start);

}  // namespace nimbrel::dtree_coreset
