from importlib.metadata import version as _version

# The version the package was installed as (pyproject's), read from its metadata.
__version__ = _version("nimbrel")
