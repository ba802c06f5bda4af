"""Lookups and the typed getters' conversions."""

import math

import numpy as np
import pytest

from nimbrel.configuration import NimbrelConfiguration


@pytest.fixture
def config():
    return NimbrelConfiguration(config_dict={"aws": {"region": "y"}}, region="x", empty=None)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("region",), "x"),
        (("region", "aws"), "y"),
        (("region", "AWS", "d"), "d"),  # section case counts
        (("absent", None, "/tmp"), "/tmp"),
        (("empty", None, "/tmp"), None),  # a present None is a match
        (("absent",), None),
    ],
)
def test_get_param(config, args, expected):
    assert config.get_param(*args) == expected


def test_arguments_by_keyword_and_count_errors(config):
    assert config.get_param(name="region", section="aws", default_value=None) == "y"
    with pytest.raises(TypeError, match=r"get_param\(\) takes at least 2 positional"):
        config.get_param()
    with pytest.raises(TypeError, match="unexpected keyword argument 'sect'"):
        config.get_param_int("region", sect="aws")


def lookup(getter, value=None, default=None, present=True):
    kwargs = {"v": value} if present else {}
    cfg = NimbrelConfiguration(**kwargs)
    return getattr(cfg, getter)("v", None, default)


@pytest.mark.parametrize(
    "value, expected",
    [("text", "text"), (5, "5"), (True, "True"), (None, None)],
)
def test_get_param_str(value, expected):
    assert lookup("get_param_str", value) == expected


def test_defaults_go_through_the_conversion():
    assert lookup("get_param_str", default=5, present=False) == "5"
    assert lookup("get_param_bool", default="false", present=False) is False
    assert lookup("get_param_int", default="7", present=False) == 7
    assert lookup("get_param_str", present=False) is None


@pytest.mark.parametrize(
    "value, expected",
    [
        *[(t, False) for t in ["0", "false", "FALSE", "False", "f", "F"]],
        *[(t, True) for t in ["1", "true", "yes", "no", "off", "n", "0.0", "00", " 0 ", ""]],
        ("\udcff", True),  # undecodable bytes from the environment
        (0, False), (0.0, False), ([], False), (1, True), (-1, True), (None, None),
    ],
)
def test_get_param_bool(value, expected):
    assert lookup("get_param_bool", value) is expected


@pytest.mark.parametrize(
    "value, expected",
    [("42", 42), (" 42 ", 42), ("-7", -7), (4.9, 4), (-4.9, -4), (True, 1), (np.int64(3), 3), (None, None)],
)
def test_get_param_int(value, expected):
    result = lookup("get_param_int", value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    "value, error",
    [("4.2", ValueError), ("", ValueError), ("word", ValueError), ([1], TypeError)],
)
def test_get_param_int_errors(value, error):
    with pytest.raises(error):
        lookup("get_param_int", value)


@pytest.mark.parametrize(
    "value, expected",
    [("2.5", 2.5), ("1e3", 1000.0), (3, 3.0), (False, 0.0), (" -1.5 ", -1.5), ("inf", math.inf),
     (np.float64(2.5), 2.5)],
)
def test_get_param_float(value, expected):
    result = lookup("get_param_float", value)
    assert result == expected and type(result) is float


@pytest.mark.parametrize("value, error", [("abc", ValueError), ({}, TypeError)])
def test_get_param_float_errors(value, error):
    with pytest.raises(error):
        lookup("get_param_float", value)


def test_values_from_the_environment_are_text(monkeypatch):
    monkeypatch.setenv("NIMBREL_WORKERS", "8")
    cfg = NimbrelConfiguration()
    assert cfg.get_param("workers") == "8"
    assert cfg.get_param_int("workers") == 8


def test_getters_do_not_rebuild(monkeypatch):
    cfg = NimbrelConfiguration()
    monkeypatch.setenv("NIMBREL_WORKERS", "8")
    assert cfg.get_param("workers") is None


def test_clear_instance_without_an_object(isolated):
    NimbrelConfiguration.clear_instance()  # no object yet: nothing to forget
    first = NimbrelConfiguration(region="kw")
    NimbrelConfiguration.clear_instance()
    NimbrelConfiguration.clear_instance()  # clearing twice is harmless
    (isolated["home"] / ".nimbrel.config").write_text("[default]\nregion=home\n")
    second = NimbrelConfiguration()
    assert second is not first
    # the keyword parameters given before the reset are gone; the file is read as it is now
    assert second.get_param("region") == "home"
    assert second.config_as_list == [{"section": "default", "name": "region", "value": "home"}]
    assert NimbrelConfiguration() is second
