"""Build cost of the native code: a clean configure and build, then the rebuild
after one module source changes.

The source tree (CMakeLists.txt and native/) is copied to a temporary
directory first, so touching a file there leaves the persistent build/ tree of
the checkout alone. CPU time is user+sys of all child processes (compiler,
linker, CMake, Ninja); wall time is what a developer waits.

Run: .venv/bin/python bench/bench_build.py [--source DIR] [--touch FILE] [--jobs N]
                                           [-D NAME=VALUE ...]
     e.g. --source /tmp/old to measure another checkout (git archive COMMIT | tar -x -C /tmp/old),
     -D NIMBREL_SANITIZE=ON for the sanitizer build
"""

import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import pybind11

REPO = pathlib.Path(__file__).resolve().parent.parent


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def measured(cmd):
    """Run cmd to completion; return (cpu seconds, wall seconds)."""
    cpu0, wall0 = children_cpu(), time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return children_cpu() - cpu0, time.perf_counter() - wall0


def copy_sources(source, dest):
    shutil.copy2(source / "CMakeLists.txt", dest / "CMakeLists.txt")
    shutil.copytree(source / "native", dest / "native",
                    ignore=shutil.ignore_patterns("__pycache__"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=pathlib.Path, default=REPO,
                        help="checkout to measure (default: this one)")
    parser.add_argument("--touch", default="native/modules/array_ops/module.cpp",
                        help="source, relative to the checkout, changed before the rebuild")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(),
                        help="parallel compile jobs (default: all CPUs)")
    parser.add_argument("-D", dest="defines", action="append", default=[], metavar="NAME=VALUE",
                        help="a CMake cache entry for the configure step (repeatable)")
    args = parser.parse_args()

    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    with tempfile.TemporaryDirectory(prefix="nimbrel-build-bench-") as tmp:
        src = pathlib.Path(tmp) / "src"
        build = pathlib.Path(tmp) / "build"
        src.mkdir()
        copy_sources(args.source.resolve(), src)
        touched = src / args.touch
        if not touched.is_file():
            sys.exit(f"no such source to touch: {args.touch}")

        configure = measured([
            "cmake", "-S", str(src), "-B", str(build), *generator,
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            *(f"-D{define}" for define in args.defines),
        ])
        full = measured(["cmake", "--build", str(build), "-j", str(args.jobs)])

        # A later mtime than any object file, whatever the file system's
        # timestamp resolution.
        later = time.time() + 2
        os.utime(touched, (later, later))
        rebuild = measured(["cmake", "--build", str(build), "-j", str(args.jobs)])

    print(f"source:  {args.source.resolve()}   jobs: {args.jobs}   {' '.join(args.defines)}")
    print(f"{'step':<34}{'CPU s':>9}{'wall s':>9}")
    rows = [
        ("configure", configure),
        ("build", full),
        ("configure + build (clean)", (configure[0] + full[0], configure[1] + full[1])),
        (f"rebuild after touching {pathlib.Path(args.touch).name}", rebuild),
    ]
    for name, (cpu, wall) in rows:
        print(f"{name:<34}{cpu:>9.1f}{wall:>9.1f}")


if __name__ == "__main__":
    main()
