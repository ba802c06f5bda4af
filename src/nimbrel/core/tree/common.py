"""Names shared by the coreset tree and the services that build trees."""

from nimbrel.records import TreeOptimizedFor

__all__ = ["TreeOptimizedFor", "nodes_below"]


def nodes_below(node_address, level):
    """Addresses of the nodes at `level` under the node `node_address`.

    Addresses are (level, position) with levels counted from the root. In a
    binary merge-and-reduce tree the children of (l, p) are (l + 1, 2p) and
    (l + 1, 2p + 1), so the descendants at a deeper level are a contiguous run
    of positions: pure arithmetic, no tree needed. A node exists only when
    both its children do, so every address returned exists in the tree the
    node address came from.
    """
    node_level, position = node_address
    node_level, position, level = int(node_level), int(position), int(level)
    if level < node_level:
        raise ValueError(f"level {level} lies above the node's level {node_level}: "
                         "nodes below it are at its level or deeper")
    span = 1 << (level - node_level)
    return [(level, q) for q in range(position * span, (position + 1) * span)]
