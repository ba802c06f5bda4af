import os

import pytest


@pytest.fixture
def isolated_process(tmp_path, monkeypatch):
    """A process with its own home and working directory, no NIMBREL_* variables
    and no configuration object yet."""
    from nimbrel.configuration import NimbrelConfiguration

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
