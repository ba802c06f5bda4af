"""Reads of every data manager, and of a service over the default one, give the
same rows in the same order whatever number of CPUs the process may use: libraries
under the stores (polars, BLAS, SQLite) size their thread pools by the CPUs they
see, and a result collected in completion order would change with them."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# Writes rows to several nodes of each manager, saves and loads it, and prints
# what every read gives, before and after the load; then builds, fits and
# predicts with a flat service over the default manager.
SCRIPT = textwrap.dedent(r"""
    import json, pathlib, sys
    import numpy as np, pandas as pd
    from nimbrel.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite, DataParams
    from nimbrel.services.coreset import CoresetServiceLG

    root = pathlib.Path(sys.argv[1])
    rng = np.random.default_rng(0)
    n = 2_000
    frame = pd.DataFrame({"id": rng.permutation(n) * 3 + 1,
                          "num": rng.normal(size=n),
                          "cat": rng.choice(["a", "b", "c", None], size=n),
                          "t": rng.choice(["x", "y", "z"], size=n)})
    ask = rng.choice(frame["id"].to_numpy(), size=700, replace=False)

    def rows(ds):
        return [ds.ind.tolist(), np.round(ds.X, 12).tolist(), ds.y.tolist()]

    def reads(m, by_nodes):
        out = {"by_index": rows(m.get_by_index(ask)),
               "by_index_df": m.get_by_index(ask, as_df=True).round(12).to_json(orient="split"),
               "orig": m.get_orig_by_index(ask, with_index=True).to_json(orient="split"),
               "chunks": [rows(ds) for ds in m.read_data(300)]}
        if by_nodes:
            out["by_nodes"] = rows(m.get_by_nodes([3, 1, 2]))
        return out

    result = {}
    for cls in (DataManagerHDF5, DataManagerSqlite, DataManagerMemory):
        name = cls.__name__
        m = cls(working_directory=root / name / "w",
                data_params=DataParams(target={"name": "t"}, index={"name": "id"}))
        m.schema.save_orig = True
        parts = m.init_and_preprocess([frame.iloc[i:i + 500] for i in range(0, n, 500)])
        for node, ds in enumerate(parts, start=1):
            m.save_selected_samples(ds, None, node_id=node)
        by_nodes = cls is not DataManagerSqlite
        result[name] = reads(m, by_nodes)
        (root / name / "save").mkdir(parents=True)
        schema = json.loads(json.dumps(m.save(root / name / "save")))
        loaded = cls.load(cls.schema_cls(**schema), working_directory=root / name / "n",
                          load_dir=root / name / "save")
        result[name + " loaded"] = reads(loaded, by_nodes)

    s = CoresetServiceLG(data_params={"target": {"name": "t"}, "index": {"name": "id"}},
                         data_tuning_params={"coreset_size": 200},
                         coreset_params={"random_state": 0},
                         working_directory=root / "service")
    s.build_from_df([frame.iloc[:1200], frame.iloc[1200:]])
    idx, w = s.get_coreset()
    model = s.fit()
    result["service"] = {"coreset": [np.asarray(idx).tolist(), np.round(w, 10).tolist()],
                         "coef": np.round(model.coef_, 8).tolist(),
                         "predict": s.predict(frame[["num", "cat"]]).tolist()}
    print(json.dumps(result))
""")


def _cpu_sets():
    cpus = sorted(os.sched_getaffinity(0))
    sets = {}
    # On a machine of one or two CPUs the larger sets are the same CPUs: each
    # distinct set runs once.
    for label, chosen in {"1 CPU": cpus[:1], "2 CPUs": cpus[:2], "all CPUs": cpus}.items():
        if chosen not in sets.values():
            sets[label] = chosen
    return sets


def _run(cpus, tmp_path):
    env = dict(os.environ)
    # The libraries choose their thread counts from the CPUs they may use.
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                 "POLARS_MAX_THREADS", "NIMBREL_NUM_THREADS"):
        env.pop(name, None)
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], env=env,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus),
                         capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.serial
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_reads_do_not_depend_on_the_cpu_count(tmp_path):
    results = {}
    for label, cpus in _cpu_sets().items():
        (tmp_path / label).mkdir()
        results[label] = _run(cpus, tmp_path / label)
    first_label, first = next(iter(results.items()))
    # The reads themselves are ordered by index value, the same for every store.
    hdf5 = first["DataManagerHDF5"]
    ind = hdf5["by_index"][0]
    assert ind == sorted(ind) and len(ind) == 700
    for name in ("DataManagerSqlite", "DataManagerMemory", "DataManagerHDF5 loaded"):
        assert first[name]["by_index"] == hdf5["by_index"]
    orig = json.loads(hdf5["orig"])
    position = orig["columns"].index("id")
    assert [row[position] for row in orig["data"]] == ind
    assert orig["index"] == list(range(len(ind)))
    for label, result in results.items():
        for key in result:
            assert result[key] == first[key], f"{key}: {label} differs from {first_label}"
