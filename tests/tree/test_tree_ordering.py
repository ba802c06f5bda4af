"""Ordering guarantees the resampling relies on, and trees that do not depend
on the number of threads."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from ._builders import MANAGERS, feed, lg_builder, make_manager


def _increasing(a):
    return bool(np.all(np.diff(a) > 0))


@pytest.mark.parametrize("kind", MANAGERS)
def test_levels_read_in_ascending_index_order(tmp_path, kind):
    manager = make_manager(kind, tmp_path)
    builder = lg_builder(manager)
    builder.build(feed(manager, [2500, 3000]))
    tree = builder.trees[0]
    for level in tree.tree:
        for node in level:
            assert _increasing(node.build_indexes) and _increasing(node.preprocessed_indexes)
            assert _increasing(node.coreset_idxs)
    for level in range(tree.get_max_level() + 1):
        nodes, _, _, buffer = tree.get_all_nodes_at_some_generalised_level(level)
        nodes.append(buffer)
        # Leaf order, level order and the buffer last are ascending index order.
        assert _increasing(np.concatenate([n.coreset_idxs for n in nodes]))
        # Each round of a node sample is distinct ascending positions, so the
        # draws of all nodes, mapped to indexes, ascend too: they pair with the
        # rows the store returns for them, which come sorted and once each.
        rounds = [n.coreset.sample(coreset_size=(3, 40), random_state=level) for n in nodes]
        for r in range(3):
            drawn = np.concatenate([n.preprocessed_indexes[pos[r]]
                                    for n, (pos, _) in zip(nodes, rounds)])
            assert _increasing(drawn)
            rows = manager.get_by_index(np.concatenate([drawn[::-1], drawn[:5]]))
            assert _increasing(rows.ind) and np.isin(rows.ind, drawn).all()
            # Inner pools and the buffer are stored whole (a leaf's pool is its
            # chunk, of which only the samples are kept).
            whole = np.concatenate([n.preprocessed_indexes[pos[r]] for n, (pos, _)
                                    in zip(nodes, rounds) if n.height != 0])
            assert np.isin(whole, rows.ind).all()


_DIGESTS = textwrap.dedent("""
    import hashlib, json, sys
    sys.path.insert(0, sys.argv[1])
    from tests.tree._builders import feed, lg_builder, make_manager
    from nimbrel.services.common import SampleParamsClassification
    out = {}
    for kind in ("memory", "hdf5", "sqlite"):
        for n_jobs in (None, 3):
            manager = make_manager(kind, f"{kind}-{n_jobs}")
            builder = lg_builder(manager, chunk_size=700, chunk_sample_ratio=0.1,
                                 optimized_for=["training", "cleaning"],
                                 sample_params=[SampleParamsClassification(coreset_size=200),
                                                SampleParamsClassification(coreset_size=0.5)])
            builder.build(feed(manager, [2500, 1800]), n_jobs=n_jobs)
            builder.build(feed(manager, [1500], seed=2), partial=True, n_jobs=n_jobs)
            text = json.dumps(builder.to_state(), sort_keys=True)
            out[f"{kind}-{n_jobs}"] = hashlib.sha256(text.encode()).hexdigest()
    print(json.dumps(out))
""")


def _digests(threads, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("NIMBREL_")}
    env["HOME"] = str(tmp_path)
    env["NIMBREL_NUM_THREADS"] = str(threads)
    work = tmp_path / f"threads-{threads}"
    work.mkdir()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", _DIGESTS, root], env=env, cwd=work,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_trees_do_not_depend_on_threads(tmp_path):
    """The same trees whatever the kernels' thread count and whether the
    trees of a chunk are computed on one thread or several."""
    one = _digests(1, tmp_path)
    many = _digests(6, tmp_path)
    assert one == many
    per_store = {}
    for key, digest in one.items():
        per_store.setdefault(key.split("-")[0], set()).add(digest)
    assert all(len(d) == 1 for d in per_store.values()), per_store
    assert len({d for ds in per_store.values() for d in ds}) == 1
