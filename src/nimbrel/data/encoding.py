"""The encoding of rows for a model: the rows a data manager reads (its
stored rows, or a user's rows read as predict reads them) as the columns a
model is trained on and scores, as a preprocessing record says. The services
train and predict on it, and the sensitivity estimators score rows with it."""

import numpy as np
import pandas as pd
from scipy import sparse

from nimbrel._checks import one_of_message
from nimbrel.data.data_auto_processor import encoded_matrix

__all__ = ["encode_rows", "encoded_block", "TRAINING_STAGES"]

# Stages a model can be trained in: the encoded features, or the rows as the
# user gave them.
TRAINING_STAGES = ("auto", "user")


def encode_rows(X, pp, stage, sparse_threshold, share=False, feature_names=None,
                sparse_from=None, with_names=True, one_hot_sparse_below=None):
    """(encoded X, names of its columns) for the preprocessing record `pp`;
    `share`: X is the caller's own and stays unchanged, so rows the
    encoding leaves as they are may come back as a read-only view of it.
    `feature_names` name X's columns in messages. `sparse_from`: one-hot
    columns from which the encoding is made as a CSR matrix from the
    category codes (None: never); without `with_names` such an encoding
    comes without its names (None). Below `sparse_threshold`'s density
    the encoding is a CSR matrix too, made from the codes where there are
    categories: never the dense matrix of rows x categories first.
    `one_hot_sparse_below`, where `sparse_threshold` is None: the same for
    an encoding with one-hot columns alone (other rows stay dense)."""
    if stage not in TRAINING_STAGES:
        raise ValueError(one_of_message("preprocessing_stage", TRAINING_STAGES, stage))
    if stage == "user":
        names = list(X.columns) if isinstance(X, pd.DataFrame) else None
        return X, names
    mv = pp.missing_values_params
    encoded, names = encoded_matrix(
        X,
        ohe_used_categories=pp.ohe_used_categories,
        te_used_categories={},
        missing_values=mv["features"],
        removed_columns=mv.get("removed_features", []),
        categories_as_str=False,
        share=share,
        feature_names=feature_names,
        sparse_from=sparse_from,
        sparse_below=one_hot_sparse_below if sparse_threshold is None else sparse_threshold,
        with_names=with_names,
    )
    if sparse_threshold is not None and not sparse.issparse(encoded) and encoded.size and \
            np.count_nonzero(encoded) / encoded.size < sparse_threshold:
        encoded = sparse.csr_matrix(encoded)
    return encoded, names


def encoded_block(pp, stage, sparse_threshold, n_features):
    """(the categories of each one-hot column, how many of those encoded
    columns the encoding keeps sparse) of a row `encode_rows` encodes with
    these arguments, `n_features` features, told before any row is:
    what a batch of encoded rows holds.

    The "user" stage encodes nothing. A one-hot block is counted sparse only
    where every batch's encoding is a CSR matrix made from the codes: its
    share of nonzeros is below the threshold even for a row with no zero
    among its numbers and a category in every one-hot column (the most
    entries a row holds); where rows decide (the share is near the
    threshold), the block is counted dense, the more it may hold."""
    if stage == "user":
        return [], 0
    categories = list((pp.ohe_used_categories or {}).values())
    width = sum(len(c) for c in categories)
    if not width or sparse_threshold is None:
        return categories, 0
    most = int(n_features)
    dense_width = max(1, most - len(categories) + width)
    return categories, width if most / dense_width < sparse_threshold else 0
