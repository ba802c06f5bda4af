// CoresetLGBinary: the coreset class for two-class data.  Labels become -1 and
// +1, optional class weights are folded into the sample weights, and the rows
// are scored by a sensitivity written for a signed target: the regression
// sensitivities ("svd", "dm") or the sketch-based logit one ("logit").
#include "logit_coreset.hpp"

namespace nimbrel::logit_coreset {

namespace {

const char* const kSvd = "svd";
const char* const kDm = "dm";
const char* const kLogit = "logit";

py::object init_binary(const ClassRef& cls, const Args& a) {
    py::object self = a["self"];
    super(cls, self).attr("__init__")("random_state"_a = a["random_state"]);
    self.attr("is_classification") = py::bool_(true);
    py::object algorithm = a["algorithm"];
    py::object possible = self.attr("_possible_sensitivities");
    if (!possible.contains(algorithm)) refuse_sensitivity(possible);
    self.attr("_algorithm") = algorithm;
    self.attr("sensitivity_kwargs") = a["sensitivity_kwargs"];
    return py::none();
}

py::object sensitivity_binary(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object np = d["np"];
    py::object algorithm = self.attr("algorithm");
    const std::string name = py::isinstance<py::str>(algorithm) ? str(algorithm) : std::string();
    const char* function = nullptr;
    if (name == kSvd) {
        function = "sensitivity_lrsvd";
    } else if (name == kDm) {
        function = "sensitivity_dm";
    } else if (name == kLogit) {
        function = "sensitivity_logit";
    } else {
        refuse_algorithm(self);
    }
    py::object X = a["X"];
    py::object y = a["y"];
    py::object w = a["w"];
    // The class weights stay with the coreset, so every build weighs the
    // classes alike; the functions themselves never see them.
    py::dict kwargs = self.attr("sensitivity_kwargs").attr("copy")();
    const bool weighted_classes = kwargs.contains("class_weight");
    py::object class_weight = weighted_classes ? py::object(kwargs.attr("pop")("class_weight"))
                                               : py::object(py::none());
    if (weighted_classes || !w.is_none()) w = check_sample_weight(w, X, py::kwargs());
    if (weighted_classes && PyDict_Check(class_weight.ptr())) {
        // Looked up with the labels as given, once per distinct label.
        py::tuple found = np.attr("unique")(y, "return_inverse"_a = true);
        py::list factors;
        for (py::handle label : found[0]) factors.append(class_weight.attr("get")(label, 1.0));
        py::object per_row = np.attr("asarray")(factors, "dtype"_a = np.attr("float64"))
                                 [np.attr("ravel")(found[1])];
        w = w * per_row;
    }
    // The sketch draws from the coreset's own generator, so a seeded coreset
    // scores the same way on every build.
    if (name == kLogit && !kwargs.contains("random_state")) {
        kwargs["random_state"] = self.attr("random_state");
    }
    py::object binarizer = d["LabelBinarizer"]("neg_label"_a = -1, "pos_label"_a = 1);
    py::object signs = binarizer.attr("fit_transform")(y).attr("ravel")();
    return d["module"].attr(function)(X, signs, w, **kwargs);
}

}  // namespace

void build_coreset_lg_binary(py::module_& m, const ImportsPtr& d) {
    ClassBuilder b(m, "CoresetLGBinary", py::make_tuple(m.attr("CoresetBase")));
    const ClassRef cls = b.ref();
    b.doc("Coreset for two-class data.\n\n"
          "algorithm: \"svd\" (default) or \"dm\" (the regression sensitivities, with the "
          "labels as\n-1 and +1) or \"logit\" (the sketch-based logit sensitivity). A "
          "``class_weight`` dict among the\nfurther keywords multiplies the weights of the "
          "rows of each label; the other keywords go\nto the sensitivity function.")
        .attr("_coreset_type", py::str("classification"))
        .attr("_possible_sensitivities", names({kSvd, kDm, kLogit}))
        .method(Signature("__init__")
                    .arg("self")
                    .arg("algorithm", py::str(kSvd), "str")
                    .arg("random_state", py::none(), "Union[int, Generator]")
                    .varkw("sensitivity_kwargs"),
                [cls](const Args& a) { return init_binary(cls, a); })
        .method(sensitivity_signature(),
                [d](const Args& a) { return sensitivity_binary(*d, a); },
                "One sensitivity per row of `X` with two-valued labels `y` and weights `w`.");
    b.build();
}

}  // namespace nimbrel::logit_coreset
