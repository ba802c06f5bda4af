"""The smallest concrete service, for tests that go through the service base."""

from nimbrel.services._service_foundation import CoresetServiceBase


class ConsumingService(CoresetServiceBase):
    """The service base with its hooks filled: the build consumes its stream."""

    _is_supervised = False

    def _get_coreset_internal(self, **params):
        return None

    def _build_internal(self, datasets, **build_params):
        for _ in datasets:
            pass
