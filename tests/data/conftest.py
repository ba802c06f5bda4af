import os

import pytest

from nimbrel.configuration import NimbrelConfiguration


@pytest.fixture(autouse=True)
def isolated(tmp_path, monkeypatch):
    """Own home and working directory, no NIMBREL_* variables, no configuration object."""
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
    yield {"home": home, "cwd": cwd}
    NimbrelConfiguration.clear_instance()
