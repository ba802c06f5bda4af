"""Names shared by the coreset tree and the services that build trees."""

from enum import Enum

__all__ = ["TreeOptimizedFor"]


class TreeOptimizedFor(str, Enum):
    """What a coreset tree is built for."""

    training = "training"
    cleaning = "cleaning"

    def __str__(self):
        return self.value
