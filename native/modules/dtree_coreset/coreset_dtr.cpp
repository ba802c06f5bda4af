// CoresetDTR: the coreset class for regression data meant to train decision
// trees.  Its labelled flavours turn the target into classes and score the
// rows as a classification-tree coreset would, so it then samples per class
// of those labels; the partition flavour scores the target itself and
// samples as for regression.
#include "tree_partition.hpp"

#include "nimbrel/coreset.hpp"

namespace nimbrel::dtree_coreset {

// Unity builds put every source of the module in one unit: private helpers
// keep a namespace of their own.
namespace dtr_class {
namespace {

const char* const kPartition = "dtr_method_3";

bool is_partition(py::handle self) {
    return compare(self.attr("algorithm"), py::str(kPartition), Py_EQ);
}

// The flavour function of an algorithm name, compared in this order.
const char* flavour_of(py::handle algorithm) {
    for (const auto& [name, function] :
         {std::pair{kPartition, "sensitivity_partition"},
          std::pair{"dtr_method_4", "sensitivity_dtc_y_clust_d_b"},
          std::pair{"dtr_method_2", "sensitivity_dtc_y_clust_kde_silverman"},
          std::pair{"dtr_method_1", "sensitivity_dtc_y_clust_kde_isj"}}) {
        if (compare(algorithm, py::str(name), Py_EQ)) return function;
    }
    return nullptr;
}

// `first, second = value` with the interpreter's texts for a value of
// another length or one that cannot be iterated.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    if (!py::hasattr(value, "__iter__") && !py::hasattr(value, "__getitem__")) {
        raise(PyExc_TypeError,
              "cannot unpack non-iterable " + type_name(value) + " object");
    }
    py::list items;
    for (py::handle item : value) {
        items.append(item);
        if (items.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (items.size() < 2) {
        raise(PyExc_ValueError, format("not enough values to unpack (expected 2, got {})",
                                       items.size()));
    }
    return {items[0], items[1]};
}

py::object sensitivity(const Imports& d, const Args& a) {
    py::object self = a["self"];
    const char* function = flavour_of(self.attr("algorithm"));
    if (function == nullptr) refuse_algorithm(self);
    // Looked up at call time: the flavours live in this module, and a replaced
    // one takes effect.
    py::object flavour = d["module"].attr(function);
    py::dict kwargs = py::dict(self.attr("sensitivity_kwargs"));
    py::object result = flavour(a["X"], a["y"], a["w"], self.attr("random_state"), **kwargs);
    auto [sensitivities, labels] = unpack_pair(result);
    self.attr("y_encoded") = labels;
    return sensitivities;
}

py::object sample(const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    const bool partition = is_partition(self);
    py::dict kw;
    kw["coreset_size"] = a["coreset_size"];
    kw["deterministic_size"] = a["deterministic_size"];
    // The per-class options go on to the base, which samples per class of the
    // derived labels and refuses them without labels (partition flavour), so
    // none is ever dropped unseen.
    kw["sample_all"] = a["sample_all"];
    kw["class_size"] = a["class_size"];
    kw["minimum_size"] = a["minimum_size"];
    if (!partition) kw["fair"] = a["fair"];
    kw["order"] = a["order"];
    kw["keep_duplicates"] = a["keep_duplicates"];
    kw["sum_to_previous"] = a["sum_to_previous"];
    // Sampling must match what scored the rows: classes of the derived labels
    // after a labelled flavour, the plain target after the partition one.
    kw["as_classification"] = py::bool_(!partition);
    kw["det_weights_behaviour"] = a["det_weights_behaviour"];
    kw["random_state"] = a["random_state"];
    return super(cls, self).attr("sample")(**kw);
}

}  // namespace
}  // namespace dtr_class

void build_coreset_dtr(ModuleStart& start) {
    start.from("nimbrel.core.coreset._base", {"CoresetBase"});
    start.keep("module", start.module());
    const ImportsPtr d = start.imports();
    py::module_& m = start.module();

    ClassBuilder b(m, "CoresetDTR", py::make_tuple(m.attr("CoresetBase")));
    const ClassRef cls = b.ref();
    b.doc("Coreset for regression data meant to train decision trees.\n\n"
          "algorithm : \"dtr_method_1\" (default: target classes cut at the minima of its\n"
          "    density, ISJ bandwidth), \"dtr_method_2\" (the same, silverman bandwidth) or\n"
          "    \"dtr_method_4\" (target classes by clustering its values). These score the\n"
          "    rows as a classification-tree coreset of those classes and sample per class;\n"
          "    the labels are kept in `y_encoded` (property `y`).\n"
          "random_state : seed, numpy Generator or None.\n"
          "Further keywords go to the flavour's function at every `sensitivity` call.");
    b.attr("_coreset_type", py::str("regression"));
    b.attr("_possible_sensitivities",
           py::list(py::make_tuple("dtr_method_1", "dtr_method_2", "dtr_method_4")));
    b.method(Signature("__init__")
                 .arg("self")
                 .kwonly("algorithm", py::str("dtr_method_1"), "str")
                 .kwonly("random_state", py::none(), "Union[int, Generator]")
                 .varkw("sensitivity_kwargs"),
             [cls](const Args& a) -> py::object {
                 py::object self = a["self"];
                 init_with_algorithm(cls, self, a["random_state"], a["algorithm"],
                                     a["sensitivity_kwargs"]);
                 self.attr("is_classification") = py::bool_(false);
                 self.attr("y_encoded") = py::none();
                 return py::none();
             });
    b.property(
        "y",
        [](const Args& a) -> py::object {
            py::object self = a["self"];
            if (dtr_class::is_partition(self)) {
                raise(PyExc_ValueError, "y labels are not used with this sensitivity");
            }
            py::object labels = self.attr("y_encoded");
            if (labels.is_none()) raise(PyExc_ValueError, "Call `.build()` or `.sensitivity()` before");
            return labels;
        },
        {}, "The class labels the last `sensitivity` derived from the target, one per row.");
    b.method(sensitivity_signature(), [d](const Args& a) { return dtr_class::sensitivity(*d, a); },
             "Sensitivities of the rows of `X` for target `y` and weights `w`, from the\n"
             "algorithm's flavour; its labels (None for the partition flavour) are kept in\n"
             "`y_encoded`.");
    b.method(Signature("sample")
                 .arg("self")
                 .kwonly("coreset_size", py::none(), "Optional[Union[int, Tuple[int, int]]]")
                 .kwonly("deterministic_size", py::none(), "Optional[float]")
                 .kwonly("sample_all", py::none(), "Optional[Iterable[Any]]")
                 .kwonly("class_size", py::none(), "Optional[Dict[Any, int]]")
                 .kwonly("minimum_size", py::none(), "Optional[Union[int, str, Dict[Any, int]]]")
                 .kwonly("fair", py::str("training"), "Union[str, bool]")
                 .kwonly("order", py::str("sort"), "str")
                 .kwonly("keep_duplicates", py::bool_(false), "bool")
                 .kwonly("sum_to_previous", py::bool_(false), "bool")
                 .kwonly("as_classification", py::bool_(false), "bool")
                 .kwonly("det_weights_behaviour", py::str("keep"), "str")
                 .kwonly("random_state", py::none(), "Union[int, Generator]")
                 .returns("Tuple[np.ndarray, np.ndarray]"),
             [cls](const Args& a) { return dtr_class::sample(cls, a); },
             "The base's sample, drawn per class of the derived labels after a labelled\n"
             "flavour and as for regression after the partition flavour (the caller's\n"
             "`as_classification` is not used). The per-class options `sample_all`,\n"
             "`class_size` and `minimum_size` refer to the derived labels.");
    b.build();
}

}  // namespace nimbrel::dtree_coreset
