"""Extensions of scikit-learn used by the coreset classes."""

from nimbrel.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w

__all__ = ["kmeans_plusplus_w"]
