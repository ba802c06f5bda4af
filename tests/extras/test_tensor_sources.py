"""Building from a torch tensor and from a TensorFlow dataset (optional extras:
`make test-extras` installs them; without them these tests skip)."""

import numpy as np
import pandas as pd
import pytest

from ..services._recording_services import SupervisedRecordingService

pytestmark = pytest.mark.usefixtures("isolated_process")

rng = np.random.default_rng(7)
N = 12
FEATURES = rng.normal(size=(N, 2)).astype(np.float32)
LABELS = (FEATURES[:, 0] + FEATURES[:, 1] > 0).astype(np.int64)


def service(target):
    return SupervisedRecordingService(data_tuning_params={},
                                      data_params={"target": {"name": target}})


def built(s, field):
    return np.concatenate([np.asarray(getattr(d, field)) for d in s.built])


def same_build(a, b):
    for field in ("ind", "X", "y"):
        np.testing.assert_array_equal(built(a, field), built(b, field))


# -- torch ----------------------------------------------------------------------------


@pytest.fixture
def tensor():
    torch = pytest.importorskip("torch")
    return torch.tensor(np.column_stack([FEATURES, LABELS]))


def test_tensor_builds_as_its_frame(tensor):
    from_tensor = service(2)
    assert from_tensor._build_from_tensor(tensor, chunk_size=5) is from_tensor
    from_frame = service(2)
    from_frame._build_from_df([pd.DataFrame(tensor.numpy())], chunk_size=5)
    same_build(from_tensor, from_frame)
    np.testing.assert_allclose(built(from_tensor, "X"), FEATURES)
    np.testing.assert_array_equal(built(from_tensor, "y"), LABELS)
    # A plain build adds no partial keyword; one the caller gives passes through.
    assert "partial" not in from_tensor.build_params
    again = service(2)._build_from_tensor(tensor, partial=True)
    assert again.build_params["partial"] is True


def test_partial_build_from_tensor_asks_for_an_extension(tensor):
    s = service(2)._partial_build_from_tensor(tensor, seq=1)
    assert s.build_params["partial"] is True and s.build_params["seq"] == 1
    with pytest.raises(TypeError) as err:
        service(2)._partial_build_from_tensor(tensor, partial=False)
    assert str(err.value) == "_build_from_df() got multiple values for keyword argument 'partial'"


# -- TensorFlow -------------------------------------------------------------------------


@pytest.fixture
def tf_dataset(tf_dataset_of):
    return tf_dataset_of(pd.DataFrame({"a": FEATURES[:, 0], "b": FEATURES[:, 1], "label": LABELS}))


def test_tensorflow_dataset_builds_as_its_frame(tf_dataset):
    import tensorflow_datasets as tfds  # noqa: PLC0415 - optional library

    from_tf = service("label")
    assert from_tf._build_from_tensorflow_dataset(tf_dataset) is from_tf
    assert from_tf.build_params["partial"] is False
    from_frame = service("label")
    from_frame._build_from_df([pd.DataFrame(tfds.as_dataframe(*tf_dataset))], partial=False)
    same_build(from_tf, from_frame)
    assert len(built(from_tf, "X")) == N
    # The rows are the dataset's: each feature row with its own label.
    order = np.lexsort(built(from_tf, "X").T)
    np.testing.assert_allclose(built(from_tf, "X")[order], FEATURES[np.lexsort(FEATURES.T)])
    np.testing.assert_array_equal(built(from_tf, "y")[order], LABELS[np.lexsort(FEATURES.T)])


@pytest.mark.parametrize("method, partial", [("_build_from_tensorflow_dataset", False),
                                             ("_partial_build_from_tensorflow_dataset", True)])
def test_tensorflow_builds_say_whether_they_extend(tf_dataset, method, partial):
    s = getattr(service("label"), method)(tf_dataset, seq=2)
    assert s.build_params["partial"] is partial and s.build_params["seq"] == 2
    with pytest.raises(TypeError) as err:
        getattr(service("label"), method)(tf_dataset, partial=partial)
    assert str(err.value) == "_build_from_df() got multiple values for keyword argument 'partial'"
