import pytest


@pytest.fixture(autouse=True)
def isolated(isolated_process):
    """Every test here gets its own home, working directory and configuration state."""
    return isolated_process
