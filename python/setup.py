"""Build the vw3filter package with the project's own CMake build.

The extension and the filter module it loads (libvw3filter.so.1, bundled in
the package) come from one CMake build of the enclosing source tree, with
the same compiler flags as the rest of the project; nothing is downloaded.
Needs cmake, ninja-build, g++, pybind11-dev and python3-dev.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def version():
    with open(os.path.join(ROOT, "include", "vw3filter.h"), encoding="utf-8") as f:
        m = re.search(r'#define VW3FILTER_VERSION_STRING "([^"]+)"', f.read())
    if not m:
        sys.exit("setup.py: no VW3FILTER_VERSION_STRING in include/vw3filter.h")
    return m.group(1)


class CMakeBuild(build_ext):
    """Configure, build and install the python component into the package."""

    def build_extension(self, ext):
        if not os.path.exists(os.path.join(ROOT, "CMakeLists.txt")):
            sys.exit("setup.py: %s is not the vw3filter source tree; build from it in place "
                     "(pip install ./python)" % ROOT)
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        stage = tempfile.mkdtemp(prefix="vw3filter-stage-")
        try:
            cmake = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DPython_EXECUTABLE=" + sys.executable, "-DVW3_BUILD_PYTHON=ON",
                     "-DVW3_PYTHON_BUNDLE_MODULE=ON", "-DVW3_PYTHON_INSTALL_DIR=site",
                     "-DVW3_BUILD_TESTS=OFF", "-DVW3_BUILD_EXAMPLES=OFF"]
            if shutil.which("ninja"):
                cmake += ["-G", "Ninja"]
            subprocess.run(cmake, check=True)
            jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
            subprocess.run(["cmake", "--build", build, "--target", "vw3filter_python", "-j", jobs],
                           check=True)
            subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", stage],
                           check=True)
            target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
            os.makedirs(target, exist_ok=True)
            package = os.path.join(stage, "site", "vw3filter")
            for name in os.listdir(package):
                if name.endswith(".so") or ".so." in name:
                    shutil.copy2(os.path.join(package, name), os.path.join(target, name))
        finally:
            shutil.rmtree(stage, ignore_errors=True)


setup(
    version=version(),
    # VW3_PIP_BUILD_DIR: build outside the source tree (the tests do).
    options={"build": {"build_base": os.environ.get("VW3_PIP_BUILD_DIR", "build")}},
    ext_modules=[Extension("vw3filter._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    package_data={"vw3filter": ["py.typed", "_core.pyi"]},
)
