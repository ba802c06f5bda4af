"""A first build that fails is undone: the service is left as it was before
the call, not built, so that a corrected build can run on the same object.

A build reads its input as a stream and stores rows chunk by chunk: an error
in a later chunk (a value refused, a column missing) comes after earlier
chunks were taken in. Kept, those would make a service that says it is built
over part of the data, whose data manager learnt its columns and encoding
from the refused input.
"""

import contextlib

from nimbrel._undo import attrs_checkpoint, restore_attrs

__all__ = ["first_build"]


@contextlib.contextmanager
def first_build(service, builder=None):
    """Run a first build of `service` (its trees' `builder` with it): when it
    raises, the data manager forgets what it stored and learnt and removes
    the files it made, the builder forgets its trees, and the service's
    attributes go back to what they were. The build's error is raised as it
    came; a failure of the undoing is told in a note on it."""
    manager = service.data_manager
    service_attrs = attrs_checkpoint(service)
    manager_state = manager.build_checkpoint()
    builder_state = None if builder is None else builder.checkpoint()
    try:
        yield
    except BaseException as error:
        steps = [lambda: manager.undo_build(manager_state),
                 lambda: restore_attrs(service, service_attrs)]
        if builder is not None:
            steps.insert(1, lambda: builder.undo(builder_state))
        for step in steps:
            try:
                step()
            except Exception as undo_error:  # noqa: BLE001 - the build's error is the one raised
                error.add_note(f"The failed build could not be wholly undone: {undo_error!r}")
        raise
