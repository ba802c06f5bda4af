import pytest

from nimbrel.core.coreset import _tall


@pytest.fixture
def small_blocks(monkeypatch):
    """Blocks of rows of `_tall._MIN_BLOCK_ROWS` rows whatever BLAS's thread
    count: small inputs are then read in several blocks."""
    monkeypatch.setattr(_tall, "_BLOCK_ELEMENTS", 1)
    monkeypatch.setattr(_tall, "_THREADED_BLOCK_ELEMENTS", 1)
