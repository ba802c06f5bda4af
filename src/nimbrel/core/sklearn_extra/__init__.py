"""Extensions of scikit-learn used by the coreset classes."""

# The k-means++ seeding comes first: the coreset modules import it while they
# load, and the weighted SVD imports the coreset helpers.
from nimbrel.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w
from nimbrel.core.sklearn_extra.wpca import WPCA
from nimbrel.core.sklearn_extra.wsvd import WSVD

__all__ = ["WPCA", "WSVD", "kmeans_plusplus_w"]
