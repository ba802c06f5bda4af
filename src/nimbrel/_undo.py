"""Taking an object's attributes back to what they were before an operation
that failed part way: a first build that raised leaves its service, its
builder and its data manager as the build found them."""

__all__ = ["attrs_checkpoint", "restore_attrs"]

_CONTAINERS = (dict, list, set)


def attrs_checkpoint(obj):
    """The attributes of `obj` as they are now. A plain dict, list or set is
    copied as well as named: an operation fills such containers in place."""
    return {name: (value, value.copy() if type(value) in _CONTAINERS else None)
            for name, value in vars(obj).items()}


def restore_attrs(obj, checkpoint):
    """Give `obj` back the attributes of `checkpoint`: those set since are
    removed, the others hold their objects again, and a container filled
    since holds its former contents (the same object: others may hold it)."""
    attrs = vars(obj)
    for name in [name for name in attrs if name not in checkpoint]:
        del attrs[name]
    for name, (value, contents) in checkpoint.items():
        if contents is not None:
            value.clear()
            if isinstance(value, list):
                value.extend(contents)
            else:
                value.update(contents)
        attrs[name] = value
