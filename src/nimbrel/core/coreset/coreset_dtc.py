"""Coreset for classification data meant to train decision trees and their ensembles."""

from nimbrel.core.coreset.logit_coreset import CoresetLG


class CoresetDTC(CoresetLG):
    """Coreset for classification data meant to train decision trees.

    A tree splits the rows of every class into regions, so what a coreset has
    to keep for it is what `CoresetLG` keeps: enough of every class, rows far
    from the bulk of their class more often. It therefore scores, samples,
    estimates and unites exactly as `CoresetLG` does (same algorithms, same
    estimation state), and `union` of trees' coresets gives a `CoresetDTC`.
    """
