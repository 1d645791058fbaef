#include "core/error.h"
#include "python/host.h"
#include "python/modules.h"
#include "release/manifest.h"

namespace tesmor::py_bind {

void bind_build(py::module_& m) {
  namespace rel = tesmor::release;
  auto release_gil = py::call_guard<py::gil_scoped_release>();
  m.attr("BLOCK_SIZE") = rel::kBlockSize;
  m.attr("BLOCK_THRESHOLD") = rel::kBlockThreshold;
  m.def("generate_manifest", &rel::generate_manifest, py::arg("app_name"), py::arg("version"),
        py::arg("os_label"), py::arg("arch"), py::arg("folder_name"), release_gil);
  m.def("load_gitignore", &rel::load_gitignore, py::arg("dist_dir"), release_gil);
  m.def("is_ignored", &rel::is_ignored, py::arg("rel_path"), py::arg("patterns"));
}

}  // namespace tesmor::py_bind
