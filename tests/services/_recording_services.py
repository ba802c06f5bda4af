"""Small concrete services for the tests of the service base."""

from nimbrel.services._service_foundation import CoresetServiceBase


class RecordingService(CoresetServiceBase):
    """An unsupervised service whose build keeps what the pipeline handed over."""

    _is_supervised = False

    def _get_coreset_internal(self, **params):
        return None

    def _build_internal(self, datasets, **build_params):
        self.built = list(datasets)
        self.build_params = build_params


class SupervisedRecordingService(RecordingService):
    _is_supervised = True
