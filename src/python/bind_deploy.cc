/*
 * Binds the deploy command, which writes a GitHub Actions workflow, and two helpers for launcher
 * metadata and env injection. deploy fills a DeployHost with function pointers into py_host,
 * through which the deploy code reaches the community key and framework folder.
 */
#include "publish/deploy.h"
#include "python/host.h"
#include "python/modules.h"
#include "release/launcher.h"

namespace tesmor::py_bind {

void bind_deploy(py::module_& m) {
  m.def(
      "deploy",
      [](const std::string&, bool force) {
        deploy::DeployHost host;
        host.community_key = &py_host::community_key;
        host.framework_dir = &py_host::framework_dir;
        deploy::deploy(host, force);
      },
      py::arg("folder") = "", py::arg("force") = false, "Write the GitHub Actions workflow into .github/workflows.");
  m.def("_read_launcher_meta", &release::read_launcher_meta,
        "(app_name, version) from the workspace's launcher.py.");
  m.def(
      "_inject_env",
      [](const std::string& yaml_content, const py::dict& env_vars) {
        deploy::EnvVars env;
        // Keys and values both go through str(), so non-string values are stored as their text, in
        // the dict's iteration order.
        for (auto item : env_vars)
          env.emplace_back(py::str(item.first).cast<std::string>(), py::str(item.second).cast<std::string>());
        return deploy::inject_env(yaml_content, env);
      },
      py::arg("yaml_content"), py::arg("env_vars"),
      "The workflow text with the env entries written into its env: blocks.");
}

}  // namespace tesmor::py_bind
