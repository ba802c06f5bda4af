"""Objects that print as they were made, as scikit-learn estimators do: the
class name and the constructor arguments that differ from their defaults,
e.g. ``CoresetKMeans(k=8, random_state=0)``.

The arguments are taken from the call itself rather than from attributes: a
coreset keeps a seed as a Generator and hands extra keywords on to its
sensitivity function, so what it stores is not what it was given.
"""

import functools
import inspect

__all__ = ["ParamsReprMixin"]

# A value printed longer than this (a large table or array) is cut in the
# middle; paths and small parameter records fit.
_MAX_VALUE_CHARS = 160


def _shown(value):
    text = repr(value)
    if len(text) <= _MAX_VALUE_CHARS:
        return text
    half = (_MAX_VALUE_CHARS - 3) // 2
    return text[:half] + "..." + text[-half:]


def _differs(value, default):
    if default is inspect.Parameter.empty:
        return True
    if value is default:
        return False
    try:
        return not (type(value) is type(default) and bool(value == default))
    except Exception:   # arrays and other values without one truth value
        return True


def _recording(init):
    """`init` that also keeps the arguments of the call that made the object.

    Only the constructor of the object's own class records (a parent's
    constructor, reached through super(), sees the arguments its child
    chose to pass on), and only once it has returned, so that a refused call
    raises exactly what the constructor raises.
    """
    signature = None

    @functools.wraps(init)
    def __init__(self, *args, **kwargs):
        nonlocal signature
        init(self, *args, **kwargs)
        if type(self).__init__ is not __init__:
            return
        try:
            if signature is None:
                signature = inspect.signature(init)
            bound = signature.bind(self, *args, **kwargs)
        except (TypeError, ValueError):
            return
        # Only the values are kept (they go along when the object is pickled);
        # the signature is looked up again when the object is printed.
        self._init_arguments = dict(list(bound.arguments.items())[1:])

    __init__._records_arguments = True
    return __init__


class ParamsReprMixin:
    """Prints an instance as ``ClassName(name=value, ...)`` with the arguments
    its constructor was given that differ from the defaults, in the order of
    the constructor's signature (keywords it takes through ``**kwargs`` last)."""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        init = cls.__dict__.get("__init__")
        if init is not None and not getattr(init, "_records_arguments", False):
            cls.__init__ = _recording(init)

    def __repr__(self):
        return f"{type(self).__name__}({', '.join(self._shown_arguments())})"

    def _shown_arguments(self):
        """The "name=value" texts the object prints with. An object rebuilt
        from a save prints those its maker printed with (kept as text in the
        save): the arguments the loader passes are not what the user gave."""
        kept = self.__dict__.get("_shown_parts")
        if kept is not None:
            return list(kept)
        arguments = self.__dict__.get("_init_arguments") or {}
        parts = []
        if arguments:
            parameters = inspect.signature(type(self).__init__).parameters
            for name, value in arguments.items():
                param = parameters.get(name)
                if param is None:
                    continue
                if param.kind is param.VAR_POSITIONAL:
                    parts.extend(_shown(v) for v in value)
                elif param.kind is param.VAR_KEYWORD:
                    parts.extend(f"{k}={_shown(v)}" for k, v in value.items())
                elif _differs(value, param.default):
                    parts.append(f"{name}={_shown(value)}")
        return parts
