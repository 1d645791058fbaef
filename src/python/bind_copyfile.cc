/*
 * Binds copy_files, which copies a folder tree through the scaffold code; both Python path
 * arguments are converted with fs_path before run_scaffold runs the copy.
 */
#include "python/modules.h"
#include "python/scaffold_host.h"
#include "scaffold/copyfile.h"

namespace tesmor::py_bind {

void bind_copyfile(py::module_& m) {
  m.def(
      "copy_files",
      [](const py::object& src_folder, const py::object& dst_folder) {
        std::string src = py_host::fs_path(src_folder), dst = py_host::fs_path(dst_folder);
        py_host::run_scaffold([&] { scaffold::copy_files(src, dst); });
      },
      py::arg("src_folder"), py::arg("dst_folder"),
      "Copy a folder recursively, leaving out .quasar and .vscode folders.");
}

}  // namespace tesmor::py_bind
