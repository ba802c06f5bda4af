// The binding toolkit every compiled module of nimbrel includes first.
//
// A compiled module does not wrap C++ classes: it builds ordinary Python
// functions and classes at import whose bodies are C++.  This header gives,
// once, what that needs:
//   - Signature / Args: parameters declared like a Python `def`, bound with the
//     interpreter's rules and texts, exact-type checks for annotated builtins;
//   - function objects that behave like Python functions (descriptor binding,
//     __signature__, __wrapped__-friendly attributes, pickling by reference);
//   - ClassBuilder: a class created the way a `class` statement creates one;
//   - ModuleStart: a module's imports and exports at start-up;
//   - errors, assertions that vanish under `python -O`, warnings, and the
//     shared message texts.
// Arrays for the kernels come through arrays.hpp, which only the sources that
// call kernels include.
//
// This header is precompiled; every module source includes it first.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimbrel {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Parameters and binding
// ---------------------------------------------------------------------------

enum class Kind { Positional, VarPositional, KeywordOnly, VarKeyword };

// What a parameter's annotation asks of the value on entry.
// BoolOrInt ("Union[bool, int]") is a level or a switch, as scikit-learn's
// `verbose`: an exact int or a bool.
enum class Check { None, Int, BoolOrInt, Str, Dict, List, Bytes, Float };

struct Param {
    std::string name;
    Kind kind = Kind::Positional;
    py::object default_value;  // null handle: required
    std::string annotation;    // annotation text; empty: not annotated
    Check check = Check::None;
    bool allow_none = false;   // None passes the exact-type check
    std::string missing_note;  // said after the count of arguments when it is left out
};

// Marker for "no default": the parameter is required.
struct Required {};
inline constexpr Required required{};

// Checks derived from an annotation text: "int", "Optional[str]", "Dict[str, Any]" ...
Check check_from_annotation(const std::string& text, bool* optional);

class Signature {
public:
    explicit Signature(std::string name);

    // POSITIONAL_OR_KEYWORD parameters.
    Signature& arg(std::string name, std::string annotation = {});
    Signature& arg(std::string name, py::object default_value, std::string annotation = {});
    // *args / **kwargs.
    Signature& varargs(std::string name = "args");
    Signature& varkw(std::string name = "kwargs");
    // KEYWORD_ONLY parameters (a bare `*` is implied by the first one).
    Signature& kwonly(std::string name, Required, std::string annotation = {});
    Signature& kwonly(std::string name, py::object default_value, std::string annotation = {});
    // Return annotation; "dict"/"Dict"/"Dict[..]", "tuple"/"Tuple"/"Tuple[..]" and
    // "list"/"List"/"List[..]" also check the result's exact type (None passes).
    Signature& returns(std::string annotation);
    // What the error of a call that leaves out the required parameter `name`
    // says after the count of arguments: what the parameter is and how to give it.
    Signature& when_missing(const std::string& name, std::string note);

    const std::string& name() const { return name_; }
    // The name messages give the function: its __qualname__ ("Class.method")
    // once it is made a function object, the plain name until then.
    const std::string& qualname() const { return qualname_.empty() ? name_ : qualname_; }
    void set_qualname(std::string qualname) { qualname_ = std::move(qualname); }
    const std::vector<Param>& params() const { return params_; }
    const std::string& return_annotation() const { return returns_; }
    std::ptrdiff_t index_of(const std::string& name) const;

    // inspect.Signature of these parameters.
    py::object to_inspect() const;
    // {name: annotation text} as stored in __annotations__.
    py::dict annotations() const;
    // Raise the result-type error when the result does not match.
    void check_result(py::handle result) const;

private:
    void add(Param p);

    std::string name_;
    std::string qualname_;
    std::vector<Param> params_;
    std::string returns_;
    std::string result_type_name_;  // exact result type checked; empty: none
    bool has_varargs_ = false;
    bool has_varkw_ = false;
    std::size_t n_positional_ = 0;
    std::size_t n_required_positional_ = 0;
    friend class Args;
};

// An integer argument as the C++ integer type T.  An int (or a value with
// __index__, such as a numpy integer) that T cannot hold is refused with a
// ValueError naming `name` and the range T holds; any other value with a
// TypeError naming `name`.  Every conversion of a caller's integer to a fixed
// width goes through here, so no value ever reaches the caller as the
// binding's own cast error, whatever its size.
long long int_in_range(py::handle value, const char* name, long long lowest, long long highest);
unsigned long long uint_in_range(py::handle value, const char* name, unsigned long long highest);
template <class T>
T int_arg(py::handle value, const char* name) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "an integer type");
    if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(int_in_range(value, name, std::numeric_limits<T>::min(),
                                           std::numeric_limits<T>::max()));
    } else {
        return static_cast<T>(uint_in_range(value, name, std::numeric_limits<T>::max()));
    }
}

// The arguments of one call, bound to a Signature.
class Args {
public:
    Args(const Signature& sig, py::args args, py::kwargs kwargs);

    // The bound value (the default where not given); *args is a tuple, **kwargs a dict.
    py::object operator[](const char* name) const;
    bool is_none(const char* name) const { return (*this)[name].is_none(); }
    // The bound value as T; an integer type through int_arg (the refusals name
    // the parameter).
    template <class T>
    T get(const char* name) const {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            return int_arg<T>((*this)[name], name);
        } else {
            return (*this)[name].template cast<T>();
        }
    }
    // Truth value as Python would take it (`if x:`).
    bool truthy(const char* name) const;

private:
    const Signature& sig_;
    std::vector<py::object> values_;
};

// ---------------------------------------------------------------------------
// Functions and classes
// ---------------------------------------------------------------------------

// The C++ body of a function or method.  A body must return a Python object
// type: an item or attribute accessor returned from a lambda would outlive the
// temporary it points into, so it is refused at compile time.
class Body {
public:
    Body() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Body>>>
    Body(F&& f) : fn_(std::forward<F>(f)) {  // NOLINT: implicit by design
        using R = std::decay_t<std::invoke_result_t<F&, const Args&>>;
        static_assert(std::is_base_of_v<py::handle, R>,
                      "a body must return py::object (declare the lambda `-> py::object`)");
    }
    py::object operator()(const Args& a) const { return fn_(a); }
    explicit operator bool() const { return static_cast<bool>(fn_); }

private:
    std::function<py::object(const Args&)> fn_;
};

// Set up the toolkit's types inside an extension module.  Call first in
// PYBIND11_MODULE.
void init_module(py::module_& m);


// Define a module-level function; decorators are applied bottom-up, as
// decorator lines above a `def` would be.
py::object def(py::module_& m, Signature sig, Body body, const char* doc = nullptr,
               std::initializer_list<py::object> decorators = {});

// Shared slot through which a method body reaches its class once it exists
// (for super(Cls, self)).
class ClassRef {
public:
    py::object get() const;
    void set(py::object cls);

private:
    std::shared_ptr<py::object> cls_ = std::make_shared<py::object>();
};

class ClassBuilder {
public:
    ClassBuilder(py::module_& m, std::string name, py::tuple bases = py::tuple(),
                 py::dict kwds = py::dict());

    ClassBuilder& doc(const char* text);
    // A class decorator; several apply bottom-up, as decorator lines above a
    // `class` statement would, before the class is bound in the module.
    ClassBuilder& decorate(py::object decorator);
    ClassBuilder& attr(const std::string& name, py::object value);
    ClassBuilder& annotation(const std::string& name, const std::string& text);
    // Instance methods: the first parameter (usually `self`) is declared in `sig`.
    ClassBuilder& method(Signature sig, Body body, const char* doc = nullptr,
                         std::initializer_list<py::object> decorators = {});
    ClassBuilder& classmethod(Signature sig, Body body, const char* doc = nullptr,
                              std::initializer_list<py::object> decorators = {});
    ClassBuilder& staticmethod(Signature sig, Body body, const char* doc = nullptr,
                               std::initializer_list<py::object> decorators = {});
    // A property; `setter` may be empty.  Getter body sees `self`; setter sees `self`, `value`.
    ClassBuilder& property(const std::string& name, Body getter, Body setter = {},
                           const char* doc = nullptr);

    const ClassRef& ref() const { return ref_; }
    const std::string& qualname() const { return name_; }

    // Create the class (metaclass resolution, __prepare__, __init_subclass__,
    // __set_name__ as for a class statement), apply the class decorators, bind
    // the result as a module attribute and return it.  Methods reach the class
    // as created (before decoration) through ref(), as `super()` in a class body
    // would.
    py::object build();

private:
    py::object function(Signature sig, Body body, const char* doc,
                        std::initializer_list<py::object> decorators);

    py::module_ module_;
    std::string name_;
    std::string module_name_;
    py::tuple bases_;
    py::dict kwds_;
    std::vector<std::pair<std::string, py::object>> members_;
    std::vector<std::pair<std::string, std::string>> annotations_;
    const char* doc_ = nullptr;
    std::vector<py::object> decorators_;
    ClassRef ref_;
};

// super(cls, self)
py::object super(const ClassRef& cls, py::handle self);

// ---------------------------------------------------------------------------
// Module start-up
// ---------------------------------------------------------------------------

// What a module imported at start-up, for its function bodies: looked up once,
// kept for the life of the interpreter.
class Imports {
public:
    // The object bound under `name` at start-up (an on-use entry is imported
    // now, the first time it is asked for; needs the GIL).
    const py::object& operator[](const char* name) const;
    void add(std::string name, py::object value);
    // `name` stands for `module` (or its attribute `attr`), imported on first use.
    void add_on_use(std::string name, std::string module, std::string attr);

private:
    struct Entry {
        std::string name;
        mutable py::object value;  // null until an on-use entry is first asked for
        std::string module, attr;
    };
    std::vector<Entry> entries_;
};
using ImportsPtr = std::shared_ptr<const Imports>;

// A module's start-up, written in the order of its top-level statements:
//
//     ModuleStart start(m);
//     start.from("typing", {"Any", "Dict"}).import("numpy", "np");
//     const ImportsPtr d = start.imports();
//     ... def / ClassBuilder ...
//     start.done();
//
// The module sits in sys.modules while it starts, as a Python module does while
// its body runs (text annotations and dataclasses resolve through it); a
// start-up that fails takes it out again.
class ModuleStart {
public:
    explicit ModuleStart(py::module_& m);
    ~ModuleStart();
    ModuleStart(const ModuleStart&) = delete;
    ModuleStart& operator=(const ModuleStart&) = delete;

    // `import module` (bound as its first component) or `import module as alias`.
    ModuleStart& import(const char* module, const char* as = nullptr);
    // `from module import a, b, ...`
    ModuleStart& from(const char* module, std::initializer_list<const char*> names);
    // `from module import name as alias`
    ModuleStart& from_as(const char* module, const char* name, const char* as);
    // Kept for the bodies without a name in the module (a logger, a helper).
    ModuleStart& keep(const char* key, py::object value);
    // Kept as `key` for the bodies, imported the first time a body asks for it:
    // an optional library (`module`, or its attribute `attr`) that must not load
    // with the module.  An import that fails raises at that use, and the next
    // use tries again.
    ModuleStart& on_use(const char* key, const char* module, const char* attr = nullptr);

    py::module_& module() { return module_; }
    ImportsPtr imports() const { return imports_; }
    // Start-up succeeded: the module stays registered.
    void done() { done_ = true; }

private:
    py::module_ module_;
    std::shared_ptr<Imports> imports_ = std::make_shared<Imports>();
    bool registered_ = false;
    bool done_ = false;
};

// ---------------------------------------------------------------------------
// Shared texts and validators (one definition for the frame and the modules)
// ---------------------------------------------------------------------------

// "<name> must be one of <options as a list>, found <found>", found shown with
// repr() or, with show_str, str().
std::string one_of_message(const std::string& name, py::handle options, py::handle found,
                           bool show_str = false);

// The package's random-state rule (see nimbrel._checks.check_random_state);
// keywords as there, e.g. {"none"_a = "new", "seeds"_a = "int", "message"_a = ...}.
py::object check_random_state(py::handle random_state, py::kwargs options);

// The package's weight rule (see nimbrel._checks.check_sample_weight): NaN and
// infinite weights are always refused; keywords choose what else is (negative,
// all zero) and whether the weights come back relative to the largest.
py::object check_sample_weight(py::handle w, py::handle X, py::kwargs options);

// Refuse NaN and infinite entries of `values` (an array, a number or a sparse
// matrix) with the package's text (see nimbrel._checks.check_finite).
void check_finite(py::handle values, const char* name);

// ---------------------------------------------------------------------------
// Errors, assertions, warnings
// ---------------------------------------------------------------------------

// Raise `type(message)`.
[[noreturn]] void raise(py::handle type, const std::string& message);
// Raise `type(message)` as if inside `except:` handling `caught` (sets __context__).
[[noreturn]] void raise_in_except(py::error_already_set& caught, py::handle type,
                                  const std::string& message);
// The interpreter's "<function>() got multiple values for keyword argument '<key>'".
[[noreturn]] void raise_multiple_values(const std::string& function, py::handle keyword);
// Add the entries of `more` (None: none) to `into` as further keywords of one
// call of `function`: a key already there is the duplicate-keyword TypeError
// that `function(key=..., **more)` raises, never one value silently winning.
void merge_keywords(const std::string& function, py::dict into, py::handle more);
// The "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" error.
[[noreturn]] void raise_arg_type(const std::string& arg, const char* expected, py::handle value);
// `assert cond, message`: checked unless the interpreter runs with -O.
void check_assert(bool cond, const std::string& message = {});
bool assertions_enabled();
// warnings.warn(message, category, stacklevel), shown at the first line
// outside the package from that level out (nimbrel.utils.warn_outside).
void warn(const std::string& message, py::handle category = PyExc_UserWarning, int stacklevel = 1);

// ---------------------------------------------------------------------------
// Interop
// ---------------------------------------------------------------------------

py::object import(const char* module);
py::object import_attr(const char* module, const char* attr);
// `if value:` as Python takes it.
bool truthy(py::handle value);
// `a op b` (op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE) as Python compares them.
bool compare(py::handle a, py::handle b, int op);
// repr()/str() of a value for messages (lists print as ['a', 'b']).
std::string repr(py::handle value);
std::string str(py::handle value);
// A Python text as UTF-8 for a message; characters UTF-8 cannot hold (lone
// surrogates from undecodable file names) appear as backslash escapes.
std::string utf8(py::handle text);
// type(value).__name__ as the interpreter prints it in messages
std::string type_name(py::handle value);
// "text {}".format(args...) through Python's str.format.
template <class... A>
std::string format(const char* pattern, A&&... args) {
    return utf8(py::str(pattern).attr("format")(std::forward<A>(args)...));
}

// `with ctx: return body()`: the context manager entered around `body`, left
// when it returns or throws (an exception is passed on, never suppressed).
template <class F>
auto within(py::handle ctx, F&& body) -> decltype(body()) {
    auto leave = [&] { ctx.attr("__exit__")(py::none(), py::none(), py::none()); };
    ctx.attr("__enter__")();
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } catch (...) {
            leave();
            throw;
        }
        leave();
    } else {
        auto result = [&]() -> decltype(body()) {
            try {
                return body();
            } catch (...) {
                leave();
                throw;
            }
        }();
        leave();
        return result;
    }
}

// Imports looked up once, at module start, and never released (they live as
// long as the interpreter; releasing them at exit would run after finalisation).
template <class T>
class Once {
public:
    template <class F>
    T& get(F&& make) {
        return storage_.call_once_and_store_result(std::forward<F>(make)).get_stored();
    }

private:
    py::gil_safe_call_once_and_store<T> storage_;
};

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

// Give `file` (a path or an open descriptor) the owner and group of the file whose
// os.stat result is `model`, as far as the process may: only a privileged process
// may give a file away, and any process only its own groups.  What it may not do
// is left as it was; no write fails for it.
void take_owner(py::handle file, py::handle model);

// Replace the file at `path` with `data` (a str is written as text, bytes as they
// are) in one step: the data goes to a temporary file beside it, which then takes
// its place, so a failed write leaves the old file whole and no reader ever sees
// half a file.  Through a symbolic link the file it points to is replaced, as
// writing would; with `Links::Replace`, a link at `path` is itself replaced by
// the new file (as a rename over it does) and nothing outside the directory
// of `path` is written: for files a writer puts into directories that others
// may write too (saves, models).  A new file is created with `new_file_mode` (less the umask); a
// replaced one keeps its owner, group and permission bits.  An error of creating
// the file or putting it in place names `path`, as opening it would.  An existing
// file that is no regular file (a device, a pipe) is written in place instead:
// it is never replaced.  Temporary files that killed writers left in the
// directory are removed first.
enum class Links { Follow, Replace };
void replace_file(py::handle path, py::handle data, int new_file_mode, Links links = Links::Follow);

// The two halves of replace_file, for a writer that puts several files in
// place together: each is written whole first (write_pending), and only then
// do they take their places (commit_pending), so a failure while any of them
// is written leaves every earlier file as it was.  A pending file that is not
// committed must be discarded (its temporary file removed); both are done on
// a failure of write_pending or commit_pending themselves.
struct PendingFile {
    py::object temp;    // the whole file, under a temporary name beside its place
                        // (empty for a device or pipe: written in place already)
    py::object target;  // its place (the file a link points to, for a followed link)
    py::object path;    // as the caller named it, for the errors
};
PendingFile write_pending(py::handle path, py::handle data, int new_file_mode,
                          Links links = Links::Follow);
void commit_pending(const PendingFile& pending);
void discard_pending(const PendingFile& pending) noexcept;

// An exclusive lock on "<target>.lock" (`target` the path of the guarded file), held from
// construction to destruction: writers of `target` that each hold it around
// their read, change and replace take turns, so none undoes or splits
// another's write.  A new lock file is created with `new_file_mode` (less the
// umask) and stays; the lock is the kernel's (flock), so a writer killed
// while it holds it (kill -9 included) lets the next one in.  The lock file
// is never opened through a symbolic link (refused with an OSError naming it)
// and only one this writer created is given the owner of `target`.  A wait
// longer than nimbrel.data.storage.atomic.LOCK_WAIT_SECONDS ends in a
// TimeoutError naming the lock file; on a file system without flock (ENOLCK,
// EOPNOTSUPP) no lock is held and no lock file is left.
class FileLock {
public:
    FileLock(py::handle target, int new_file_mode);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    py::object fd_;
};

// ---------------------------------------------------------------------------
// Shapes and unpacking
// ---------------------------------------------------------------------------

// `n, d = X.shape`: the two dimensions of a 2-D array, or the ValueError that
// unpacking the shape of another array raises ("too many values to unpack
// (expected 2)", "need more than 1 value to unpack").  A value without a shape
// (a list, None) is refused with a TypeError naming the argument.
std::pair<py::ssize_t, py::ssize_t> unpack_shape2(py::handle X, const char* name = "X");

// How too few items are reported: the interpreter's "not enough values to
// unpack (expected n, got k)", or "need more than k value(s) to unpack" (the
// text unpack_shape2 gives too).
enum class TooFewText { NotEnough, NeedMore };

// `a, b, ... = value` for `n` names: the items of an iterable of exactly `n`
// items, in order, or the interpreter's ValueError for another count ("too
// many values to unpack (expected n)", too few as `too_few` says); more than
// n + 1 items are never read.
std::vector<py::object> unpack(py::handle value, std::size_t n,
                               TooFewText too_few = TooFewText::NotEnough);

}  // namespace nimbrel
