"""The coreset tree and what the services that build trees share with it."""

from nimbrel.core.tree.common import TreeOptimizedFor

__all__ = ["TreeOptimizedFor"]
