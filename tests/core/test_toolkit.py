"""Compiled functions and classes behave like their Python counterparts."""

import functools
import inspect
import itertools
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest
from sklearn.base import clone

import nimbrel.core.array_ops as ao
from nimbrel._testing import _toolkit_probe as tp

PUBLIC = [
    "check_random_state", "pd_factorize", "np_hstack", "np_concatenate", "unique",
    "unique_1d_pd", "unique_2d_hash", "argisin", "check_same_length", "isin_select",
    "expand_and_select", "reindex_after_delete", "delete_and_shift", "shift_indexes",
    "setdiff1d", "intersect1d", "group_by_label", "normalize_probs", "_to_python_obj",
    "filter_missing_and_inf",
]


def test_array_ops_is_compiled_and_defines_functions_in_order():
    assert ao.__file__.endswith(".so")
    names = [n for n in vars(ao) if n in PUBLIC]
    assert names == PUBLIC


@pytest.mark.parametrize("name", PUBLIC)
def test_every_function_has_signature_and_metadata(name):
    f = getattr(ao, name)
    sig = inspect.signature(f)
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "nimbrel.core.array_ops"
    assert isinstance(sig, inspect.Signature)
    # annotations are text, and the same that the signature shows
    shown = {p.name: p.annotation for p in sig.parameters.values() if p.annotation is not p.empty}
    if sig.return_annotation is not sig.empty:
        shown["return"] = sig.return_annotation
    assert f.__annotations__ == shown
    assert all(isinstance(a, str) for a in shown.values())


def _takes(name, word, count, given):
    return f"{name}() takes {word} {count} positional argument{'' if count == 1 else 's'} ({given} given)"


def _binding_errors(name, f, sig):
    """Calls that the signature says are wrong, with the TypeError each must raise."""
    params = list(sig.parameters.values())
    kinds = {p.kind for p in params}
    positional = [p.name for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    required = [n for n in positional if sig.parameters[n].default is inspect.Parameter.empty]
    required_kw = [p.name for p in params if p.kind is p.KEYWORD_ONLY and p.default is p.empty]
    named = [p.name for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    has_varargs = inspect.Parameter.VAR_POSITIONAL in kinds
    exact = len(required) == len(positional) and not has_varargs
    cases = []
    if not has_varargs:
        many = len(positional) + 1
        cases.append((lambda: f(*[None] * many),
                      _takes(name, "exactly" if exact else "at most", len(positional), many)))
    if required:
        cases.append((lambda: f(), _takes(name, "exactly" if exact else "at least", len(required), 0)))
    if required_kw:
        cases.append((lambda: f(**dict.fromkeys(required)),
                      f"{name}() needs keyword-only argument {required_kw[0]}"))
    if inspect.Parameter.VAR_KEYWORD not in kinds:
        # Every name the signature shows binds by keyword, so only the last one is refused.
        cases.append((lambda: f(**dict.fromkeys(named), not_a_parameter=None),
                      f"{name}() got an unexpected keyword argument 'not_a_parameter'"))
    return cases


@pytest.mark.parametrize("name", PUBLIC)
def test_calls_bind_by_the_reported_signature(name):
    f = getattr(ao, name)
    cases = _binding_errors(name, f, inspect.signature(f))
    assert cases
    for call, message in cases:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message


def test_signatures_render_like_python():
    assert str(inspect.signature(ao.expand_and_select)) == (
        "(*arrays, sel_idxs, orig_idxs=None, sel_in_orig: 'bool' = False)")
    assert str(inspect.signature(ao.np_concatenate)) == (
        "(arrays, axis=None, out=None, *, dtype=None, casting='same_kind')")
    assert str(inspect.signature(ao.check_random_state)) == (
        "(random_state: 'Union[int, Generator]' = None) -> 'Generator'")
    assert ao.check_same_length.__annotations__ == {"allow_None": "bool", "return": "None"}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tp.two(1), "two() takes exactly 2 positional arguments (1 given)"),
        (lambda: tp.two(1, 2, 3), "two() takes exactly 2 positional arguments (3 given)"),
        (lambda: tp.two(1, 2, z=3), "two() got an unexpected keyword argument 'z'"),
        (lambda: tp.two(1, 2, **{"x": 3}), "two() got multiple values for keyword argument 'x'"),
        (lambda: tp.echo(needed={}), "echo() takes at least 1 positional argument (0 given)"),
        (lambda: tp.echo(1), "echo() needs keyword-only argument needed"),
        (lambda: ao.unique(), "unique() takes at least 1 positional argument (0 given)"),
        (lambda: ao.argisin([1], [1], True, False, 5),
         "argisin() takes at most 4 positional arguments (5 given)"),
        (lambda: ao.isin_select([1], idxs=[1]), "isin_select() needs keyword-only argument test_idxs"),
        (lambda: ao.unique_2d_hash(np.zeros((1, 1)), foo=1),
         "unique_2d_hash() got an unexpected keyword argument 'foo'"),
        # A keyword close to one the function takes is named after the text;
        # a method is named with its class.
        (lambda: ao.argisin([1], [1], assume_unqiue=False),
         "argisin() got an unexpected keyword argument 'assume_unqiue'. "
         "Did you mean 'assume_unique'?"),
        (lambda: tp.ProbeEstimator(alpah=2.0),
         "ProbeEstimator.__init__() got an unexpected keyword argument 'alpah'. "
         "Did you mean 'alpha'?"),
        (lambda: tp.ProbeSquare(sides=2.0),
         "ProbeSquare.__init__() got an unexpected keyword argument 'sides'. Did you mean 'side'?"),
        (lambda: tp.ProbeSquare(2.0).describe(colour=1),
         "ProbeSquare.describe() got an unexpected keyword argument 'colour'"),
    ],
)
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(a=True), "Argument 'a' has incorrect type (expected int, got bool)"),
        (dict(a=np.int64(1)), "Argument 'a' has incorrect type (expected int, got numpy.int64)"),
        (dict(a=1.0), "Argument 'a' has incorrect type (expected int, got float)"),
        (dict(a=1, b=b"x"), "Argument 'b' has incorrect type (expected str, got bytes)"),
        (dict(a=1, needed=None), "Argument 'needed' has incorrect type (expected dict, got NoneType)"),
        (dict(a=1, needed=type("D", (dict,), {})()),
         "Argument 'needed' has incorrect type (expected dict, got D)"),
        (dict(a=None), "Argument 'a' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_exact_type_checks(kwargs, message):
    kwargs.setdefault("needed", {})
    with pytest.raises(TypeError) as err:
        tp.echo(**kwargs)
    assert str(err.value) == message


def test_binding_values_defaults_and_float_conversion():
    out = tp.echo(1, None, 2, 7, 8, flag=1, needed={"k": 1}, other="o")
    assert out == (1, None, 2.0, (7, 8), 1, {"k": 1}, {"other": "o"})
    assert type(out[2]) is float
    with pytest.raises(TypeError, match="must be real number, not str"):
        tp.echo(1, "b", "x", needed={})
    # a default is evaluated once and shared, as in Python
    assert tp.echo(1, needed={})[2] == 1.5


def test_result_type_check():
    assert tp.bad_result({"a": 1}) == {"a": 1}
    assert tp.bad_result(None) is None
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        tp.bad_result([1])


def _python_unpack(value, n):
    names = ", ".join(f"v{i}" for i in range(n))
    scope = {"value": value}
    exec(f"{names}, = value", scope)
    return tuple(scope[f"v{i}"] for i in range(n))


@pytest.mark.parametrize("make, n", [
    (lambda: [1, 2], 2),
    (lambda: (x for x in "ab"), 2),
    (lambda: [1], 2),
    (lambda: [], 3),
    (lambda: [1, 2, 3], 2),
    (lambda: itertools.count(), 2),  # endless: only n + 1 items are read
    (lambda: 5, 2),
    (lambda: {"k": 1}, 1),
])
def test_unpack_behaves_as_assignment(make, n):
    try:
        expected = _python_unpack(make(), n)
    except (TypeError, ValueError) as exc:
        with pytest.raises(type(exc)) as err:
            tp.unpacked(make(), n)
        assert str(err.value) == str(exc)
    else:
        assert tp.unpacked(make(), n) == expected


_I64 = "from -9223372036854775808 to 9223372036854775807"
_U64 = "from 0 to 18446744073709551615"


@pytest.mark.parametrize("call, value, refused", [
    # A signed 64-bit count.
    (lambda v: tp.parallel_chunks(v), 2**63, f"n must be an integer {_I64}, found {2**63}"),
    (lambda v: tp.parallel_chunks(v), -2**63 - 1,
     f"n must be an integer {_I64}, found {-2**63 - 1}"),
    (lambda v: tp.parallel_chunks(3, fail_at=v), 2**64, f"fail_at must be an integer {_I64}, "
                                                        f"found {2**64}"),
    # An unsigned one: no negative value, up to 2**64 - 1.
    (lambda v: tp.unpacked([1, 2], v), -1, f"n must be an integer {_U64}, found -1"),
    (lambda v: tp.unpacked([1, 2], v), 2**64, f"n must be an integer {_U64}, found {2**64}"),
], ids=["int64-above", "int64-below", "int64-keyword", "uint64-below", "uint64-above"])
def test_an_int_past_the_width_it_is_read_as_is_refused_naming_it(call, value, refused):
    with pytest.raises(ValueError) as err:
        call(value)
    assert str(err.value) == refused


def test_the_ints_at_the_edges_of_the_width_are_read_as_they_are():
    assert list(tp.parallel_chunks(3, fail_at=2**63 - 1)) == [3.0]
    assert list(tp.parallel_chunks(3, fail_at=-2**63)) == [3.0]
    assert tp.unpacked([], 0) == ()
    with pytest.raises(ValueError, match=rf"^not enough values to unpack \(expected {2**64 - 1}, "
                                         r"got 2\)$"):
        tp.unpacked([1, 2], 2**64 - 1)


def test_error_raised_inside_except_has_context():
    with pytest.raises(ValueError, match="outer") as err:
        tp.fail_in_except()
    assert isinstance(err.value.__context__, KeyError)


def test_assertions_vanish_under_optimize():
    with pytest.raises(AssertionError, match="not ok"):
        tp.checked(False)
    code = "from nimbrel._testing import _toolkit_probe as tp; tp.checked(False); print('ran')"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.strip() == "ran"


def test_warning_points_at_caller():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tp.warn_me("careful")
    assert [str(w.message) for w in caught] == ["careful"]
    assert caught[0].category is UserWarning
    assert caught[0].filename == __file__


def test_functions_pickle_by_reference_and_wrap():
    assert pickle.loads(pickle.dumps(ao.unique)) is ao.unique

    @functools.wraps(ao.shift_indexes)
    def wrapper(*args, **kwargs):
        return ao.shift_indexes(*args, **kwargs)

    assert wrapper.__name__ == "shift_indexes"
    assert inspect.signature(wrapper) == inspect.signature(ao.shift_indexes)
    assert list(wrapper([3], [1])) == [2]


class TestClasses:
    def test_abstract_base_refuses_instantiation(self):
        with pytest.raises(TypeError, match="abstract"):
            tp.ProbeBase()
        assert tp.ProbeBase.__doc__ == "An abstract base built in C++."
        assert tp.ProbeBase.LIMIT == 3
        assert tp.ProbeBase.__annotations__ == {"LIMIT": "int"}

    def test_methods_properties_class_and_static_methods(self):
        sq = tp.ProbeSquare(3)
        assert sq.area() == 9.0
        assert sq.perimeter == 12.0
        sq.perimeter = 8
        assert sq.side == 2.0
        assert tp.ProbeSquare.unit().side == 1.0
        assert tp.ProbeSquare.sides() == sq.sides() == 4
        assert type(sq).__mro__[1] is tp.ProbeBase
        assert tp.ProbeSquare.area.__qualname__ == "ProbeSquare.area"
        assert str(inspect.signature(tp.ProbeSquare.__init__)) == "(self, side: 'float' = 1.0)"
        assert str(inspect.signature(sq.area)) == "()"

    def test_super_from_cpp_and_python_subclass(self):
        assert tp.ProbeSquare(2).describe() == "square/base:4.0"

        class Doubled(tp.ProbeSquare):
            def area(self):
                return 2 * super().area()

        d = Doubled(2)
        assert d.area() == 8.0
        assert d.describe() == "square/base:8.0"

    def test_instances_pickle(self):
        sq = pickle.loads(pickle.dumps(tp.ProbeSquare(5)))
        assert sq.area() == 25.0

    def test_scikit_learn_estimator_protocol(self):
        est = tp.ProbeEstimator(alpha=2, name="y")
        assert est.get_params() == {"alpha": 2.0, "name": "y"}
        assert repr(est) == "ProbeEstimator(alpha=2.0, name='y')"
        other = clone(est)
        assert other is not est and other.get_params() == est.get_params()
        with pytest.raises(TypeError, match="expected str, got int"):
            tp.ProbeEstimator(name=1)


def test_class_decorators_apply_nearest_first():
    assert tp.ProbeTagged.order == ["inner", "outer"]
    assert tp.ProbeTagged.__module__ == "nimbrel._testing._toolkit_probe"
