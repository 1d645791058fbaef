/* Stand-in for the executable of a compiled application: it embeds the
   Python interpreter and runs launcher.py from its own folder, so the
   application's folder is the folder of the running executable, as with a
   compiled build. With TESMOR_APP_LOG set, its output is appended to that
   file (an application restarted by the update script has no terminal). */
#include <Python.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  (void)argc;
  char dir[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
  if (n < 0) return 99;
  dir[n] = 0;
  *strrchr(dir, '/') = 0;
  const char *log = getenv("TESMOR_APP_LOG");
  if (log && *log) {
    if (!freopen(log, "a", stdout) || dup2(fileno(stdout), 2) < 0) return 98;
    setvbuf(stdout, NULL, _IOLBF, 0);
  }
  char script[PATH_MAX + 16];
  snprintf(script, sizeof script, "%s/launcher.py", dir);
  char *args[] = {argv[0], script, NULL};
  return Py_BytesMain(2, args);
}
