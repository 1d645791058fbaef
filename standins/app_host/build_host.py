"""Compiles app_host.c against the running interpreter's libpython."""
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

SOURCE = Path(__file__).resolve().parent / "app_host.c"


def build_host(out, extra_sources=()):
    """Compiles the host executable to out, with extra C sources linked in;
    returns None, or why it failed."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return "no C compiler"
    cfg = sysconfig.get_config_var
    libdir = cfg("LIBDIR")
    cmd = [cc, str(SOURCE), *map(str, extra_sources), "-o", str(out), "-I", sysconfig.get_paths()["include"],
           "-L", libdir, f"-lpython{cfg('LDVERSION')}", f"-Wl,-rpath,{libdir}", "-ldl", "-lm",
           "-lpthread", "-lutil"]
    if not cfg("Py_ENABLE_SHARED"):
        cmd += ["-L", cfg("LIBPL"), "-Xlinker", "-export-dynamic"]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    return None if proc.returncode == 0 else proc.stderr[-500:]


if __name__ == "__main__":
    sys.exit(build_host(sys.argv[1]))
