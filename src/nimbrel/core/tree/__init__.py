"""The coreset tree and what the services that build trees share with it."""

from nimbrel.core.tree.common import TreeOptimizedFor, nodes_below
from nimbrel.core.tree._node import Node
from nimbrel.core.tree._tree import CoresetTree
from nimbrel.core.tree._build import TreeBuilder

__all__ = ["CoresetTree", "Node", "TreeBuilder", "TreeOptimizedFor", "nodes_below"]
