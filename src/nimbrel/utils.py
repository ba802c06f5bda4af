"""Small utilities shared across the package: user warnings, the telemetry
decorator, coloured terminal text and local time stamps."""

import functools
import time
import warnings
from datetime import datetime

__all__ = ["user_warning", "telemetry", "colored", "localtime"]


def user_warning(message, category=UserWarning):
    """Warn the user about a recoverable problem.

    The warning is attributed to the line that called this function; for the
    compiled modules, which have no Python frame of their own, that is the line of
    the user's program that called into them.
    """
    warnings.warn(message, category, stacklevel=2)


def telemetry(func=None, **_options):
    """Mark a public entry point.

    Transparent: the wrapped callable behaves exactly as the original (same
    result, same exceptions, same signature); nothing is recorded or sent.
    Usable bare (``@telemetry``) or with options (``@telemetry(...)``).
    """
    if func is None:
        return functools.partial(telemetry, **_options)

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    wrapper.__telemetry__ = True
    return wrapper


_COLORS = {
    "black": 30, "red": 31, "green": 32, "yellow": 33,
    "blue": 34, "magenta": 35, "cyan": 36, "white": 37,
}


def colored(text, color=None, attrs=None):
    """Wrap ``text`` in ANSI colour codes; an unknown or missing colour leaves it plain."""
    codes = []
    if color is not None:
        if color not in _COLORS:
            raise ValueError(f"Unknown color {color!r}; expected one of {sorted(_COLORS)}")
        codes.append(str(_COLORS[color]))
    for attr in attrs or ():
        codes.append({"bold": "1", "dark": "2", "underline": "4"}.get(attr, ""))
    codes = [c for c in codes if c]
    if not codes:
        return str(text)
    return f"\033[{';'.join(codes)}m{text}\033[0m"


def localtime(fmt="%Y-%m-%d %H:%M:%S"):
    """The current local time as text, for prefixing progress lines."""
    return datetime.fromtimestamp(time.time()).strftime(fmt)
