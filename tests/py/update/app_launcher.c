/* The launcher executable of a test "installed application": like a built
   application it embeds Python, and it runs launcher.py from its own folder. */
#include <Python.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  char dir[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
  if (n < 0) return 99;
  dir[n] = 0;
  *strrchr(dir, '/') = 0;
  char script[PATH_MAX + 16];
  snprintf(script, sizeof script, "%s/launcher.py", dir);
  char* args[] = {argv[0], script, NULL};
  return Py_BytesMain(2, args);
}
