"""Leaf refinement: re-fit the leaf values of trained tree models on more data.

`lgb` (LightGBM boosters; needs LightGBM) is imported where it is used, so
that this package loads without LightGBM; `sklearn` (scikit-learn trees) is
imported by the decision-tree services as they load.
"""
