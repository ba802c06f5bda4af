import pytest


@pytest.fixture
def isolated(isolated_process):
    """A test with its own home, working directory and configuration state."""
    return isolated_process
