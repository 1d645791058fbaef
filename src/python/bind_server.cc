/*
 * Runs the reference update server from Python: serve binds the port, runs the server on a worker
 * thread, and keeps the calling thread polling for Python signals so Ctrl+C stops it. main parses
 * the argument list and hands the options to serve.
 */
#include <chrono>
#include <thread>

#include <pybind11/stl.h>

#include "core/output.h"
#include "python/modules.h"
#include "server/update_server.h"

namespace tesmor::py_bind {

// Runs the server until SIGINT (or SIGTERM, routed to the same handler while
// serving from the main thread).
int serve(const server::ServerOptions& options) {
  server::UpdateServer srv(options);
  int port = srv.bind();
  py::module_ signal = py::module_::import("signal");
  py::module_ threading = py::module_::import("threading");
  // Python allows signal.signal only in the main thread, so SIGTERM is rerouted there alone, and
  // its previous handler is put back after stopping.
  bool main_thread = threading.attr("current_thread")().is(threading.attr("main_thread")());
  py::object old_term;
  if (main_thread)
    old_term = signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("default_int_handler"));

  print_line("Serving update areas from " + srv.options().root + " on http://" + srv.options().host + ":" +
             std::to_string(port) + "/ (Ctrl+C to stop)");

  std::thread runner;
  {
    py::gil_scoped_release release;
    runner = std::thread([&srv] { srv.run(); });
  }
  // Sleeps 100 ms at a time without the GIL, then checks signals under it; the pending
  // KeyboardInterrupt is cleared and ends the loop instead of propagating.
  for (;;) {
    {
      py::gil_scoped_release release;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (PyErr_CheckSignals() != 0) {
      PyErr_Clear();
      break;
    }
  }
  {
    py::gil_scoped_release release;
    // stop() comes before join() so that run() returns and the join can finish.
    srv.stop();
    runner.join();
  }
  if (main_thread) signal.attr("signal")(signal.attr("SIGTERM"), old_term);
  print_line("Server stopped");
  return 0;
}

void bind_server(py::module_& m) {
  m.def("main", [](const std::vector<std::string>& args) { return serve(server::parse_args(args)); },
        py::arg("args"),
        "Run the reference update server: main(['--root', DIR, '--port', N]).");
}

}  // namespace tesmor::py_bind
