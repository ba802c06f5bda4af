// Parameter declarations and the argument binder.
//
// Binding follows the interpreter's rules and reports faults with the texts
// users already know, in this order: too many positional arguments, a missing
// required positional argument, a keyword given twice or unknown, a missing
// keyword-only argument; then exact-type checks in parameter order.
#include "nimbrel/toolkit.hpp"

#include <algorithm>

namespace nimbrel {

namespace {

// Trims spaces only, not tabs or newlines; an empty or all-space string gives "".
std::string strip(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    const auto e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// An rfind anchored at position 0 can only match there, so this is a prefix test.
bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

const char* check_type_name(Check c) {
    switch (c) {
        case Check::Int: return "int";
        case Check::BoolOrInt: return "bool or int";
        case Check::Str: return "str";
        case Check::Dict: return "dict";
        case Check::List: return "list";
        case Check::Bytes: return "bytes";
        case Check::Float: return "float";
        case Check::None: break;
    }
    return "";
}

// The tests are exact, so subclasses fail, except that BoolOrInt also takes bool; Float and None
// pass anything here because floats are handled by their own passes in Args.
bool exact_type(PyObject* v, Check c) {
    switch (c) {
        case Check::Int: return PyLong_CheckExact(v);
        case Check::BoolOrInt: return PyLong_CheckExact(v) || PyBool_Check(v);
        case Check::Str: return PyUnicode_CheckExact(v);
        case Check::Dict: return PyDict_CheckExact(v);
        case Check::List: return PyList_CheckExact(v);
        case Check::Bytes: return PyBytes_CheckExact(v);
        default: return true;
    }
}

// Reports the bound that the count broke: a count below num_min gives "at least num_min",
// otherwise "at most num_max", and exact replaces either with "exactly". For example, min 1, max 3
// and 4 found gives "f() takes at most 3 positional arguments (4 given)". A non-empty note is
// appended after ". ".
[[noreturn]] void raise_argtuple_invalid(const std::string& func, bool exact, std::size_t num_min,
                                         std::size_t num_max, std::size_t num_found,
                                         const std::string& note = {}) {
    std::size_t expected;
    const char* more_or_less;
    if (num_found < num_min) {
        expected = num_min;
        more_or_less = "at least";
    } else {
        expected = num_max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
        "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func.c_str(), more_or_less,
        static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s",
        static_cast<Py_ssize_t>(num_found)));
    // PyUnicode_FromFormat returns null with an error set when formatting fails, and that error is
    // raised instead.
    if (!text) throw py::error_already_set();
    if (!note.empty()) text = text + py::str(". " + note);
    PyErr_SetObject(PyExc_TypeError, text.ptr());
    throw py::error_already_set();
}

// "<qualname>() got an unexpected keyword argument '<key>'", with the closest
// name the function takes by keyword when one is close enough ("... Did you
// mean 'chunk_size'?"), as newer interpreters word it.  The text is composed
// by the frame's shared checks, which Python records use too.
[[noreturn]] void raise_unexpected_keyword(const Signature& sig, PyObject* key) {
    // Only parameters that a keyword can bind (positional-or-keyword and keyword-only) are offered
    // as suggestions.
    py::list names;
    for (const auto& p : sig.params()) {
        if (p.kind == Kind::Positional || p.kind == Kind::KeywordOnly) names.append(py::str(p.name));
    }
    py::object message;
    try {
        message = import_attr("nimbrel._checks", "unexpected_keyword_message")(
            sig.qualname(), py::handle(key), names);
    } catch (py::error_already_set&) {
        // The caller's mistake is what matters: without the frame (an
        // interpreter shutting down) it is reported without a suggestion.
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     sig.qualname().c_str(), key);
        throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw py::error_already_set();
}

}  // namespace

// Maps an annotation's text to a check, and an Optional[...] wrapper sets *optional and is peeled
// off first. So "Optional[int]" gives Int with optional true, while any text not listed gives
// None, meaning no type test.
Check check_from_annotation(const std::string& text, bool* optional) {
    std::string t = strip(text);
    *optional = false;
    if (starts_with(t, "Optional[") && t.back() == ']') {
        *optional = true;
        // 9 is the length of "Optional[" and 10 also counts the closing bracket, so
        // "Optional[int]" (13 characters) becomes substr(9, 3), which is "int".
        t = strip(t.substr(9, t.size() - 10));
    }
    if (t == "int") return Check::Int;
    if (t == "Union[bool, int]") return Check::BoolOrInt;
    if (t == "str") return Check::Str;
    if (t == "dict" || t == "Dict" || starts_with(t, "Dict[")) return Check::Dict;
    if (t == "list" || starts_with(t, "List[")) return Check::List;
    if (t == "bytes") return Check::Bytes;
    if (t == "float") return Check::Float;
    return Check::None;
}

Signature::Signature(std::string name) : name_(std::move(name)) {}

// The parameter must already be declared, otherwise a RuntimeError is raised; the note is added to
// the too-few-positional message when this parameter is the first one missing.
Signature& Signature::when_missing(const std::string& name, std::string note) {
    for (auto& p : params_) {
        if (p.name == name) {
            p.missing_note = std::move(note);
            return *this;
        }
    }
    raise(PyExc_RuntimeError, "no parameter " + name);
}

// Each name may appear only once. The check and allow_none are worked out once here: None is
// accepted when the annotation is Optional or the default is itself None.
void Signature::add(Param p) {
    for (const auto& q : params_) {
        if (q.name == p.name) raise(PyExc_RuntimeError, "duplicate parameter " + p.name);
    }
    bool optional = false;
    p.check = check_from_annotation(p.annotation, &optional);
    p.allow_none = optional || (p.default_value && p.default_value.is_none());
    params_.push_back(std::move(p));
}

Signature& Signature::arg(std::string name, std::string annotation) {
    // The counters differ once a defaulted positional has been added, so a required positional
    // after a defaulted one or after *args is refused, as in Python.
    if (has_varargs_ || n_required_positional_ != n_positional_) {
        raise(PyExc_RuntimeError, "required parameter after optional: " + name);
    }
    Param p;
    p.name = std::move(name);
    p.annotation = std::move(annotation);
    add(std::move(p));
    ++n_positional_;
    ++n_required_positional_;
    return *this;
}

// Only n_positional_ grows here, which is what makes later required positionals fail the test in
// the other overload.
Signature& Signature::arg(std::string name, py::object default_value, std::string annotation) {
    if (has_varargs_) raise(PyExc_RuntimeError, "positional parameter after *args: " + name);
    Param p;
    p.name = std::move(name);
    p.default_value = std::move(default_value);
    p.annotation = std::move(annotation);
    add(std::move(p));
    ++n_positional_;
    return *this;
}

// After *args, further positional parameters are refused, and Args puts the surplus positional
// arguments into this slot as a tuple.
Signature& Signature::varargs(std::string name) {
    Param p;
    p.name = std::move(name);
    p.kind = Kind::VarPositional;
    add(std::move(p));
    has_varargs_ = true;
    return *this;
}

// With **kwargs declared, keywords matching no parameter are collected into a dict instead of
// raising.
Signature& Signature::varkw(std::string name) {
    Param p;
    p.name = std::move(name);
    p.kind = Kind::VarKeyword;
    add(std::move(p));
    has_varkw_ = true;
    return *this;
}

// A keyword-only parameter with no default; Args raises "needs keyword-only argument" when it is
// not given.
Signature& Signature::kwonly(std::string name, Required, std::string annotation) {
    Param p;
    p.name = std::move(name);
    p.kind = Kind::KeywordOnly;
    p.annotation = std::move(annotation);
    add(std::move(p));
    return *this;
}

Signature& Signature::kwonly(std::string name, py::object default_value, std::string annotation) {
    Param p;
    p.name = std::move(name);
    p.kind = Kind::KeywordOnly;
    p.default_value = std::move(default_value);
    p.annotation = std::move(annotation);
    add(std::move(p));
    return *this;
}

// Keeps the annotation for introspection and remembers dict, list or tuple when the text names
// one, so check_result can test against it; any other annotation leaves no result check.
Signature& Signature::returns(std::string annotation) {
    returns_ = std::move(annotation);
    const std::string t = strip(returns_);
    result_type_name_.clear();
    // The bare generics ("Dict", ...) name the same type as their parametrised forms.
    if (t == "dict" || t == "Dict" || starts_with(t, "Dict[")) {
        result_type_name_ = "dict";
    } else if (t == "list" || t == "List" || starts_with(t, "List[")) {
        result_type_name_ = "list";
    } else if (t == "tuple" || t == "Tuple" || starts_with(t, "Tuple[")) {
        result_type_name_ = "tuple";
    }
    return *this;
}

std::ptrdiff_t Signature::index_of(const std::string& name) const {
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (params_[i].name == name) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

void Signature::check_result(py::handle result) const {
    // None always passes, and so does any result when no container type was recognised.
    if (result_type_name_.empty() || result.is_none()) return;
    PyObject* r = result.ptr();
    // The test is exact, so for example an OrderedDict fails a dict annotation.
    const bool ok = result_type_name_ == "tuple" ? PyTuple_CheckExact(r)
                    : result_type_name_ == "dict" ? PyDict_CheckExact(r)
                                                  : PyList_CheckExact(r);
    if (!ok) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", result_type_name_.c_str(),
                     Py_TYPE(r)->tp_name);
        throw py::error_already_set();
    }
}

// Builds an inspect.Signature in declaration order; a missing default or annotation becomes
// Parameter.empty, and annotations are given as strings, not resolved types.
py::object Signature::to_inspect() const {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list out;
    for (const auto& p : params_) {
        py::object kind;
        switch (p.kind) {
            case Kind::Positional: kind = Parameter.attr("POSITIONAL_OR_KEYWORD"); break;
            case Kind::VarPositional: kind = Parameter.attr("VAR_POSITIONAL"); break;
            case Kind::KeywordOnly: kind = Parameter.attr("KEYWORD_ONLY"); break;
            case Kind::VarKeyword: kind = Parameter.attr("VAR_KEYWORD"); break;
        }
        py::object def = p.default_value ? p.default_value : empty;
        py::object ann = p.annotation.empty() ? empty : py::object(py::str(p.annotation));
        out.append(Parameter(p.name, kind, "default"_a = def, "annotation"_a = ann));
    }
    py::object ret = returns_.empty() ? inspect.attr("Signature").attr("empty")
                                      : py::object(py::str(returns_));
    return inspect.attr("Signature")(out, "return_annotation"_a = ret);
}

// Holds only the parameters that have an annotation, plus "return" when one was set, all as
// strings.
py::dict Signature::annotations() const {
    py::dict d;
    for (const auto& p : params_) {
        if (!p.annotation.empty()) d[py::str(p.name)] = py::str(p.annotation);
    }
    if (!returns_.empty()) d["return"] = py::str(returns_);
    return d;
}

// Binds in fixed steps: copy positionals, slice surplus into *args, check required positionals,
// place keywords, fill defaults, convert required floats, then test types. values_ starts with one
// empty slot per parameter, and a filled slot means the parameter is already bound.
Args::Args(const Signature& sig, py::args args, py::kwargs kwargs)
    : sig_(sig), values_(sig.params_.size()) {
    const auto& params = sig.params_;
    const std::size_t nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr()));
    const std::size_t npos = sig.n_positional_;
    // The arity is fixed only when no positional parameter has a default and there is no *args,
    // and only then does the message say "exactly".
    const bool exact = sig.n_required_positional_ == npos && !sig.has_varargs_;

    if (nargs > npos && !sig.has_varargs_) {
        raise_argtuple_invalid(sig.name_, exact, sig.n_required_positional_, npos, nargs);
    }
    const std::size_t taken = std::min(nargs, npos);
    for (std::size_t i = 0; i < taken; ++i) {
        values_[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), i));
    }
    std::ptrdiff_t varargs_index = -1, varkw_index = -1;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].kind == Kind::VarPositional) varargs_index = static_cast<std::ptrdiff_t>(i);
        if (params[i].kind == Kind::VarKeyword) varkw_index = static_cast<std::ptrdiff_t>(i);
    }
    if (varargs_index >= 0) {
        // PyTuple_GetSlice returns a new reference, which is stolen here; with no surplus
        // arguments the slice is an empty tuple.
        values_[static_cast<std::size_t>(varargs_index)] =
            py::reinterpret_steal<py::object>(PyTuple_GetSlice(args.ptr(), taken, nargs));
    }

    // Required positional parameters not given by position must come by keyword.
    PyObject* kw = kwargs.ptr();
    const bool have_kw = kw != nullptr && PyDict_GET_SIZE(kw) > 0;
    // Reports the first required positional found neither by position nor by keyword, with i as
    // the given count. For example, with f(a, b, c) all required, f(1, c=3) stops at b and says
    // "f() takes exactly 3 positional arguments (1 given)".
    for (std::size_t i = taken; i < sig.n_required_positional_; ++i) {
        PyObject* v = have_kw ? PyDict_GetItemString(kw, params[i].name.c_str()) : nullptr;
        if (v == nullptr) {
            raise_argtuple_invalid(sig.name_, exact, sig.n_required_positional_, npos, i,
                                   params[i].missing_note);
        }
    }

    // Holds keywords that no named parameter takes; it is stored only when **kwargs is declared.
    py::dict extra;
    if (have_kw) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kw, &pos, &key, &value)) {
            // Non-string keys can only arrive through a ** mapping, and they are refused before
            // any name matching.
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.name_.c_str());
                throw py::error_already_set();
            }
            const std::string k = py::reinterpret_borrow<py::str>(key).cast<std::string>();
            std::ptrdiff_t found = -1;
            // Only positional-or-keyword and keyword-only parameters match, so a keyword spelled
            // like the *args or **kwargs name counts as unknown.
            for (std::size_t i = 0; i < params.size(); ++i) {
                if ((params[i].kind == Kind::Positional || params[i].kind == Kind::KeywordOnly) &&
                    params[i].name == k) {
                    found = static_cast<std::ptrdiff_t>(i);
                    break;
                }
            }
            if (found >= 0) {
                const auto fi = static_cast<std::size_t>(found);
                // An already filled slot means the same parameter was also given by position.
                if (values_[fi]) raise_multiple_values(sig.name_, key);
                values_[fi] = py::reinterpret_borrow<py::object>(value);
            } else if (varkw_index >= 0) {
                extra[py::handle(key)] = py::handle(value);
            } else {
                raise_unexpected_keyword(sig, key);
            }
        }
    }
    if (varkw_index >= 0) values_[static_cast<std::size_t>(varkw_index)] = extra;

    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (values_[i]) continue;
        // The slot gets the declared default object itself, shared by every call.
        if (p.default_value) {
            values_[i] = p.default_value;
        } else if (p.kind == Kind::KeywordOnly) {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s",
                         sig.name_.c_str(), p.name.c_str());
            throw py::error_already_set();
        }
    }

    // Required floats are converted as the arguments are taken in, before any
    // parameter's type is tested: a value that cannot be converted is reported
    // ahead of a wrongly typed parameter listed before it.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.check != Check::Float || p.allow_none) continue;
        PyObject* v = values_[i].ptr();
        // An exact float is kept as it is, so estimators' parameters survive
        // scikit-learn's clone identity check.
        if (PyFloat_CheckExact(v)) continue;
        // PyFloat_AsDouble also uses __float__ and __index__, and -1.0 is a valid result, so
        // failure is known only from the error indicator. For example, an int 3 becomes 3.0, while
        // a str raises TypeError here.
        const double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        values_[i] = py::float_(d);
    }
    // Types are tested in declaration order, and the first mismatch raises.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.check == Check::None) continue;
        PyObject* v = values_[i].ptr();
        if (v == Py_None && p.allow_none) continue;
        if (p.check == Check::Float) {
            // An optional float is a choice between "no value" and exactly a float;
            // only a required float converts what it is given.
            if (p.allow_none && !PyFloat_CheckExact(v)) raise_arg_type(p.name, "float", v);
            continue;
        }
        if (!exact_type(v, p.check)) raise_arg_type(p.name, check_type_name(p.check), v);
    }
}

namespace {

// The value as a Python int, or the TypeError naming `name`.  Only integers
// and values that say they stand for one (__index__) are taken: a float or a
// text is no count, whatever it would convert to.
py::int_ as_index(py::handle value, const char* name) {
    // bool is an int subclass in Python, so True is taken as 1 here.
    if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
    if (!PyFloat_Check(value.ptr()) && PyIndex_Check(value.ptr())) {
        PyObject* index = PyNumber_Index(value.ptr());
        if (index == nullptr) throw py::error_already_set();
        // PyNumber_Index returns a new reference, which is stolen so it is released with the
        // result.
        return py::reinterpret_steal<py::int_>(index);
    }
    raise(PyExc_TypeError,
          format("{} must be an integer, found {}", name, type_name(value)));
}

[[noreturn]] void raise_out_of_range(const char* name, const py::int_& value, py::int_ lowest,
                                     py::int_ highest) {
    raise(PyExc_ValueError,
          format("{} must be an integer from {} to {}, found {}", name, lowest, highest, value));
}

}  // namespace

// The overflow flag catches ints beyond long long, and they are reported as out of range with the
// full value. For example, 7 with range 1 to 5 gives "… must be an integer from 1 to 5, found 7".
long long int_in_range(py::handle value, const char* name, long long lowest, long long highest) {
    const py::int_ number = as_index(value, name);
    int overflow = 0;
    const long long got = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (got == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || got < lowest || got > highest) {
        raise_out_of_range(name, number, py::int_(lowest), py::int_(highest));
    }
    return got;
}

unsigned long long uint_in_range(py::handle value, const char* name, unsigned long long highest) {
    const py::int_ number = as_index(value, name);
    // The comparison is done on Python ints before converting, so a negative or oversized value
    // gets the range error instead of an OverflowError from the conversion.
    if (compare(number, py::int_(0), Py_LT) || compare(number, py::int_(highest), Py_GT)) {
        raise_out_of_range(name, number, py::int_(0), py::int_(highest));
    }
    const unsigned long long got = PyLong_AsUnsignedLongLong(number.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    return got;
}

// Looks the name up by a linear scan on each call; a name the signature never declared is a
// RuntimeError rather than a missing value.
py::object Args::operator[](const char* name) const {
    const auto i = sig_.index_of(name);
    if (i < 0) raise(PyExc_RuntimeError, std::string("no parameter ") + name);
    return values_[static_cast<std::size_t>(i)];
}

bool Args::truthy(const char* name) const {
    return nimbrel::truthy((*this)[name]);
}

}  // namespace nimbrel
