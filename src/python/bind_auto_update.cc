// tesmor_cmd.auto_update: the update client of a built application.
//
// Errors of the underscore transport functions reach Python as the classes a
// urllib-based client raises (see errors.cc); file errors are OSError
// subclasses as everywhere in the library.
#include <mutex>
#include <optional>

#include "core/baseurl.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/utf8.h"
#include "python/host.h"
#include "python/json_convert.h"
#include "python/modules.h"
#include "update/check.h"
#include "update/hashing.h"
#include "update/installation.h"
#include "update/platform.h"
#include "update/script.h"
#include "update/transport.h"

namespace tesmor::py_bind {

namespace {

namespace upd = tesmor::update;
// The client shared by the underscore transport functions between calls, so
// consecutive calls reuse one connection.
std::mutex transport_mutex;
upd::Transport& shared_transport() {
  static upd::Transport* t = new upd::Transport();
  return *t;
}

// Runs fn on the shared transport with the GIL released.
template <typename Fn>
auto on_transport(Fn fn) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(transport_mutex);
  return fn(shared_transport());
}

// Calls into a widget. Every error it raises, an interrupt included, is
// carried to the caller: the check itself turns failures into "no update".
template <typename Fn>
void widget_call(Fn fn) {
  py_host::call_host(fn, py_host::Carry::kAll);
}

bool truthy(py::handle o) {
  int t = PyObject_IsTrue(o.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// The widgets' truth is tested once, when the check starts.
upd::Ui make_ui(py::handle label, py::handle bar) {
  upd::Ui ui;
  if (truthy(label))
    ui.set_text = [label](const std::string& text) {
      widget_call([&] {
        label.attr("config")(py::arg("text") = text);
        label.attr("update")();
      });
    };
  if (truthy(bar)) {
    ui.set_value = [bar](double v, bool integral) {
      widget_call([&] {
        if (integral) bar[py::str("value")] = py::int_(static_cast<long long>(v));
        else bar[py::str("value")] = py::float_(v);
      });
    };
    ui.refresh_bar = [bar] { widget_call([&] { bar.attr("update")(); }); };
  }
  return ui;
}

// The one line of a check that could not run; an output that fails too
// (no sys.stdout) is no reason to stop the application.
void log_failure(const std::string& why) {
  try {
    print_line("[Update] Update check failed: " + first_chars(why, 200) + ", skipping");
  } catch (...) {
  }
}

// The launcher's entry: whatever happens, the application starts, so an
// error before the check runs (a widget whose truth cannot be tested) is
// logged and is "no update" too.
bool check_update(const std::string& app_name, const std::string& version, py::object status_label,
                  py::object progress_bar) {
  upd::Ui ui;
  upd::CheckEnv env;
  std::optional<upd::Transport> transport;
  try {
    ui = make_ui(status_label, progress_bar);
    env = upd::CheckEnv::current();
    transport.emplace();
  } catch (const py::error_already_set& e) {
    log_failure(py_host::error_text(e));
    return false;
  } catch (const std::exception& e) {
    log_failure(e.what());
    return false;
  }
  py::gil_scoped_release release;
  return upd::check_update(app_name, version, ui, env, *transport);
}

}  // namespace

void bind_auto_update(py::module_& m) {
  auto nogil = py::call_guard<py::gil_scoped_release>();
  std::string base = baseurl();
  m.attr("BASE_URL") = base;
  m.attr("UPDATE_URL") = upd::default_update_url(base);
  m.attr("BLOCK_SIZE") = upd::kBlockSize;

  m.def("check_update", &check_update, py::arg("app_name"), py::arg("version"),
        py::arg("status_label") = py::none(), py::arg("progress_bar") = py::none());

  m.def("_check_update_in", &upd::check_update_in, nogil, py::arg("app_dir"), py::arg("app_name"), py::arg("version"));

  // Installed-application state.
  m.def("_detect_platform", [] {
    upd::Platform p = upd::detect_platform();
    return py::make_tuple(p.os, p.arch, p.display);
  });
  m.def("_app_dir", [] { return upd::app_dir(); });
  m.def("_load_community_key", [](const std::string& app_dir) -> py::object {
    rapidjson::Document doc;
    const rapidjson::Value* v = upd::community_key_value(app_dir, doc);
    return v ? py_host::from_json(*v) : py::none();
  }, py::arg("app_dir"));
  m.def("_read_gitignore", &upd::read_gitignore, py::arg("app_dir"));
  m.def("_is_ignored", [](const std::string& rel, const std::vector<std::string>& patterns) {
    return upd::is_ignored(rel, patterns);
  }, py::arg("rel_path"), py::arg("patterns"));
  m.def("_sha256_file", &sha256_file_hex, py::arg("path"), nogil);
  m.def("_hash_blocks", &upd::hash_blocks, py::arg("path"), py::arg("block_size") = upd::kBlockSize,
        nogil);
  m.def("_is_block_entry", [](py::handle val) {
    return upd::is_block_entry(py_host::to_json_document(val));
  }, py::arg("val"));
  m.def("_entry_sha256", [](py::handle val) -> py::object {
    rapidjson::Document doc = py_host::to_json_document(val);
    const rapidjson::Value* h = upd::entry_sha256(doc);
    return h ? py_host::from_json(*h) : py::none();
  }, py::arg("val"));
  m.def("_scan_local_files", [](const std::string& app_dir, const std::vector<std::string>& patterns) {
    std::vector<std::pair<std::string, std::string>> files;
    {
      py::gil_scoped_release release;
      files = upd::scan_local_files(app_dir, patterns);
    }
    py::dict d;
    for (auto& [k, v] : files) d[py::str(k)] = v;
    return d;
  }, py::arg("app_dir"), py::arg("ignore_patterns"));

  // Transport.
  m.def("_download", [](const std::string& url, const std::string& dest, int max_retries) {
    on_transport([&](upd::Transport& t) { t.download(url, dest, max_retries); return 0; });
  }, py::arg("url"), py::arg("dest"), py::arg("max_retries") = 3);
  m.def("_download_range", [](const std::string& url, const std::string& dest, uint64_t start,
                              uint64_t end, int max_retries) {
    return on_transport([&](upd::Transport& t) { return t.download_range(url, dest, start, end, max_retries); });
  }, py::arg("url"), py::arg("dest"), py::arg("byte_start"), py::arg("byte_end"),
     py::arg("max_retries") = 3);
  m.def("_fetch_manifest", [](const std::string& url, int max_retries) {
    rapidjson::Document doc;
    on_transport([&](upd::Transport& t) { t.fetch_manifest(url, doc, max_retries); return 0; });
    return py_host::from_json(doc);
  }, py::arg("url"), py::arg("max_retries") = 3);
  m.def("_can_reach_server", &upd::can_reach_server, py::arg("update_url"), py::arg("timeout") = 2.0,
        nogil);
  m.def("_url_head_ok", [](const std::string& url, double timeout, int max_retries) {
    return on_transport([&](upd::Transport& t) { return t.url_head_ok(url, timeout, max_retries); });
  }, py::arg("url"), py::arg("timeout") = 5.0, py::arg("max_retries") = 2);

  // The download plan between two manifest files (a diagnostic of the diff).
  m.def("_plan_update", [](const std::string& app_dir, const std::string& local_manifest_path,
                           const std::string& remote_manifest_path,
                           const std::vector<std::string>& ignore_patterns) {
    upd::Plan plan;
    {
      py::gil_scoped_release release;
      plan = upd::plan_between_files(app_dir, local_manifest_path, remote_manifest_path, ignore_patterns);
    }
    py::list items;
    for (const upd::DownloadItem& it : plan.to_download) {
      py::dict d;
      d["path"] = it.path;
      if (it.has_blocks) {
        d["blocks"] = it.blocks;
        d["block_size"] = it.block_size;
        d["size"] = it.size ? py::object(py::int_(*it.size)) : py::none();
        d["sha256"] = it.sha256 ? py::object(py::str(*it.sha256)) : py::none();
      }
      items.append(d);
    }
    py::dict out;
    out["to_download"] = items;
    out["to_delete"] = plan.to_delete;
    return out;
  }, py::arg("app_dir"), py::arg("local_manifest_path"), py::arg("remote_manifest_path"),
     py::arg("ignore_patterns") = std::vector<std::string>());

  // Update script: journals the swap of temp_dir's files into app_dir (and
  // the removal of to_delete), then writes update.sh to carry it out.
  m.def("_generate_update_script", [](const std::string& app_dir, const std::string& temp_dir,
                                      const std::vector<std::string>& to_delete,
                                      std::optional<std::string> manifest_name,
                                      std::optional<std::string> new_exe_path) {
    py::gil_scoped_release release;
    return upd::write_folder_update(app_dir, temp_dir, to_delete, manifest_name.value_or(""),
                                    new_exe_path.value_or(""), upd::exe_path());
  }, py::arg("app_dir"), py::arg("temp_dir"), py::arg("to_delete"),
     py::arg("manifest_name") = py::none(), py::arg("new_exe_path") = py::none());
}

}  // namespace tesmor::py_bind
