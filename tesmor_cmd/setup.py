"""Packs the compiled tesmor_cmd extension module into an installable wheel.

Nothing is compiled here: the module built beforehand into build/ next to this
script is declared as the package's only extension, and the extension build
step is replaced by a plain copy, so that after installation the module is
importable as the top-level name tesmor_cmd. The module is the package's
__init__, beside __main__.py, so "python -m tesmor_cmd" runs the command line.

    python setup.py bdist_wheel
    pip wheel --no-build-isolation --no-deps <folder of this script>
"""
import glob
import os
import shutil
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
MAIN = os.path.join(HERE, "__main__.py")
PACKAGE_INIT = "tesmor_cmd.__init__"
_compiled_pat = "tesmor_cmd*.so"
COMPILED = [
    path
    for path in glob.glob(os.path.join(glob.escape(os.path.join(HERE, "build")), _compiled_pat))
    if os.path.isfile(path)
]


class build_prebuilt_ext(build_ext):
    """Copies each extension's already compiled file to where the packaging tool
    expects the built extension.

    run is replaced as a whole (not build_extension), so the tool's own source
    handling never decides to skip an extension whose only source is a compiled
    file.
    """

    def run(self):
        os.makedirs(self.build_lib, exist_ok=True)
        for ext in self.extensions:
            source = ext.sources[0]
            destination = self.get_ext_fullpath(ext.name)
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            shutil.copy2(source, destination)
            print(f"[build_prebuilt_ext] {source} -> {destination}", flush=True)
        shutil.copy2(MAIN, self._main_destination())

    def _main_destination(self):
        return os.path.join(os.path.dirname(self.get_ext_fullpath(PACKAGE_INIT)), "__main__.py")

    def get_outputs(self):
        return [self.get_ext_fullpath(ext.name) for ext in self.extensions] + [self._main_destination()]


if not COMPILED:
    sys.exit(
        "No compiled tesmor_cmd extension found in build/. Run Nuitka first:\n"
        "  cmake -S . -B build/module -DTESMOR_MODULE_DIR=tesmor_cmd/build && cmake --build build/module"
    )

setup(
    name="tesmor_cmd",
    version="0.1.32",
    description="Tesmor CMD library",
    ext_modules=[Extension(PACKAGE_INIT, sources=[COMPILED[0]])],
    cmdclass={"build_ext": build_prebuilt_ext},
    python_requires=">=3.10, <3.14",
    zip_safe=False,
)
