"""Writing configuration files: the merged configuration, one parameter in the
file that takes precedence, and what must hold for every file written."""

import os
import stat
import subprocess
import sys

import numpy as np
import pytest

from nimbrel.configuration import NimbrelConfiguration, _parse_file

update = NimbrelConfiguration._update_create_config_file_by_name


def read_back(path):
    return [(r["section"], r["name"], r["value"]) for r in _parse_file(str(path))]


def saved(tmp_path, **config):
    cfg = NimbrelConfiguration(**config)
    path = tmp_path / "saved.ini"
    cfg.save_to_file(str(path))
    return path.read_text()


def with_records(*records):
    cfg = NimbrelConfiguration()
    cfg.config_as_list = [{"section": s, "name": n, "value": v} for s, n, v in records]
    return cfg


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# --- save_to_file ---------------------------------------------------------------


def test_save_orders_and_keeps_the_highest_priority_value(tmp_path):
    cfg = with_records(("aws", "region", "x"), ("aws", "region", "y"), ("aws", "access_key_id", "k"))
    cfg.save_to_file(tmp_path / "c")
    assert (tmp_path / "c").read_text() == "[aws]\n  access_key_id=k\n  region=x\n"


def test_save_every_source(isolated, tmp_path, monkeypatch):
    (isolated["home"] / ".nimbrel.config").write_text("[gcp]\nclient_id=home\n")
    monkeypatch.setenv("NIMBREL_AWS__REGION", "env")
    text = saved(tmp_path, aws__region="kw", none_value=None, conn="a=b;c=d")
    assert text == (
        "[aws]\n  region=kw\n"
        "[default]\n  conn=a=b;c=d\n  none_value=None\n"
        "[gcp]\n  client_id=home\n"
    )


def test_save_empty_configuration_gives_an_empty_file(tmp_path):
    assert saved(tmp_path) == ""


def test_same_name_in_neighbouring_sections_is_kept(tmp_path):
    cfg = with_records(("gcp", "client_id", "a"), ("gcs", "client_id", "b"))
    cfg.save_to_file(tmp_path / "c")
    assert read_back(tmp_path / "c") == [("gcp", "client_id", "a"), ("gcs", "client_id", "b")]


def test_sections_that_prefix_each_other_stay_together(tmp_path):
    cfg = with_records(("awsx", "a", "1"), ("aws", "region", "eu"), ("aws", "b", "2"))
    cfg.save_to_file(tmp_path / "c")
    assert read_back(tmp_path / "c") == [
        ("aws", "b", "2"), ("aws", "region", "eu"), ("awsx", "a", "1")]


def test_records_without_a_readable_form_are_left_out(tmp_path):
    cfg = with_records(("", "x", "1"), ("s", "", "2"), ("s", "k", "3"))
    cfg.save_to_file(tmp_path / "c")
    assert read_back(tmp_path / "c") == [("s", "k", "3")]


ROUND_TRIP_VALUES = ["50%", "%(name)s", "100%%", "grüße ✓ 東京", "k=v;a=b", "#x ;y", "", "None"]


@pytest.mark.parametrize("value", ROUND_TRIP_VALUES)
def test_save_round_trip(tmp_path, value):
    cfg = with_records(("aws", "name", value), ("awsx", "name", "other"))
    cfg.save_to_file(tmp_path / "c")
    assert read_back(tmp_path / "c") == [("aws", "name", value), ("awsx", "name", "other")]


@pytest.mark.parametrize("value", ROUND_TRIP_VALUES)
def test_update_round_trip(tmp_path, value):
    path = tmp_path / "c"
    update(str(path), "aws", "name", "first")
    update(str(path), "awsx", "name", "other")
    update(str(path), "aws", "name", value)
    assert read_back(path) == [("aws", "name", value), ("awsx", "name", "other")]


def test_percent_in_a_saved_value_keeps_later_constructions_working(isolated):
    NimbrelConfiguration(misc__cache_dir="/tmp/50%")
    NimbrelConfiguration().save_to_file(isolated["cwd"] / ".nimbrel.config")
    NimbrelConfiguration.update_create_config_file(NimbrelConfiguration(), "misc", "dir_path", "90%")
    NimbrelConfiguration.clear_instance()
    cfg = NimbrelConfiguration()
    assert cfg.get_param("cache_dir", "misc") == "/tmp/50%"
    assert cfg.get_param("dir_path", "misc") == "90%"


@pytest.mark.parametrize(
    "record, message",
    [
        (("aws", "region", "eu\n[gcp]"), "value of parameter 'region' in section 'aws'"),
        (("aws", "region", "a\rb"), "value of parameter 'region'"),
        (("aws", "re\ngion", "x"), "Parameter name 're\\\\ngion'"),
        (("aws]\n[x", "region", "x"), "Section name 'aws]\\\\n\\[x'"),
    ],
)
def test_line_breaks_are_refused_and_the_file_is_untouched(tmp_path, record, message):
    path = tmp_path / "c"
    path.write_text("[keep]\nk=v\n")
    with pytest.raises(ValueError, match=message):
        with_records(("a", "b", "c"), record).save_to_file(path)
    with pytest.raises(ValueError, match=message):
        update(str(path), *record)
    assert path.read_text() == "[keep]\nk=v\n"


def test_secret_values_are_not_echoed_in_errors(tmp_path):
    with pytest.raises(ValueError) as err:
        update(str(tmp_path / "c"), "aws", "secret_access_key", "s3cr3t\nx")
    assert "s3cr3t" not in str(err.value)


@pytest.mark.parametrize(
    "section, name, message",
    [
        pytest.param(5, "region", r"Section name must be a str, not int \(5\)", id="int-section"),
        pytest.param(None, "region", r"Section name must be a str, not NoneType \(None\)",
                     id="none-section"),
        pytest.param("aws", b"region", r"Parameter name must be a str, not bytes \(b'region'\)",
                     id="bytes-name"),
        pytest.param("aws", ("region",),
                     r"Parameter name must be a str, not tuple \(\('region',\)\)", id="tuple-name"),
    ],
)
def test_names_that_are_not_text_are_refused(tmp_path, section, name, message):
    folder = tmp_path / "w"
    folder.mkdir()
    path = folder / "c"
    path.write_text("[keep]\nk=v\n")
    with pytest.raises(TypeError, match=message):
        with_records(("a", "b", "c"), (section, name, "v")).save_to_file(path)
    with pytest.raises(TypeError, match=message):
        update(str(path), section, name, "v")
    assert path.read_text() == "[keep]\nk=v\n"
    # refused before the disk is touched: not even a lock file
    assert [p.name for p in folder.iterdir()] == ["c"]


def test_text_of_a_str_subclass_is_a_name(tmp_path):
    section, name = np.str_("aws"), np.str_("region")
    with_records((section, name, "eu")).save_to_file(tmp_path / "saved")
    update(str(tmp_path / "updated"), section, name, "eu")
    assert read_back(tmp_path / "saved") == read_back(tmp_path / "updated") == [("aws", "region", "eu")]


# --- _update_create_config_file_by_name ------------------------------------------


@pytest.mark.parametrize(
    "before, after",
    [
        pytest.param("[aws]\n  region=us\n  b=1\n", "[aws]\n  region=eu\n  b=1\n", id="update"),
        pytest.param("[aws]\nregion=us", "[aws]\nregion=eu\n", id="no-last-line-end"),
        pytest.param("[azure]\nconn=a=b;c=d\n[aws]\n",
                     "[azure]\nconn=a=b;c=d\n[aws]\n\n    region=eu\n", id="insert"),
        pytest.param("[aws]\nregion = a=b\n", "[aws]\nregion = eu\n", id="old-value-with-equals"),
        pytest.param("[gcp]\nx=1\n", "[gcp]\nx=1\n\n[aws]\n    region=eu\n", id="append"),
        pytest.param(None, "\n[aws]\n    region=eu\n", id="missing-file"),
        pytest.param("[aws]\n# region=us\n;region=us\n",
                     "[aws]\n\n    region=eu\n# region=us\n;region=us\n", id="comments"),
        # the same name in another section is not the one to change
        pytest.param("[gcp]\nregion=us\n[aws]\nk=v\n",
                     "[gcp]\nregion=us\n[aws]\n\n    region=eu\nk=v\n", id="other-section"),
        # a section whose name starts like the wanted one is another section
        pytest.param("[awsx]\nk=v\n", "[awsx]\nk=v\n\n[aws]\n    region=eu\n", id="prefix-header"),
        # the reader folds names to small letters: Region is the same setting
        pytest.param("[aws]\nRegion : us\n", "[aws]\nRegion : eu\n", id="other-spelling"),
        # a value running over several lines is replaced whole
        pytest.param("[aws]\nregion = a\n  b\n\n  c\nk=v\n", "[aws]\nregion = eu\nk=v\n",
                     id="multi-line-value"),
        # an indented line of another entry's value is no setting
        pytest.param("[aws]\nnote = x\n  region=us\n", "[aws]\n\n    region=eu\nnote = x\n  region=us\n",
                     id="continuation-looks-like-setting"),
    ],
)
def test_update_file(tmp_path, before, after):
    path = tmp_path / "c"
    if before is not None:
        path.write_text(before)
    update(str(path), "aws", "region", "eu")
    assert path.read_text() == after
    assert ("aws", "region", "eu") in read_back(path)


def test_update_arguments_by_keyword_and_count(tmp_path):
    update(file_path=str(tmp_path / "c"), section_name="s", param_name="k", param_value=5)
    assert read_back(tmp_path / "c") == [("s", "k", "5")]
    with pytest.raises(TypeError, match="takes exactly 4 positional arguments"):
        update(str(tmp_path / "c"), "s", "k")


@pytest.mark.parametrize("section, name", [("", "k"), ("s", "")])
def test_update_refuses_names_the_reader_cannot_read(tmp_path, section, name):
    with pytest.raises(ValueError, match="must not be empty"):
        update(str(tmp_path / "c"), section, name, "v")
    assert not (tmp_path / "c").exists()


# --- which file --------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["file", "directory", "empty-directory", "unset", "cwd"])
def test_top_priority_file_path(isolated, monkeypatch, kind):
    folder = isolated["tmp"] / "folder"
    folder.mkdir()
    named = isolated["tmp"] / "named.ini"
    if kind == "file":
        named.write_text("")
        monkeypatch.setenv("NIMBREL_CONFIG_PATH", str(named))
        expected = str(named)
    elif kind == "directory":
        (folder / ".nimbrel.config").write_text("")
        monkeypatch.setenv("NIMBREL_CONFIG_PATH", str(folder))
        expected = str(folder / ".nimbrel.config")
    elif kind == "empty-directory":
        monkeypatch.setenv("NIMBREL_CONFIG_PATH", str(folder))
        expected = str(isolated["home"] / ".nimbrel.config")
    elif kind == "cwd":
        (isolated["cwd"] / ".nimbrel.config").write_text("")
        expected = str(isolated["cwd"] / ".nimbrel.config")
    else:
        expected = str(isolated["home"] / ".nimbrel.config")
    assert NimbrelConfiguration.top_priority_file_path() == expected


def test_update_create_config_file_edits_the_file_that_takes_precedence(isolated):
    cwd_file = isolated["cwd"] / ".nimbrel.config"
    cwd_file.write_text("[aws]\nregion=us\n")
    cfg = NimbrelConfiguration(config_file_path=str(isolated["tmp"]))
    cfg.update_create_config_file("aws", "region", "eu")
    assert cwd_file.read_text() == "[aws]\nregion=eu\n"
    # memory is not rebuilt until the next construction
    assert cfg.get_param("region") == "us"
    assert NimbrelConfiguration().get_param("region") == "eu"


def test_update_create_config_file_creates_the_home_file(isolated):
    NimbrelConfiguration().update_create_config_file("databricks", "api_key", "t0ken")
    home_file = isolated["home"] / ".nimbrel.config"
    assert home_file.read_text() == "\n[databricks]\n    api_key=t0ken\n"


# --- the files themselves -----------------------------------------------------------


@pytest.mark.parametrize("writer", ["save", "update"])
def test_new_files_are_readable_by_their_owner_only(tmp_path, writer):
    path = tmp_path / "c"
    if writer == "save":
        NimbrelConfiguration(aws__secret_access_key="s").save_to_file(str(path))
    else:
        update(str(path), "aws", "secret_access_key", "s")
    assert mode(path) == 0o600


@pytest.mark.parametrize("writer", ["save", "update"])
def test_existing_files_keep_their_permission_bits(tmp_path, writer):
    path = tmp_path / "c"
    path.write_text("[aws]\nregion=us\n")
    os.chmod(path, 0o640)
    if writer == "save":
        NimbrelConfiguration(x=1).save_to_file(str(path))
    else:
        update(str(path), "aws", "region", "eu")
    assert mode(path) == 0o640


def test_a_failed_write_leaves_the_file_whole(tmp_path):
    """A text the file's encoding cannot hold fails while writing; the old file stays."""
    folder = tmp_path / "w"
    folder.mkdir()
    path = folder / "c"
    path.write_text("[aws]\nregion=us\n")
    with pytest.raises(UnicodeEncodeError):
        update(str(path), "aws", "region", "\udc80")
    with pytest.raises(UnicodeEncodeError):
        NimbrelConfiguration(x="\udc80").save_to_file(str(path))
    assert path.read_text() == "[aws]\nregion=us\n"
    # no temporary file is left; the update's lock file stays for later updates
    assert sorted(p.name for p in folder.iterdir()) == ["c", "c.lock"]


def test_writing_through_a_symbolic_link_keeps_the_link(tmp_path):
    real = tmp_path / "real.ini"
    real.write_text("[aws]\nregion=us\n")
    link = tmp_path / "link.ini"
    link.symlink_to(real)
    update(str(link), "aws", "region", "eu")
    assert link.is_symlink()
    assert real.read_text() == "[aws]\nregion=eu\n"


@pytest.mark.parametrize("target", ["directory", "missing-directory"])
def test_unwritable_targets_fail_and_leave_nothing(tmp_path, target):
    folder = tmp_path / "w"
    folder.mkdir()
    path = folder / "dir" if target == "directory" else folder / "nope" / "c"
    if target == "directory":
        path.mkdir()
    with pytest.raises(OSError):
        NimbrelConfiguration(x=1).save_to_file(str(path))
    assert [p.name for p in folder.iterdir()] == (["dir"] if target == "directory" else [])


@pytest.mark.parametrize("writer", ["save", "update"])
def test_writes_remove_what_killed_writers_left(tmp_path, writer):
    done = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)
    stray = tmp_path / f".nimbrel-{int(done.stdout)}-0123456789abcdef.tmp"
    stray.write_text("[aws]\n  secret_access_key=s\n")
    path = tmp_path / "c"
    if writer == "save":
        NimbrelConfiguration(x=1).save_to_file(str(path))
    else:
        update(str(path), "aws", "region", "eu")
    assert not stray.exists()
