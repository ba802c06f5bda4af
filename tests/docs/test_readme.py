"""Every Python example of the README runs as written, in a fresh process in
an empty directory, and what its comments claim ("# -> value") holds."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# The developers' document holds no Python examples (only the layout, as text),
# so only its links are checked.
DEVELOPING = README.parent / "DEVELOPING.md"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)
CLAIM = re.compile(r"#\s*->\s*(.+?)\s*$")


def _blocks():
    """(README line of the block's first line, its source) for every block."""
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in BLOCK.finditer(text)]


def _claimed(node, line):
    """The value a claimed statement is about: the name it assigns (one name,
    or a tuple of one), or the expression itself (the argument of a print)."""
    if isinstance(node, ast.Assign) and len(node.targets) == 1:
        target = node.targets[0]
        if isinstance(target, (ast.Tuple, ast.List)) and len(target.elts) == 1:
            target = target.elts[0]
        if isinstance(target, ast.Name):
            return ast.Name(target.id, ast.Load())
    if isinstance(node, ast.Expr):
        call = node.value
        if (isinstance(call, ast.Call) and isinstance(call.func, ast.Name)
                and call.func.id == "print" and len(call.args) == 1):
            return call.args[0]
        return node.value
    raise AssertionError(f"README line {line}: a claim must follow an assignment to one "
                         f"name or an expression")


def instrumented(source, first_line=1):
    """`source` with a check after each statement whose lines carry a claim,
    and the number of claims; `first_line` is the README line of its start."""
    lines = source.splitlines()
    tree = ast.parse(source)
    body, claims = [], 0
    for node in tree.body:
        found = [(first_line + number - 1, CLAIM.search(lines[number - 1]))
                 for number in range(node.lineno, node.end_lineno + 1)]
        found = [(line, m.group(1)) for line, m in found if m]
        body.append(node)
        if not found:
            continue
        line, claim = found[0]
        assert len(found) == 1, f"README line {line}: one claim per statement"
        claims += 1
        value = _claimed(node, line)
        if isinstance(node, ast.Expr):
            # Evaluated once: the value is assigned first, then printed as
            # the statement does.
            body[-1] = ast.Assign([ast.Name("__claimed__", ast.Store())], value)
            if node.value is not value:
                node.value.args = [ast.Name("__claimed__", ast.Load())]
                body.append(node)
            value = ast.Name("__claimed__", ast.Load())
        body.append(ast.parse(f"__check__({line}, {ast.unparse(value)}, {claim!r})").body[0])
    tree.body = body
    return ast.unparse(ast.fix_missing_locations(tree)), claims


# A claim is a Python literal compared with the value (arrays as lists), or
# else the text the value prints as.
CHECK = '''
import ast as __ast

def __check__(line, value, claim):
    try:
        expected = __ast.literal_eval(claim)
    except (ValueError, SyntaxError):
        assert str(value) == claim, f"README line {line}: {value} printed, {claim} claimed"
        return
    actual = value.tolist() if hasattr(value, "tolist") else value
    assert actual == expected, f"README line {line}: {actual!r}, claimed {expected!r}"

'''


def test_readme_has_examples_with_claims():
    blocks = _blocks()
    assert len(blocks) >= 3
    assert sum(instrumented(source)[1] for _, source in blocks) >= 3


def own_service_block():
    """The README's example of a service of one's own, a subclass of
    `CoresetService`: the subclassing tests run it."""
    found = [block for block in _blocks() if "(CoresetService):" in block[1]]
    assert len(found) == 1
    return found[0]


@pytest.mark.parametrize("index", [i for i, block in enumerate(_blocks())
                                   if block != own_service_block()],
                         ids=lambda i: f"block{i + 1}")
def test_readme_example_runs(isolated_process, index):
    run_example(isolated_process, *_blocks()[index])


def run_example(isolated_process, first_line, source):
    code, _ = instrumented(source, first_line)
    cwd = isolated_process["cwd"]
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("NIMBREL_")}
    # A reader runs an example again in the folder where it ran before: what the
    # first run left behind (data, saves) must not break the second.
    for run in ("first", "second"):
        out = subprocess.run([sys.executable, "-c", CHECK + code], cwd=cwd, env=env,
                             capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, f"{run} run: {out.stderr}"
        assert out.stderr == "", f"{run} run"
        # An example that prints nothing itself, its builds asked to be quiet,
        # shows nothing: no progress of a step it did not ask about.
        if "print(" not in source:
            assert out.stdout == "", f"{run} run"
        # The README promises that a service leaves no cache behind.
        assert not (cwd / ".nimbrel_cache").exists(), f"{run} run"


@pytest.mark.parametrize("document", [README, DEVELOPING], ids=lambda p: p.name)
def test_readme_links_resolve(document):
    """Files the README and the developers' document link to exist in the
    repository (the README links the developers' document)."""
    text = document.read_text(encoding="utf-8")
    links = [link for link in re.findall(r"\]\(([^)#]+)\)", text) if "://" not in link]
    assert links
    for link in links:
        assert (document.parent / link).exists(), link
    if document is README:
        assert DEVELOPING.name in links
