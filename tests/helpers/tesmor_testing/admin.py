"""Helpers shared by the administration tests: running the commands in a
child interpreter, and reading the administrator account back."""
import os
import subprocess
import sys
import textwrap

PRELUDE = """\
from tesmor_cmd.migrate import migrate
from tesmor_cmd.initadmin import init_admin
from tesmor_cmd.initpwd import init_password
"""

_OWN_VARIABLES = ("DJANGO_SETTINGS_MODULE", "RUN_MAIN", "TESMOR_DB_PATH", "TESMOR_DEBUG",
                  "TESMOR_ADMIN_INITIAL_PASSWORD", "TESMOR_ADMIN_EMAIL")


def run_python(cwd, code, env=None, check=True):
    """Runs the commands' prelude and code in a child interpreter in cwd."""
    child_env = {k: v for k, v in os.environ.items() if k not in _OWN_VARIABLES}
    child_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], cwd=cwd,
                          env=child_env, capture_output=True, text=True, timeout=120)
    if check:
        assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


# Reads the administrator account back: flags, e-mail and whether the
# password given logs in.
USER_STATE = """
from django.contrib.auth import authenticate, get_user_model
def state(password):
    users = list(get_user_model().objects.filter(username="admin"))
    if not users:
        return None
    u = users[0]
    return (u.email, u.is_active, u.is_staff, u.is_superuser,
            authenticate(username="admin", password=password) is not None)
"""
