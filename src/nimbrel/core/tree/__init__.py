"""The coreset tree and what the services that build trees share with it."""

from nimbrel.core.tree._build import ALREADY_BUILT, TreeBuilder, distinct_labels, present_labels
from nimbrel.core.tree._chunks import n_rows
from nimbrel.core.tree._node import Node, index_array
from nimbrel.core.tree._tree import CoresetTree, missing_target
from nimbrel.core.tree.common import TreeOptimizedFor, nodes_below

__all__ = ["CoresetTree", "Node", "TreeBuilder", "TreeOptimizedFor", "nodes_below",
           "ALREADY_BUILT", "distinct_labels", "index_array", "missing_target", "n_rows",
           "present_labels"]
