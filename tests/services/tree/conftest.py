# The tree service tests get the same autouse isolation as the tree tests.
from ...tree.conftest import isolated  # noqa: F401
