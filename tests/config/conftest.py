import pytest


@pytest.fixture(autouse=True)
def isolated(isolated_process):
    """Every test here gets its own home, working directory and configuration state."""
    return isolated_process


def records(config):
    return [(r["section"], r["name"], r["value"]) for r in config.config_as_list]
