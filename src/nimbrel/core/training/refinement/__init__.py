"""Leaf refinement: re-fit the leaf values of trained tree models on more data.

`lgb` (LightGBM boosters; needs LightGBM) and `sklearn` (scikit-learn trees)
are imported where they are used, so that this package loads without LightGBM.
"""
