"""The services' documentation says what their constructors and operations
take, as the code takes it: what `help()` shows a user must be true."""

import inspect
import pydoc
import re

import numpy as np
import pytest

import nimbrel.services.coreset as flat
import nimbrel.services.coreset_tree as tree

TREE = [getattr(tree, f"CoresetTreeService{n}") for n in ("LG", "DTC", "KMeans", "LR", "PCA", "SVD")]
FLAT = [getattr(flat, f"CoresetService{n}")
        for n in ("LG", "DTC", "KMeans", "LR", "PCA", "SVD", "Classification")]


def _entries(doc):
    """{parameter: its entry} of a numpydoc parameter list ("name : type" lines,
    the entry running to the next such line)."""
    found = list(re.finditer(r"^(\w+) :(.*)$", doc, re.MULTILINE))
    return {m.group(1): doc[m.start():(found[i + 1].start() if i + 1 < len(found) else None)]
            for i, m in enumerate(found)}


@pytest.mark.parametrize("cls", TREE, ids=lambda c: c.__name__)
def test_tree_service_doc_has_every_constructor_parameter(cls):
    entries = _entries(cls.__doc__)
    params = {name: p for name, p in inspect.signature(cls).parameters.items()}
    assert set(params) <= set(entries), set(params) - set(entries)
    for name, param in params.items():
        # The head line says whether it must be given, and each entry says
        # what the parameter means.
        head = entries[name].splitlines()[0]
        required = param.default is inspect.Parameter.empty
        assert ("required" in head) == required, (name, head)
        assert (", optional" in head or "default" in head) != required, (name, head)
        assert len(entries[name].splitlines()) > 1, name
    # The keys a user puts in data_params are named.
    for key in ("target", "features", "index", "properties", "seq_column", "save_orig",
                "save_all", "cat_encoding_method"):
        assert f'"{key}"' in entries["data_params"], key
    # help() shows the same text.
    rendered = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    for name in params:
        assert f"{name} :" in rendered, name


def test_required_parameters_as_the_constructors_take_them(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    required = {cls.__name__ for cls in TREE
                if inspect.signature(cls).parameters["optimized_for"].default
                is inspect.Parameter.empty}
    assert required == {"CoresetTreeServiceKMeans", "CoresetTreeServiceLR",
                        "CoresetTreeServicePCA"}
    # Nothing else must be given: a service is made with optimized_for alone.
    for cls in TREE:
        cls(optimized_for="training")


@pytest.mark.parametrize("cls", FLAT, ids=lambda c: c.__name__)
def test_single_coreset_service_docs(cls):
    doc = inspect.getdoc(cls)
    for name in inspect.signature(cls).parameters:
        assert re.search(rf"^\s*{name}\b", doc, re.MULTILINE), name
    for operation in ("build", "build_from_df", "build_from_file", "get_coreset", "fit",
                      "predict", "predict_proba", "save"):
        assert inspect.getdoc(getattr(cls, operation)), operation


@pytest.mark.parametrize("cls", TREE, ids=lambda c: c.__name__)
def test_tree_operations_are_documented(cls):
    for operation in ("build", "build_from_df", "build_from_file", "partial_build", "fit",
                      "predict", "predict_proba", "get_coreset", "get_cleaning_samples",
                      "save", "load"):
        assert inspect.getdoc(getattr(cls, operation)), operation
    fit = inspect.getdoc(cls.fit)
    # Which services refine, and what refining and resampling read.
    assert "decision-tree service" in fit and "chunk_sample_ratio" in fit


def _public_functions(cls):
    """{name: function} of the constructor and every public method of `cls`,
    each as the class that defines it holds it (classmethods unwrapped)."""
    found = {}
    for name in dir(cls):
        if name.startswith("_") and name != "__init__":
            continue
        owner = next(k for k in cls.__mro__ if name in vars(k))
        attr = vars(owner)[name]
        function = getattr(attr, "__func__", attr)
        if isinstance(function, type) or not callable(function):
            continue
        found[name] = (owner, function)
    return found


@pytest.mark.parametrize("cls", [*TREE, *FLAT, flat.CoresetService], ids=lambda c: c.__name__)
def test_every_operation_documents_its_parameters(cls):
    """help() on any operation of a service, its constructor included, says
    what it does and names every parameter it takes."""
    functions = _public_functions(cls)
    assert {"__init__", "build", "fit", "predict", "save", "load"} <= set(functions)
    faults = []
    for name, (owner, function) in sorted(functions.items()):
        doc = function.__doc__
        if owner is object or not doc:
            faults.append(f"{name}: no docstring")
            continue
        params = [p for p in inspect.signature(function).parameters if p not in ("self", "cls")]
        unnamed = [p for p in params if not re.search(rf"\b{p}\b", doc)]
        if unnamed:
            faults.append(f"{name}: {unnamed} not named")
    assert not faults, faults


def test_kmeans_k_is_the_cleaning_trees_and_fit_sets_the_models_clusters():
    entry = _entries(tree.CoresetTreeServiceKMeans.__doc__)["k"]
    assert "cleaning" in entry and "fit(n_clusters=...)" in entry


@pytest.mark.parametrize("make", [lambda: tree.CoresetTreeServicePCA(optimized_for="training"),
                                  lambda: flat.CoresetServicePCA()],
                         ids=["tree", "single"])
def test_pca_predict_says_what_to_call_instead(make, tmp_path, monkeypatch):
    """The PCA model predicts nothing: predict's documentation and its error
    both name the call that works, and that call does."""
    monkeypatch.chdir(tmp_path)
    service = make()
    assert "service.model.transform(X)" in inspect.getdoc(type(service).predict)
    X = np.random.default_rng(0).normal(size=(400, 4))
    service.build(X, **({"verbose": 0} if service.__class__ in TREE else {}))
    service.fit(n_components=2)
    with pytest.raises(AttributeError, match=re.escape("service.model.transform(X)")):
        service.predict(X)
    assert service.model.transform(X).shape == (400, 2)
