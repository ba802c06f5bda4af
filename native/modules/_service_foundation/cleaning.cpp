// Cleaning-sample arguments: `size` and `class_size` checked against each other
// and against the kind of service, the keys of `class_size` brought to the
// target's type, and `class_size` split into plain counts, a class filter
// ("any") and the classes returned in full ("all").
#include "service_foundation.hpp"

namespace nimbrel::service_foundation {

namespace {

bool has_value(py::handle mapping, const char* value) {
    const py::str wanted(value);
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
        if (compare(item.second, wanted, Py_EQ)) return true;
    }
    return false;
}

// The entries of `mapping` whose value is not `value`, in order.
py::dict without_value(py::handle mapping, const char* value) {
    const py::str unwanted(value);
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
        if (!compare(item.second, unwanted, Py_EQ)) out[item.first] = item.second;
    }
    return out;
}

// `class_size` with its keys of the target's type.  Labels read from a file or
// typed by hand often arrive as text for a numeric target; a target of mixed
// types keeps the keys as given, since no one type fits them all.
py::object convert_keys(const Imports& d, py::handle self, py::object class_size) {
    py::object manager = self.attr("data_manager");
    py::object target = manager.attr("data_params").attr("target");
    if (!truthy(target)) return class_size;
    py::object dtype = target.attr("dtype");
    py::object keys = d["np"].attr("array")(py::list(class_size.attr("keys")()));
    if (dtype.is_none()) return class_size;
    if (compare(dtype.attr("kind"), keys.attr("dtype").attr("kind"), Py_EQ)) return class_size;
    if (truthy(manager.attr("data_params_internal").attr("y_mixed_types"))) return class_size;
    try {
        py::list converted(keys.attr("astype")(dtype));
        py::list values(class_size.attr("values")());
        py::dict out;
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(converted.size()); ++i) {
            out[converted[i]] = values[i];
        }
        return std::move(out);
    } catch (py::error_already_set& e) {
        raise_in_except(e, PyExc_ValueError,
                        "Cannot convert `class_size` keys. Expected " + str(dtype.attr("name")) +
                            " got " + str(keys.attr("dtype").attr("name")) + " instead.");
    }
}

// A per-class count is a non-negative whole number (numpy integers included);
// a negative one, a fraction, None or a misspelt "all"/"any" would otherwise be
// taken by slicing and return far more or fewer rows than asked for.
void check_counts(py::handle class_size) {
    for (auto item : py::reinterpret_borrow<py::dict>(class_size)) {
        PyObject* v = item.second.ptr();
        bool ok = !PyBool_Check(v) && PyIndex_Check(v);
        if (ok) {
            py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(v));
            if (!n) throw py::error_already_set();
            ok = compare(n, py::int_(0), Py_GE);
        }
        if (!ok) {
            raise(PyExc_ValueError,
                  format("`class_size` of class {!r} must be a non-negative integer, \"all\" or "
                         "\"any\", got {!r}",
                         item.first, item.second));
        }
    }
}

py::object validate(const Imports& d, const Args& a) {
    py::object size = a["size"];
    py::object class_size = a["class_size"];
    const bool is_classification = a.truthy("is_classification");
    if (!size.is_none() && !compare(size, py::int_(0), Py_GT)) {
        raise(PyExc_ValueError, "`size` needs to be greater than 0");
    }
    if (size.is_none()) {
        if (!is_classification) raise(PyExc_ValueError, "`size` must be provided.");
        if (!truthy(class_size)) {
            raise(PyExc_ValueError, "Either `class_size` or `size` must be provided.");
        }
    }
    if (truthy(class_size)) class_size = convert_keys(d, a["self"], class_size);

    py::object classes = py::none();
    if (truthy(class_size) && has_value(class_size, "any")) {
        classes = py::list(class_size.attr("keys")());
        class_size = without_value(class_size, "any");
    }
    py::object sample_all = py::none();
    if (truthy(class_size) && has_value(class_size, "all")) {
        py::list all;
        for (auto item : py::reinterpret_borrow<py::dict>(class_size)) {
            if (compare(item.second, py::str("all"), Py_EQ)) all.append(item.first);
        }
        sample_all = std::move(all);
        class_size = without_value(class_size, "all");
    }
    // Only whole classes asked for: they are also the classes to choose from.
    if (!truthy(size) && !truthy(class_size) && truthy(sample_all)) classes = sample_all;
    if ((truthy(class_size) || truthy(sample_all) || truthy(classes)) && !is_classification) {
        raise(PyExc_ValueError,
              "`class_size and sample_all can only be used in classification tasks");
    }
    if (truthy(class_size)) check_counts(class_size);
    return py::make_tuple(size, class_size, classes, sample_all);
}

}  // namespace

void add_cleaning(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    b.method(Signature("validate_cleaning_samples_arguments")
                 .arg("self")
                 .arg("is_classification", "bool")
                 .arg("size", py::none(), "int")
                 .arg("class_size", py::none(), "Dict[Any, Union[int, str]]")
                 .returns("Tuple[Optional[int], Optional[dict], Optional[list], Optional[list]]"),
             [d](const Args& a) { return validate(*d, a); },
             "Check the cleaning-sample arguments `size` and `class_size`; `is_classification`\n"
             "says whether the service classifies: only then may `class_size` be given\n"
             "(and `size` left out).\n\n"
             "Returns (size, class_size, classes, sample_all): `class_size` holds the per-class\n"
             "counts (keys of the target's type), `classes` the classes the selection is\n"
             "limited to, `sample_all` the classes whose every sample is returned.");
}

}  // namespace nimbrel::service_foundation
