"""Small utilities shared across the package: user warnings, the telemetry
decorator, coloured terminal text and local time stamps."""

import functools
import os
import sys
import time
import warnings
from datetime import datetime

__all__ = ["user_warning", "telemetry", "colored", "localtime"]

# The package's own files: a warning is shown at the first line outside them.
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep


def warn_outside(message, category=UserWarning, depth=1):
    """Warn, attributed to the first line outside the package, looking out
    from the frame `depth` levels above this one (1: the caller's).

    The user's line is what tells them which call of theirs the warning is
    about; the package's own frames (wrappers, the service base, the tree
    builder) between it and the warning say nothing to them. The compiled
    modules have no Python frames: called from one, depth 1 is the Python
    line that called into it. With no line outside the package (the package
    calling itself from a thread of its own), the frame `depth` above."""
    try:
        frame = sys._getframe(depth)
    except ValueError:  # a stack that shallow: as warnings.warn tells it
        frame = None
    level = depth + 1  # warnings.warn's stack level of that frame, seen from here
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIR):
        frame = frame.f_back
        level += 1
    warnings.warn(message, category, stacklevel=level if frame is not None else depth + 1)


def user_warning(message, category=UserWarning):
    """Warn the user about a recoverable problem, at the line of the user's
    program that led to it (see `warn_outside`)."""
    warn_outside(message, category, depth=2)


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


def settings_hint(section, keys, elsewhere=""):
    """What a user does about the settings `keys` of the configuration's
    `section` that a client found missing or wrong: where nimbrel reads them
    (the configuration file that takes precedence, the environment
    variables) and which of them it has none of. The messages that name a
    `nimbrel-init` command come first and stay as they are; nimbrel installs
    no such command. `elsewhere`: what reads keys left out (a client
    library's own variables), said last. Empty when the configuration
    cannot be read either: the error being reported is the one that counts."""
    try:
        # Loaded only for a message: every module imports this one, few read settings.
        from nimbrel.configuration import NimbrelConfiguration  # noqa: PLC0415

        config = NimbrelConfiguration()
        missing = [k for k in keys if config.get_param(name=k, section=section) is None]
        path = NimbrelConfiguration.top_priority_file_path()
    except Exception:
        return ""
    named = missing or list(keys)
    names = " and ".join(named)
    variables = " and ".join(f"NIMBREL_{section.upper()}__{k.upper()}" for k in named)
    plural = len(named) > 1
    lines = "; ".join(f'"{k} = ..."' for k in named)
    if missing:
        text = (f"The nimbrel configuration has no {names} in section [{section}]: write "
                f"{'them' if plural else 'it'} into the configuration file {path} under a line "
                f'"[{section}]" ({lines}), or set the environment '
                f"variable{'s' if plural else ''} {variables}.")
    else:
        text = (f"The client was made from {names} of section [{section}] of the nimbrel "
                f"configuration: check {'their values' if plural else 'its value'} in the "
                f"configuration file {path} or the environment "
                f"variable{'s' if plural else ''} {variables}.")
    text += " (nimbrel installs no nimbrel-init command.)"
    return f"{text} {elsewhere}" if elsewhere else text
