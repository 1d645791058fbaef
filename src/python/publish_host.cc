/*
 * Builds the publisher's PublishHost from two lambdas that reach the interpreter through
 * call_host. One asks the baseurl command module for the base URL. The other loads launcher.py
 * from a path with importlib and reads its optional app_name.
 */
#include "python/publish_host.h"

#include "python/host.h"

namespace tesmor::py_host {

publish::PublishHost publish_host() {
  publish::PublishHost host;
  host.base_url = [] {
    return call_host([] {
      return py::module_::import("tesmor_cmd.baseurl").attr("baseurl")().cast<std::string>();
    }, Carry::kNothing);
  };
  // A launcher that fails to load is reported, not raised.
  host.load_launcher = [](const std::string& path) {
    publish::LauncherModule result;
    try {
      call_host([&] {
        py::module_ util = py::module_::import("importlib.util");
        py::object location = util.attr("spec_from_file_location")("launcher", path);
        py::object mod = util.attr("module_from_spec")(location);
        location.attr("loader").attr("exec_module")(mod);
        result.loaded = true;
        py::object name = py::getattr(mod, "app_name", py::none());
        if (py::bool_(name)) result.app_name = py::str(name).cast<std::string>();
      });
    } catch (const HostError& e) {
      // Resets loaded because exec_module may already have set it to true before a later step,
      // such as converting app_name, failed.
      result.loaded = false;
      result.error = e.what();
    }
    return result;
  };
  return host;
}

}  // namespace tesmor::py_host
