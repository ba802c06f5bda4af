"""The INI dialect configuration files are read in."""

import configparser

import pytest

from nimbrel.configuration import _parse_file


def parse(tmp_path, text):
    path = tmp_path / "c.ini"
    path.write_text(text)
    return [(r["section"], r["name"], r["value"]) for r in _parse_file(str(path))]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("[DEFAULT]\ncache_dir=/d\n[aws]\nregion=eu\n",
         [("aws", "cache_dir", "/d"), ("aws", "region", "eu")]),
        ("[DEFAULT]\ncache_dir=/d\n", []),
        # DEFAULT names first, with the section's own value where it has one
        ("[DEFAULT]\na=1\nb=2\n[s]\nc=3\nb=own\n",
         [("s", "a", "1"), ("s", "b", "own"), ("s", "c", "3")]),
        ("[AWS]\nRegion = eu\n", [("AWS", "region", "eu")]),
        ("[default]\nx : y \n", [("default", "x", "y")]),
        ("[s]\nv=50%%\n", [("s", "v", "50%")]),
        ("[s]\nbase=/b\npath=%(base)s/x\n", [("s", "base", "/b"), ("s", "path", "/b/x")]),
        ("[s]\nk = a\n  b\n\n  c\n\n", [("s", "k", "a\nb\n\nc")]),
        ("; comment\n[s]\n# k=1\nk=v ; not a comment\nempty=\n",
         [("s", "k", "v ; not a comment"), ("s", "empty", "")]),
    ],
)
def test_dialect(tmp_path, text, expected):
    assert parse(tmp_path, text) == expected


@pytest.mark.parametrize(
    "text, error",
    [
        ("k=v\n[s]\n", configparser.MissingSectionHeaderError),
        ("[s]\njust words\n", configparser.ParsingError),
        ("[aws]\n[aws]\n", configparser.DuplicateSectionError),
        ("[aws]\nregion=a\nRegion=b\n", configparser.DuplicateOptionError),
        ("[s]\nv=50%\n", configparser.InterpolationSyntaxError),
        ("[s]\nv=%(nope)s\n", configparser.InterpolationMissingOptionError),
    ],
)
def test_refused_files(tmp_path, text, error):
    with pytest.raises(error):
        parse(tmp_path, text)


def test_paths_that_give_nothing(tmp_path):
    assert _parse_file(str(tmp_path / "missing")) == []
    assert _parse_file(path=str(tmp_path)) == []
