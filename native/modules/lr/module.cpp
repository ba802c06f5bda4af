// nimbrel.services.coreset_tree.lr: the linear-regression tree service.  It
// binds the regression coreset, its parameter record and scikit-learn's
// LinearRegression to the supervised tree service.
#include "nimbrel/shared/services.hpp"

namespace nimbrel::tree_lr {
namespace {

// Builds the module's one service class, CoresetTreeServiceLR, from the names imported here and
// the shared tree-service helpers.
void start(py::module_& m) {
    ModuleStart start(m);
    // The bases and class attributes below are read back from the module by name, so these imports
    // run before build_tree_binding.
    service_common::import_tree_init_names(start)
        .from("sklearn.linear_model", {"LinearRegression"})
        .from("nimbrel.services.coreset_tree._mixin", {"CoresetTreeServiceSupervisedMixin"})
        .from("nimbrel.services.common", {"CoresetParamsLR", "DataTuningParams"})
        .from("nimbrel.core.coreset", {"CoresetReg"});
    service_common::TreeInit init;
    // The annotation given for coreset_params: the parameter record or a plain dict.
    init.coreset_params_annotation = "Union[CoresetParamsLR, dict]";
    // The mixin comes before CoresetTreeService, so in Python's method order its methods win where
    // both define one; the dict sets the coreset, parameter, model and tuning classes.
    service_common::build_tree_binding(
        m, "CoresetTreeServiceLR",
        py::make_tuple(m.attr("CoresetTreeServiceSupervisedMixin"), m.attr("CoresetTreeService")),
        service_common::tree_doc("Subclass of CoresetTreeService for Linear Regression.\n"
                                 "Creates a coreset tree and works with it: optimized_for is "
                                 "required.\n\n"
                                 "The targets are numbers; fit trains on the coreset rows with "
                                 "their weights\n"
                                 "as sample_weight.",
                                 init, "LinearRegression"),
        {{"_coreset_cls", m.attr("CoresetReg")},
         {"_coreset_params_cls", m.attr("CoresetParamsLR")},
         {"model_cls", m.attr("LinearRegression")},
         {"_data_tuning_params_cls", m.attr("DataTuningParams")}},
        &init, m.attr("telemetry"));
    start.done();
}

}  // namespace
}  // namespace nimbrel::tree_lr

// Runs on import of lr; all setup happens in start.
PYBIND11_MODULE(lr, m) { nimbrel::tree_lr::start(m); }
