"""What decision-tree services add to the tree service base: refining the
leaves of a trained tree model on more of the data than its coreset."""

import numpy as np
from sklearn.base import is_classifier
from sklearn.ensemble._forest import BaseForest
from sklearn.tree import BaseDecisionTree
from sklearn.tree._tree import TREE_LEAF

from nimbrel.core.training.refinement.sklearn import refine_tree
from nimbrel.utils import user_warning

__all__ = ["DTMixin"]


def _is_lightgbm(model):
    return type(model).__module__.split(".")[0] == "lightgbm"


def _class_codes(classes, y):
    """(codes, rows): the position in `classes` (sorted) of each label of `y`,
    for the rows whose label is one of them. A label the model never saw has
    no place in its leaves, so its rows say nothing about them."""
    classes = np.asarray(classes)
    y = np.asarray(y)
    codes = np.searchsorted(classes, y)
    rows = codes < len(classes)
    rows[rows] = classes[codes[rows]] == y[rows]
    return codes[rows], np.flatnonzero(rows)


def _rows_of(X, rows):
    return X.iloc[rows] if hasattr(X, "iloc") else X[rows]


def _refine_classifier_tree(tree, X, codes, w, n_classes):
    """Give every leaf of a fitted single-output classification tree that
    some row reaches the weighted class shares of those rows, in place.
    Leaves no row reaches, or whose rows weigh nothing, keep their values."""
    structure = tree.tree_
    n_nodes = structure.node_count
    leaves = np.asarray(tree.apply(X), dtype=np.int64)
    totals = np.bincount(leaves * n_classes + codes, weights=w,
                         minlength=n_nodes * n_classes).reshape(n_nodes, n_classes)
    mass = totals.sum(axis=1)
    refit = (structure.children_left == TREE_LEAF) & (mass > 0)
    # The node values of a classifier are class shares: predict_proba reads
    # them, normalised, and rows of shares keep summing to 1.
    structure.value[refit, 0, :] = totals[refit] / mass[refit, None]


class DTMixin:
    """The first base of the decision-tree tree services."""

    def __init__(self, **kw):
        super().__init__(**kw)

    def _print_model_warning(self, model, model_type="Regressor"):
        return super()._print_model_warning(model, model_type)

    def _refine_model(self, model, X, y, w, rounds):
        """Refine `model`'s leaf values on the rows X, y, w in `rounds` rounds:
        every tree of a scikit-learn decision tree or forest, a LightGBM model
        by training it again on its own rows while the refinement callback
        refits each early iteration's leaves on X, y, w; anything else is kept
        as it is, with a warning."""
        if isinstance(model, (BaseDecisionTree, BaseForest)):
            trees = model.estimators_ if isinstance(model, BaseForest) else [model]
            w = np.ones(len(y)) if w is None else np.asarray(w, dtype=np.float64)
            if is_classifier(model):
                if np.ndim(model.classes_[0]) != 0:
                    user_warning(f"Refinement is not supported for multi-output "
                                 f"{type(model).__name__}; the model is kept as trained")
                    return model
                # The trees of a forest learn the class positions; a lone tree
                # its own labels, in the same sorted order.
                codes, rows = _class_codes(model.classes_, y)
                X_rows = _rows_of(X, rows)
                for tree in trees:
                    _refine_classifier_tree(tree, X_rows, codes, w[rows], len(model.classes_))
                return model
            for tree in trees:
                refine_tree(tree, X, y, w)
            return model
        if _is_lightgbm(model):
            # Loads LightGBM, an optional library.
            from nimbrel.core.training.refinement.lgb import RefinementCallbackLGB  # noqa: PLC0415

            train = self._refine_training_data() or (X, y, w)
            y_refine = y
            if self.is_classification:
                # The booster's trees grow on class positions.
                codes, rows = _class_codes(np.unique(train[1]), y)
                X, y_refine = _rows_of(X, rows), codes
                w = None if w is None else np.asarray(w)[rows]
            callback = RefinementCallbackLGB(X, y_refine, w, rounds,
                                             is_classification=self.is_classification)
            model.fit(train[0], train[1], sample_weight=train[2], callbacks=[callback])
            return model
        user_warning(f"Refinement is not supported for {type(model).__name__}; "
                     "the model is kept as trained")
        return model
