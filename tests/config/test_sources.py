"""Where configuration comes from: the six sources, their order, and the one
object per process that every construction rebuilds."""

import configparser

import pytest

import nimbrel.configuration as cfgmod
from nimbrel.configuration import NimbrelConfiguration, Singleton

from .conftest import records


def write(path, text):
    path.write_text(text)
    return path


def test_nothing_configured_gives_an_empty_list():
    assert NimbrelConfiguration().config_as_list == []


def test_module_and_class_shape():
    assert cfgmod.__file__.endswith(".so")
    assert type(NimbrelConfiguration) is Singleton
    assert Singleton.__bases__ == (type,)
    assert NimbrelConfiguration.__bases__ == (object,)
    assert cfgmod.get_library_code() == "nimbrel"


@pytest.mark.parametrize(
    "params, expected",
    [
        ({"aws__region": "eu"}, [("aws", "region", "eu")]),
        ({"cache_dir": "/c"}, [("default", "cache_dir", "/c")]),
        ({"a__b__c": 1}, [("a", "b", 1)]),
        ({"__x": 2}, [("", "x", 2)]),
        ({"Region": "r"}, [("default", "Region", "r")]),
        ({"cache_dir": None}, [("default", "cache_dir", None)]),
    ],
)
def test_keyword_parameter_names(params, expected):
    assert records(NimbrelConfiguration(**params)) == expected


def test_keyword_case_is_kept_and_lookups_are_exact():
    cfg = NimbrelConfiguration(Region="r")
    assert cfg.get_param("region") is None
    assert cfg.get_param("Region") == "r"


@pytest.mark.parametrize(
    "variable, expected",
    [
        ("NIMBREL_AWS__REGION", ("aws", "region")),
        ("NIMBREL_CACHE_DIR", ("default", "cache_dir")),
        ("NIMBREL_AZURE__STORAGE_CONNECTION_STRING", ("azure", "storage_connection_string")),
        ("NIMBREL_DATABRICKS__API_KEY", ("databricks", "api_key")),
        # the prefix is removed once, whatever follows it
        ("NIMBREL_NIMBREL_X", ("default", "nimbrel_x")),
        ("NIMBREL_CONFIG_PATH", ("default", "config_path")),
    ],
)
def test_environment_variable_names(monkeypatch, variable, expected):
    monkeypatch.setenv(variable, "v")
    assert records(NimbrelConfiguration()) == [expected + ("v",)]


def test_prefix_in_small_letters_is_ignored(monkeypatch):
    monkeypatch.setenv("nimbrel_cache_dir", "/c")
    assert NimbrelConfiguration().config_as_list == []


def test_every_source_in_priority_order(isolated, monkeypatch):
    """Keyword, dictionary, variable, configured file, working directory, home."""
    elsewhere = isolated["tmp"] / "elsewhere"
    elsewhere.mkdir()
    write(elsewhere / ".nimbrel.config", "[misc]\ncache_dir=/file\n")
    write(isolated["cwd"] / ".nimbrel.config", "[misc]\ncache_dir=/cwd\n")
    write(isolated["home"] / ".nimbrel.config", "[misc]\ncache_dir=/home\n")
    monkeypatch.setenv("NIMBREL_CACHE_DIR", "/env")
    cfg = NimbrelConfiguration(
        str(elsewhere), {"misc": {"cache_dir": "/dict"}}, cache_dir="/kw"
    )
    assert [r[2] for r in records(cfg)] == ["/kw", "/dict", "/env", "/file", "/cwd", "/home"]
    assert cfg.get_param("cache_dir") == "/kw"
    assert cfg.get_param_str("cache_dir", "misc") == "/dict"


def test_working_directory_that_is_home_is_read_twice(isolated, monkeypatch):
    write(isolated["home"] / ".nimbrel.config", "[aws]\nregion=eu\n")
    monkeypatch.chdir(isolated["home"])
    assert records(NimbrelConfiguration()) == [("aws", "region", "eu")] * 2


@pytest.mark.parametrize("kind", ["file", "directory", "nothing"])
def test_configured_path(isolated, kind):
    named = isolated["tmp"] / "any-name.ini"
    write(named, "[aws]\nregion=from-file\n")
    folder = isolated["tmp"] / "folder"
    folder.mkdir()
    write(folder / ".nimbrel.config", "[aws]\nregion=from-folder\n")
    path, expected = {
        "file": (named, [("aws", "region", "from-file")]),
        "directory": (folder, [("aws", "region", "from-folder")]),
        "nothing": (isolated["tmp"] / "missing", []),
    }[kind]
    assert records(NimbrelConfiguration(config_file_path=str(path))) == expected


def test_configured_path_is_not_expanded(isolated):
    write(isolated["home"] / "x.ini", "[aws]\nregion=eu\n")
    assert records(NimbrelConfiguration(config_file_path="~/x.ini")) == []


def test_argument_path_wins_over_the_path_variable(isolated, monkeypatch):
    write(isolated["tmp"] / "a.ini", "[s]\nk=arg\n")
    write(isolated["tmp"] / "b.ini", "[s]\nk=var\n")
    monkeypatch.setenv("NIMBREL_CONFIG_PATH", str(isolated["tmp"] / "b.ini"))
    # the variable still yields its own record through the prefix rule
    assert records(NimbrelConfiguration(str(isolated["tmp"] / "a.ini")))[1:] == [("s", "k", "arg")]
    NimbrelConfiguration.clear_instance()
    assert records(NimbrelConfiguration(""))[1:] == [("s", "k", "var")]


def test_path_given_later_counts_from_the_next_construction(isolated):
    write(isolated["tmp"] / "a.ini", "[s]\nk=a\n")
    cfg = NimbrelConfiguration()
    assert NimbrelConfiguration(str(isolated["tmp"] / "a.ini")) is cfg
    assert cfg.config_as_list == []
    NimbrelConfiguration()
    assert records(cfg) == [("s", "k", "a")]
    assert cfg.config_file_path == str(isolated["tmp"] / "a.ini")


def test_inputs_accumulate_until_clear_instance():
    first = NimbrelConfiguration(cache_dir="/a", x=1)
    assert NimbrelConfiguration(cache_dir="/b") is first
    assert NimbrelConfiguration().get_param("cache_dir") == "/b"
    # a name given again keeps its place
    assert list(first.init_params) == ["cache_dir", "x"]
    NimbrelConfiguration.clear_instance()
    fresh = NimbrelConfiguration()
    assert fresh is not first
    assert fresh.init_params == {} and fresh.config_as_list == []
    # the old object stays usable, construction no longer returns it
    first.add_params(y=2)
    assert first.get_param("y") == 2


def test_dictionary_sections_are_replaced_whole():
    NimbrelConfiguration(config_dict={"aws": {"region": "eu"}, "gcp": {"client_id": "c"}})
    cfg = NimbrelConfiguration(config_dict={"aws": {"access_key_id": "k"}})
    assert records(cfg) == [("aws", "access_key_id", "k"), ("gcp", "client_id", "c")]


def test_the_environment_and_files_are_read_at_every_construction(isolated, monkeypatch):
    cfg = NimbrelConfiguration()
    monkeypatch.setenv("NIMBREL_AWS__REGION", "eu")
    write(isolated["cwd"] / ".nimbrel.config", "[aws]\nregion=us\n")
    NimbrelConfiguration()
    assert records(cfg) == [("aws", "region", "eu"), ("aws", "region", "us")]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: NimbrelConfiguration(config_file_path=b"x"),
         "Argument 'config_file_path' has incorrect type (expected str, got bytes)"),
        (lambda: NimbrelConfiguration(None, []),
         "Argument 'config_dict' has incorrect type (expected dict, got list)"),
        (lambda: cfgmod._parse_dict(None),
         "Argument 'config' has incorrect type (expected dict, got NoneType)"),
        (lambda: NimbrelConfiguration("a", {}, "extra"),
         "__init__() takes at most 3 positional arguments (4 given)"),
    ],
)
def test_argument_types_are_refused(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_later_constructions_check_arguments_before_changing_anything(tmp_path):
    cfg = NimbrelConfiguration(x=1)
    with pytest.raises(TypeError, match="config_file_path"):
        NimbrelConfiguration(tmp_path, y=2)
    with pytest.raises(TypeError, match="config_dict"):
        cfg.add_params(None, type("D", (dict,), {})(), y=2)
    assert "y" not in cfg.init_params


def test_refused_file_at_first_construction_registers_nothing(isolated):
    bad = write(isolated["cwd"] / ".nimbrel.config", "[aws]\nregion=eu\nregion=us\n")
    with pytest.raises(configparser.DuplicateOptionError):
        NimbrelConfiguration(x=1)
    bad.unlink()
    assert NimbrelConfiguration().init_params == {}


def test_refused_file_at_a_later_construction(isolated):
    cfg = NimbrelConfiguration(config_file_path=str(isolated["tmp"]))
    write(isolated["tmp"] / ".nimbrel.config", "no section header\n")
    write(isolated["home"] / ".nimbrel.config", "[s]\nk=home\n")
    with pytest.raises(configparser.MissingSectionHeaderError):
        NimbrelConfiguration(x=1)
    # inputs are merged, records stop before the refused file
    assert records(cfg) == [("default", "x", 1)]


@pytest.mark.parametrize("section", ["text", 5, None])
def test_dictionary_section_that_is_not_a_mapping(section):
    with pytest.raises(TypeError, match="is not a mapping"):
        NimbrelConfiguration(config_dict={"aws": section})
    assert NimbrelConfiguration().init_config_dict == {}


def test_parse_dict_keeps_names_as_given():
    assert cfgmod._parse_dict({"A__B": {"Name__x": 1}}) == [
        {"section": "A__B", "name": "Name__x", "value": 1}
    ]


def test_each_class_on_singleton_has_its_own_object():
    class Derived(NimbrelConfiguration):
        pass

    class Plain(metaclass=Singleton):
        def __init__(self, value=0):
            self.value = value

    try:
        base = NimbrelConfiguration(x=1)
        derived = Derived(x=2)
        assert derived is not base and Derived() is derived
        assert base.get_param("x") == 1
        plain = Plain(1)
        # no add_params: later arguments are ignored
        assert Plain(2) is plain and plain.value == 1
    finally:
        Derived.clear_instance()
        Singleton._instances.pop(Plain, None)
