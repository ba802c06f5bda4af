import numpy as np
import pytest


@pytest.fixture
def tf_dataset_of(tmp_path):
    """(tf.data.Dataset, DatasetInfo) of a frame, made by a tensorflow-datasets
    builder here, so that no download is needed: float columns, and the 0/1
    column named `label` as a class label.  The builder stores the examples in
    an order of its own."""
    tfds = pytest.importorskip("tensorflow_datasets")

    def make(frame, label="label"):
        features = {c: np.float32 for c in frame.columns if c != label}
        features[label] = tfds.features.ClassLabel(num_classes=2)

        class FramePoints(tfds.core.GeneratorBasedBuilder, skip_registration=True):
            VERSION = tfds.core.Version("1.0.0")

            def _info(self):
                return self.dataset_info_from_configs(
                    features=tfds.features.FeaturesDict(features))

            def _split_generators(self, dl_manager):
                return {"train": self._generate_examples()}

            def _generate_examples(self):
                for i, row in enumerate(frame.itertuples(index=False)):
                    yield i, {c: (int(v) if c == label else np.float32(v))
                              for c, v in zip(frame.columns, row)}

        builder = FramePoints(data_dir=str(tmp_path / "tfds"))
        builder.download_and_prepare()
        dataset = builder.as_dataset(split="train", shuffle_files=False,
                                     read_config=tfds.ReadConfig(interleave_cycle_length=1))
        return dataset, builder.info

    return make
