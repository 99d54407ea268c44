"""Builds kel_runtime.abi3.so with the project's CMake build and installs it as a stable-ABI wheel,
with kel-secret-helper beside it (the program through which a forked process reaches the keyring).

`pip install --no-build-isolation .` runs this with the interpreter of the target environment;
the extension is built against that interpreter's headers (limited API 3.11, so any CPython
3.11 or later loads it). The CMake build tree is kept in build-pip/ for incremental reuse; it
has the depth and build type of scripts/build.sh's build/, and ccache keys on paths relative to
the checkout, so a machine that has built the sources once (in any clone) compiles little again.
"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[], py_limited_api=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = ROOT / "build-pip"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                     "-DKEL_BUILD_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}"]
        env = dict(os.environ, CCACHE_BASEDIR=str(ROOT), CCACHE_NOHASHDIR="1")
        subprocess.run(configure, check=True, env=env)
        build = ["cmake", "--build", str(build_dir), "--target", "kel_runtime", "kel-secret-helper"]
        # CMAKE_BUILD_PARALLEL_LEVEL, when set, is read by cmake itself; otherwise one job per CPU
        # this process may run on (a container or a taskset may allow fewer than the machine has).
        if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
            build += ["-j", str(len(os.sched_getaffinity(0)))]
        subprocess.run(build, check=True, env=env)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build_dir / "python" / "kel_runtime.abi3.so", target)
        # copy2 keeps the helper's executable mode, which the wheel records.
        shutil.copy2(build_dir / "python" / "kel-secret-helper", target.parent / "kel-secret-helper")

    def get_ext_filename(self, ext_name):
        return ext_name + ".abi3.so"


setup(
    # No Python packages: left to discover them, setuptools takes src/ for a package folder and
    # writes its metadata there, where the CMake build refuses a folder that is no component.
    packages=[],
    ext_modules=[CMakeExtension("kel_runtime")],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
