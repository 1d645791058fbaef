// The download phase of the update check.
#include <algorithm>
#include <optional>

#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/text.h"
#include "update/check.h"

namespace tesmor::update {

namespace {

class Progress {
 public:
  explicit Progress(const Ui& ui) : ui_(ui) {}
  uint64_t total = 0, done = 0;

  void show(const std::string& extra_text = "") const {
    if (!ui_.has_bar()) return;
    double pct = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0;
    if (total > 0 && pct <= 100) ui_.set_value(pct, false);
    else ui_.set_value(total > 0 ? 100 : 0, true);
    double mb_done = static_cast<double>(done) / 1024 / 1024;
    double mb_total = static_cast<double>(total) / 1024 / 1024;
    if (ui_.has_status())
      ui_.set_text((extra_text.empty() ? std::string("Downloading") : extra_text) + "  " +
                   format_fixed(mb_done, 1) + "MB / " + format_fixed(mb_total, 1) + "MB (" +
                   format_fixed(pct, 0) + "%)");
    ui_.refresh_bar();
  }

 private:
  const Ui& ui_;
};

std::optional<std::string> hash_or_null(const std::string& path) {
  try {
    return sha256_file_hex(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A whole file that does not match the manifest never reaches the
// installation.
void verify_whole(const DownloadItem& item, const std::string& dest) {
  if (!item.sha256) return;
  std::string actual = sha256_file_hex(dest);
  if (actual != *item.sha256)
    throw Error("sha256 mismatch: expected " + *item.sha256 + ", got " + actual);
}

void fetch_blocks(const DownloadItem& item, const std::string& app_dir, const std::string& url,
                  const std::string& dest, Progress& progress, Transport& t) {
  if (item.block_size == 0) throw Error("invalid block_size in the manifest entry");
  std::string local = path_join(app_dir, item.path);
  make_dirs(dir_name(dest));
  if (is_file(local)) copy_file_contents(local, dest);
  else write_file(dest, "");
  const uint64_t bs = item.block_size;
  bool range_ok = true;
  for (uint64_t bi : item.blocks) {
    uint64_t start = bi * bs;
    uint64_t end = (item.size && *item.size != 0) ? std::min((bi + 1) * bs, *item.size) - 1
                                                  : start + bs - 1;
    if (!t.download_range(url, dest, start, end)) {
      // The server sent the whole file instead of the block.
      progress.done += (item.size && *item.size) ? *item.size : bs;
      range_ok = false;
      verify_whole(item, dest);
      break;
    }
    progress.done += bs;
    progress.show("Downloading " + base_name(item.path));
  }
  if (range_ok && hash_or_null(dest) != item.sha256) {
    print_line("[Update] block verify mismatch for " + item.path + ", falling back to full download");
    t.download(url, dest);
    verify_whole(item, dest);
  }
}

}  // namespace

std::string download_plan(const std::string& app_dir, const std::string& manifest_name,
                          const rapidjson::Value& remote_manifest,
                          const std::string& file_base_url,
                          const std::vector<DownloadItem>& to_download, const Ui& ui,
                          Transport& t) {
  std::string temp_dir = make_temp_dir("tesmor_update_");
  Progress progress(ui);
  for (const DownloadItem& item : to_download)
    if (item.has_blocks && !item.blocks.empty())
      progress.total += item.blocks.size() * item.block_size;
  if (ui.has_bar()) {
    ui.bar(0);
    progress.show("Preparing to download " + std::to_string(to_download.size()) + " files");
  }

  const DownloadItem* current = nullptr;
  try {
    for (const DownloadItem& item : to_download) {
      current = &item;
      std::string url = file_base_url + item.path;
      std::string dest = temp_dir + "/" + item.path;
      if (item.has_blocks && !item.blocks.empty()) {
        fetch_blocks(item, app_dir, url, dest, progress, t);
      } else {
        t.download(url, dest);
        verify_whole(item, dest);
        uint64_t fsize = file_size(dest);
        progress.total += fsize;
        progress.done += fsize;
        progress.show("Downloading " + base_name(item.path));
      }
    }
  } catch (const std::exception& e) {
    print_line("Download failed: " + current->path + " - " + e.what());
    remove_tree_noexcept(temp_dir);
    ui.bar(0);
    ui.status("Update download failed, skipping");
    return "";
  }

  ui.bar(100);
  ui.status("Update download complete, applying...");
  try {
    write_file(temp_dir + "/" + manifest_name, to_pretty_json(remote_manifest));
  } catch (const std::exception& e) {
    print_line(std::string("[Update] Warning: failed to write new manifest to temp: ") + e.what());
  }
  return temp_dir;
}

}  // namespace tesmor::update
