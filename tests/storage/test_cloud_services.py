"""A service saved to each cloud store and loaded back predicts as before."""

import numpy as np

from ..services._flat_service import COLUMNS, ServiceLG, make_frame, service


def test_service_save_and_load(store):
    frame = make_frame()
    X, y = frame[COLUMNS].to_numpy(dtype=object), frame["y"].to_numpy()
    s = service()
    s.build(X, y)
    s.fit()
    saves = f"{store.root}/runs/saves"
    saved = s.save(saves)
    assert saved.startswith(f"{saves}/") and store.backend.is_dir(saved)
    # Replacing a save by its name alone, beside a stamped save whose name it begins.
    replaced = s.save(saves, name=store.backend.name(saved).rsplit("_", 2)[0], override=True)
    assert store.backend.is_dir(replaced) and store.backend.is_dir(saved)
    again = s.save(saves, name=store.backend.name(replaced), override=True)
    assert again == replaced
    for path in (saved, replaced):
        loaded = ServiceLG.load(path)
        np.testing.assert_array_equal(loaded.predict(X), s.predict(X))
        np.testing.assert_allclose(loaded.predict_proba(X), s.predict_proba(X))
        idxs, w = loaded.get_coreset()
        np.testing.assert_array_equal(idxs, s.get_coreset()[0])
        np.testing.assert_allclose(w, s.get_coreset()[1])
    # No staging directory is left beside the saves.
    assert sorted(store.backend.name(p) for p in store.backend.iterdir(saves, include_dirs=True)) == sorted(
        [store.backend.name(saved), store.backend.name(replaced)])
