"""A tree service built from query results: read in chunks of the service's
chunk size, then extended from the local copy by a partial build."""

import numpy as np

from ..services.tree._tree_services import frame, lg


def test_tree_service_builds_from_queries_and_extends_from_the_local_copy(warehouse, credentials,
                                                                          tmp_path):
    data = frame(1300)
    data["colour"] = data["colour"].fillna("none")
    warehouse.add("select * from t", data)
    service = lg(chunk_size=500)
    service.build_from_databricks("select * from t", catalog="c", schema="s", http_path="/p",
                                  local_copy_dir=tmp_path, verbose=0)
    tree = service.trees[0]
    assert len(tree.tree[0]) == 2 and len(tree.buffer_node.build_indexes) == 300
    # Query results are fetched a chunk of the tree at a time.
    assert set(warehouse.fetch_sizes) == {500}

    warehouse.results.clear()  # the copy alone must do
    service.partial_build_from_databricks("select * from t", catalog="c", schema="s",
                                          http_path="/p", local_copy_dir=tmp_path, verbose=0)
    assert len(tree.tree[0]) == 5 and len(tree.buffer_node.build_indexes) == 100
    coreset = service.get_coreset(level=0)
    assert sum(coreset["n_represents"].values()) == 2600
    assert np.all(np.diff(coreset["ind"]) > 0)
