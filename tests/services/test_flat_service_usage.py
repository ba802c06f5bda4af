"""What a user meets on the single-coreset services: missing labels, a save
loaded through another class, predictions with missing columns or from a model
that cannot predict, and how a loaded service prints."""

import numpy as np
import pytest

from ._algs_data import built, classes_frame, service_cls

pytestmark = pytest.mark.usefixtures("isolated")


@pytest.mark.parametrize("name", ["LG", "DTC"])
def test_missing_labels_are_refused_naming_the_column_and_count(name):
    frame = classes_frame(n=200)
    frame["y"] = frame["y"].astype(object)
    frame.loc[[7, 8], "y"] = None
    service = service_cls(name)(data_params={"target": {"name": "y"}}, coreset_size=50)
    with pytest.raises(ValueError) as e:
        service.build_from_df(frame)
    assert str(e.value) == (
        "The target column 'y' has no label on 2 rows (index 7, 8): missing labels (NaN, None "
        "or empty text \"\") are not accepted in a classification target; drop those rows or "
        "fill in their labels (an empty text meant as a label: give it a name) before building")


def test_a_save_loaded_through_another_class_is_refused(tmp_path):
    saved = built("LG").save(tmp_path / "saves")
    with pytest.raises(ValueError) as e:
        service_cls("LR").load(saved)
    assert str(e.value) == (f"The save in {saved} was made by CoresetServiceLG: load it with "
                            "CoresetServiceLG.load, not CoresetServiceLR.load")


def test_a_loaded_service_prints_as_it_was_made(tmp_path):
    service = built("LG", data_tuning_params={"coreset_size": 100})
    loaded = service_cls("LG").load(service.save(tmp_path / "saves"))
    assert repr(loaded) == repr(service) == (
        "CoresetServiceLG(data_tuning_params={'coreset_size': 100}, coreset_size=120, "
        "coreset_params={'random_state': 0})")


def test_predict_names_the_missing_feature_columns():
    service = service_cls("LG")(data_params={"target": {"name": "y"}}, coreset_size=80)
    service.build_from_df(classes_frame())
    service.fit()
    with pytest.raises(ValueError) as e:
        service.predict(classes_frame(n=5)[["colour", "num"]])
    assert str(e.value) == ("X lacks the feature columns ['gap'] that the service was built "
                            "with; its columns are ['colour', 'num']")


def test_predict_on_a_pca_model_says_to_transform():
    service = built("PCA")
    with pytest.raises(AttributeError) as e:
        service.predict(np.ones((2, 8)))
    assert str(e.value) == ("The model of CoresetServicePCA (WPCA) has no predict: it "
                            "transforms rows instead; call the model's transform, e.g. "
                            "service.model.transform(X)")
