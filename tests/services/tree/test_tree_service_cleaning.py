"""Cleaning samples: the most important rows of the cleaning tree, per class
as asked, never the same row twice (also across a save and load)."""

import threading

import numpy as np
import pytest

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._tree_services import frame, lg

LABELS = ("a", "b", "c")
SHARES = (0.6, 0.01, 0.39)


def _service(optimized_for=("training", "cleaning")):
    service = lg(chunk_size=1000, optimized_for=list(optimized_for))
    service.build_from_df(frame(3400, labels=LABELS, weights=SHARES), verbose=0)
    return service


def _candidates(service):
    """{index: label} of every row the cleaning tree offers."""
    tree = service.trees[-1]
    nodes = tree.tree[0] + [tree.buffer_node]
    ind = np.unique(np.concatenate([n.coreset_idxs for n in nodes]))
    rows = service.data_manager.get_by_index(ind)
    return dict(zip(np.asarray(rows.ind).tolist(), np.asarray(rows.y).tolist()))


def _counts(result):
    labels, counts = np.unique(result["y"], return_counts=True)
    return dict(zip(labels.tolist(), counts.tolist()))


def test_class_sizes_are_honoured_and_nothing_repeats():
    service = _service()
    candidates = _candidates(service)
    all_b = {i for i, label in candidates.items() if label == "b"}
    assert 0 < len(all_b) < 90
    first = service.get_cleaning_samples(size=100, class_size={"a": 10, "b": "all"})
    assert set(first) == {"idx", "X", "y", "importance"}
    assert _counts(first) == {"a": 10, "b": len(all_b), "c": 100 - 10 - len(all_b)}
    assert {i for i, y in zip(first["idx"], first["y"]) if y == "b"} == all_b
    assert np.all(np.diff(first["importance"]) <= 0)
    assert len(first["X"]) == 100

    second = service.get_cleaning_samples(size=100, class_size={"a": 10, "b": "all"})
    assert not set(first["idx"].tolist()) & set(second["idx"].tolist())
    assert _counts(second) == {"a": 10, "c": 90}
    # Rows of the first answer are the most important of their classes.
    assert first["importance"][first["y"] == "a"].min() >= second["importance"][second["y"] == "a"].max()


def test_a_class_given_any_limits_the_selection_and_the_rest_never_goes_negative():
    service = _service()
    more = service.get_cleaning_samples(size=20, class_size={"a": "any", "b": 3},
                                        ignore_seen_samples=False)
    assert _counts(more) == {"a": 17, "b": 3}
    # Asked for fewer rows than the class sizes take: the class sizes win and
    # nothing more is added.
    fewer = service.get_cleaning_samples(size=2, class_size={"a": "any", "b": 3},
                                         ignore_seen_samples=False)
    assert _counts(fewer) == {"b": 3}


def test_rows_are_marked_seen_only_when_the_answer_is_complete():
    failing, twin = _service(), _service()

    def broken(ind, X, y, props):
        raise RuntimeError("broken filter")

    with pytest.raises(RuntimeError, match="broken filter"):
        failing.get_cleaning_samples(size=30, select_from_function=broken)
    np.testing.assert_array_equal(failing.get_cleaning_samples(size=30)["idx"],
                                  twin.get_cleaning_samples(size=30)["idx"])


@pytest.mark.parametrize("class_size", [None, {"b": "all"}], ids=["size", "class_size"])
def test_threads_taking_samples_at_once_never_share_a_row(class_size):
    threaded, serial = _service(), _service()
    n_threads, rounds, size = 4, 12, 10
    taken = [[] for _ in range(n_threads)]
    errors = []
    start = threading.Barrier(n_threads)

    def take(k):
        try:
            for _ in range(rounds):
                # Every round starts at once, so that the calls overlap.
                start.wait()
                result = threaded.get_cleaning_samples(size=size, class_size=class_size)
                taken[k].append(result["idx"].tolist())
        except BaseException as e:
            errors.append(e)
            start.abort()

    threads = [threading.Thread(target=take, args=(k,)) for k in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    answers = [idx for per_thread in taken for idx in per_thread]
    rows = [i for idx in answers for i in idx]
    assert len(rows) == len(set(rows))
    assert all(answers)
    expected = [i for _ in range(n_threads * rounds)
                for i in serial.get_cleaning_samples(size=size, class_size=class_size)["idx"]]
    assert sorted(rows) == sorted(expected)


def test_filters_and_errors():
    service = _service()
    top = service.get_cleaning_samples(size=5, ignore_seen_samples=False)["idx"]
    without = service.get_cleaning_samples(size=5, ignore_indices=top[:2],
                                           ignore_seen_samples=False)["idx"]
    assert not set(top[:2].tolist()) & set(without.tolist())
    np.testing.assert_array_equal(without[:3], top[2:])
    chosen = service.get_cleaning_samples(size=50, select_from_indices=top[::2],
                                          ignore_seen_samples=False)["idx"]
    assert sorted(chosen.tolist()) == sorted(top[::2].tolist())
    odd = service.get_cleaning_samples(size=10, ignore_seen_samples=False,
                                       select_from_function=lambda ind, X, y, p: ind[ind % 2 == 1])
    assert len(odd["idx"]) == 10 and np.all(odd["idx"] % 2 == 1)

    with pytest.raises(ValueError, match="`size` needs to be greater than 0"):
        service.get_cleaning_samples(size=0)
    with pytest.raises(TypeError, match="Argument 'class_size' has incorrect type"):
        service.get_cleaning_samples(class_size=["a"])
    with pytest.raises(TypeError, match="Argument 'size' has incorrect type .*got bool"):
        service.get_cleaning_samples(size=True)
    with pytest.raises(ValueError, match="not built"):
        lg().get_cleaning_samples(size=3)


def test_the_deprecated_name_warns_and_answers_the_same():
    service = _service()
    with pytest.warns(DeprecationWarning, match="get_cleaning_samples"):
        old = service.get_important_samples(size=10, ignore_seen_samples=False)
    new = service.get_cleaning_samples(size=10, ignore_seen_samples=False)
    np.testing.assert_array_equal(old["idx"], new["idx"])


def test_without_a_cleaning_tree_the_training_tree_answers():
    service = _service(optimized_for=["training"])
    result = service.get_cleaning_samples(size=25)
    assert len(result["idx"]) == 25
    assert set(result["idx"].tolist()) <= set(_candidates(service))


def test_seen_rows_stay_seen_after_save_and_load(isolated):
    service = _service()
    first = service.get_cleaning_samples(size=40, class_size={"b": "all", "a": 5})
    loaded = CoresetTreeServiceLG.load(service.save(isolated["tmp"] / "saves"))
    second = loaded.get_cleaning_samples(size=40, class_size={"b": "all", "a": 5})
    assert not set(first["idx"].tolist()) & set(second["idx"].tolist())
    # The original goes on the same way.
    np.testing.assert_array_equal(
        service.get_cleaning_samples(size=40, class_size={"b": "all", "a": 5})["idx"],
        second["idx"])
