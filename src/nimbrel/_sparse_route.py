"""Where the sparse route starts: the thresholds at which one-hot encoded rows
are held as a CSR matrix instead of a dense block.

A CSR entry costs 12 bytes against a dense value's 8, so sparse rows pay off
only where most entries are zeros; each threshold is set where its rows are
made. A tree build encodes one chunk at a time and its dense block is small
until the categories are many: it goes sparse from SPARSE_ONE_HOT_FROM one-hot
columns, and below that its rows keep the dense route's numbers. A flat
(single-coreset) build encodes all its rows at once, rows x categories however
few the categories, so it goes sparse once nonzeros are below
FLAT_SPARSE_BELOW of the entries: there the CSR rows are the smaller by far
and the sensitivities no slower. Rows handed out after a build (coresets,
tuning and training data, rows to predict) go sparse below SPARSE_THRESHOLD
(the default of every `sparse_threshold`): a model trains on them as they
come, and dense rows suit most models until the data is mostly zeros.

This module imports nothing, so the tree, the services and the compiled
modules (which read SPARSE_THRESHOLD when they start) can all take the names
from here.
"""

SPARSE_ONE_HOT_FROM = 1000
FLAT_SPARSE_BELOW = 0.25
SPARSE_THRESHOLD = 0.01
