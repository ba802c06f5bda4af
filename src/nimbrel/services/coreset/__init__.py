"""Single-coreset services: one coreset built over all the data."""

from nimbrel.services.coreset._base import CoresetService

__all__ = ["CoresetService"]
