"""The package map of the developers' document names things where they are:
a reader can import every module, class and function it names from the place
it names."""

import importlib
import pathlib
import re

DEVELOPING = pathlib.Path(__file__).resolve().parents[2] / "DEVELOPING.md"
NAME = re.compile(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*)*")


def _bullets():
    text = DEVELOPING.read_text(encoding="utf-8")
    section = text.split("\n## Package map\n", 1)[1].split("\n## ", 1)[0]
    return [b for b in re.split(r"\n(?=- )", section) if b.startswith("- ")]


def _resolve(dotted):
    """The object `dotted` names: its longest importable module prefix, then
    attributes."""
    parts = dotted.split(".")
    for i in range(len(parts), 0, -1):
        try:
            found = importlib.import_module(".".join(parts[:i]))
        except ImportError:
            continue
        for part in parts[i:]:
            found = getattr(found, part)
        return found
    raise ImportError(dotted)


def _module_of(dotted):
    parts = dotted.split(".")
    for i in range(len(parts), 0, -1):
        try:
            return importlib.import_module(".".join(parts[:i])).__name__
        except ImportError:
            continue
    raise ImportError(dotted)


def _claims(bullet):
    """(name, the modules it may be read in) for every name of the bullet
    that says where something is: full dotted names, names relative to a
    module of the bullet ("_base.CoresetTreeService"), and bare class names,
    which must be in a module the bullet names."""
    names = [n for n in re.findall(r"`([^`]+)`", bullet) if NAME.fullmatch(n)]
    full = [n for n in names if n.startswith("nimbrel.")]
    modules = [_module_of(n) for n in full]
    claims = [(n, [None]) for n in full]
    for name in names:
        last = name.rsplit(".", 1)[-1]
        class_like = last[0].isupper() and any(c.islower() for c in last)
        if not name.startswith("nimbrel.") and ("." in name or class_like):
            claims.append((name, modules))
    return claims


def test_every_name_of_the_package_map_is_where_it_says():
    bullets = _bullets()
    assert len(bullets) >= 10
    faults = []
    for bullet in bullets:
        for name, modules in _claims(bullet):
            places = [name if m is None else f"{m}.{name}" for m in modules]
            for place in places:
                try:
                    _resolve(place)
                    break
                except (ImportError, AttributeError):
                    continue
            else:
                faults.append(f"{name} (looked in {modules})")
    assert not faults, faults
