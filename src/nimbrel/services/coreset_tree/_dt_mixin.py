"""What decision-tree services add to the tree service base: refining the
leaves of a trained tree model on more of the data than its coreset."""

from nimbrel.utils import user_warning

__all__ = ["DTMixin"]


def _is_lightgbm(model):
    return type(model).__module__.split(".")[0] == "lightgbm"


class DTMixin:
    """The first base of the decision-tree tree services."""

    def __init__(self, **kw):
        super().__init__(**kw)

    def _print_model_warning(self, model, model_type="Regressor"):
        return super()._print_model_warning(model, model_type)

    def _refine_model(self, model, X, y, w, rounds):
        """Refine `model`'s leaf values on the rows X, y, w in `rounds` rounds:
        every tree of a scikit-learn tree or forest, a LightGBM booster by
        refitting it with the refinement callback; anything else is kept as
        it is, with a warning."""
        if hasattr(model, "tree_") or hasattr(model, "estimators_"):
            from nimbrel.core.training.refinement.sklearn import refine_tree

            trees = getattr(model, "estimators_", None)
            if trees is None:
                trees = [model]
            for tree in trees:
                for t in (tree if hasattr(tree, "__len__") else [tree]):
                    refine_tree(t, X, y, w)
            return model
        if _is_lightgbm(model):
            from nimbrel.core.training.refinement.lgb import RefinementCallbackLGB

            callback = RefinementCallbackLGB(X, y, w, rounds,
                                             is_classification=self.is_classification)
            model.fit(X, y, sample_weight=w, callbacks=[callback])
            return model
        user_warning(f"Refinement is not supported for {type(model).__name__}; "
                     "the model is kept as trained")
        return model
