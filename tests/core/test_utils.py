"""Package utilities."""

import inspect
import re
import warnings

import pytest

from nimbrel.utils import colored, localtime, telemetry, user_warning


def test_user_warning_points_at_the_callers_line():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        user_warning("check your data")
    assert len(caught) == 1
    w = caught[0]
    assert w.category is UserWarning and str(w.message) == "check your data"
    assert w.filename == __file__


class TestTelemetry:
    def test_transparent_bare_and_with_options(self):
        def f(a, b=2, *, c=3):
            """doc"""
            return a + b + c

        for wrapped in (telemetry(f), telemetry(name="x")(f)):
            assert wrapped(1) == 6 and wrapped(1, 1, c=1) == 3
            assert wrapped.__name__ == "f" and wrapped.__doc__ == "doc"
            assert inspect.signature(wrapped) == inspect.signature(f)

    def test_exceptions_pass_unchanged(self):
        @telemetry
        def boom():
            raise KeyError("k")

        with pytest.raises(KeyError, match="k"):
            boom()

    def test_methods_and_init(self):
        class A:
            @telemetry
            def __init__(self, x):
                self.x = x

            @telemetry
            def get(self):
                return self.x

        assert A(5).get() == 5


def test_colored():
    assert colored("t") == "t"
    assert colored("t", "red") == "\033[31mt\033[0m"
    assert colored("t", "green", ["bold"]) == "\033[32;1mt\033[0m"
    with pytest.raises(ValueError, match="Unknown color"):
        colored("t", "mauve")


def test_localtime_format():
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", localtime())
    assert re.fullmatch(r"\d\d:\d\d", localtime("%H:%M"))
