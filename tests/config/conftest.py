import os

import pytest

from nimbrel.configuration import NimbrelConfiguration


@pytest.fixture(autouse=True)
def isolated(tmp_path, monkeypatch):
    """A process with its own home and working directory, no NIMBREL_* variables
    and no configuration object yet."""
    home = tmp_path / "home"
    cwd = tmp_path / "cwd"
    home.mkdir()
    cwd.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(cwd)
    for name in list(os.environ):
        if name.upper().startswith("NIMBREL_"):
            monkeypatch.delenv(name)
    NimbrelConfiguration.clear_instance()
    yield {"home": home, "cwd": cwd, "tmp": tmp_path}
    NimbrelConfiguration.clear_instance()


def records(config):
    return [(r["section"], r["name"], r["value"]) for r in config.config_as_list]
