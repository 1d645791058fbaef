#include "update/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/text.h"
#include "update/hashing.h"

namespace tesmor::update {

namespace {

// Files done out of the total, bytes fetched, and a percentage that only
// grows and reaches 100 when the last file is in: a file counts for its share
// of the total, a block-level file in proportion to its blocks.
class Progress {
 public:
  Progress(const Ui& ui, size_t files) : ui_(ui), files_(files) {}
  uint64_t bytes = 0;
  size_t files_done = 0;

  // part: how much of the current file is done (0 to 1).
  void show(const std::string& prefix, double part = 0) {
    double share = files_ ? (static_cast<double>(files_done) + part) / static_cast<double>(files_) : 0;
    pct_ = std::max(pct_, std::min(99, static_cast<int>(std::floor(share * 100))));
    draw(prefix, false);
  }
  void finish() {
    pct_ = 100;
    draw("Downloaded", true);
  }

 private:
  void draw(const std::string& prefix, bool final) {
    std::string text = prefix + "  " + std::to_string(files_done) + "/" + std::to_string(files_) +
                       " files, " + format_fixed(static_cast<double>(bytes) / 1048576, 1) +
                       "MB (" + std::to_string(pct_) + "%)";
    print_progress("[Update] " + text, final);
    if (!ui_.has_bar()) return;
    ui_.set_value(pct_, true);
    ui_.status(text);
    ui_.refresh_bar();
  }
  const Ui& ui_;
  size_t files_;
  int pct_ = 0;
};

std::optional<std::string> hash_or_null(const std::string& path) {
  try {
    return sha256_file_hex(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A whole file that does not match the manifest never reaches the
// installation; nor does one the manifest gives no hash for.
void verify_whole(const DownloadItem& item, const std::string& dest) {
  if (!item.sha256) throw Error("no SHA-256 for the file in the manifest");
  std::string actual = sha256_file_hex(dest);
  if (actual != *item.sha256)
    throw Error("sha256 mismatch: expected " + *item.sha256 + ", got " + actual);
}

// True when dest, left by an earlier download, already is the file.
bool already_there(const DownloadItem& item, const std::string& dest) {
  return item.sha256 && is_file(dest) && hash_or_null(dest) == item.sha256;
}

// The indices of the remote entry's blocks that dest does not hold yet.
std::vector<uint64_t> missing_blocks(const rapidjson::Value* entry, const std::string& dest,
                                     uint64_t block_size) {
  std::vector<uint64_t> out;
  if (!entry || !entry->IsObject() || !entry->HasMember("blocks") || !(*entry)["blocks"].IsArray())
    return out;
  const rapidjson::Value& remote = (*entry)["blocks"];
  std::vector<std::string> have;
  try {
    have = hash_blocks(dest, block_size);
  } catch (const std::exception&) {
  }
  for (rapidjson::SizeType i = 0; i < remote.Size(); ++i) {
    const rapidjson::Value& r = remote[i];
    if (i >= have.size() || !r.IsString() ||
        std::string_view(r.GetString(), r.GetStringLength()) != have[i])
      out.push_back(i);
  }
  return out;
}

// Optional "size" of a remote entry.
std::optional<uint64_t> entry_size(const rapidjson::Value* entry) {
  if (!entry || !entry->IsObject()) return std::nullopt;
  auto it = entry->FindMember("size");
  if (it == entry->MemberEnd() || !it->value.IsUint64()) return std::nullopt;
  return it->value.GetUint64();
}

// The item as it stands: for a block file an exit cut off, only the blocks
// its staged copy still lacks.
DownloadItem still_missing(const DownloadItem& item, const std::string& dest, const rapidjson::Value* entry) {
  if (!item.has_blocks || item.blocks.empty() || item.block_size == 0 || !is_file(dest)) return item;
  DownloadItem rest = item;
  rest.blocks = missing_blocks(entry, dest, item.block_size);
  return rest;
}

void fetch_whole(const DownloadItem& item, const std::string& url, const std::string& dest,
                 const rapidjson::Value* entry, Progress& progress, Transport& t) {
  t.download(url, dest, 3, entry_size(entry).value_or(0));
  verify_whole(item, dest);
  progress.bytes += file_size(dest);
}

// The most blocks asked for in one range request.
constexpr size_t kBlocksPerRange = 16;

void fetch_blocks(const DownloadItem& item, const std::string& app_dir, const std::string& url,
                  const std::string& dest, const rapidjson::Value* entry, Progress& progress,
                  Transport& t) {
  if (item.block_size == 0) throw Error("invalid block_size in the manifest entry");
  const uint64_t bs = item.block_size;
  std::vector<uint64_t> blocks = item.blocks;
  if (is_file(dest)) {
    // Left by a download an exit cut off: fetch only what it lacks.
    blocks = missing_blocks(entry, dest, bs);
  } else {
    std::string local = path_join(app_dir, item.path);
    make_dirs(dir_name(dest));
    if (is_file(local)) copy_file_contents(local, dest);
    else write_file(dest, "");
  }
  // A longer installed copy would keep its tail.
  if (item.size && file_size(dest) > *item.size && ::truncate(dest.c_str(), *item.size) != 0)
    throw_os_error(dest);
  bool range_ok = true;
  // Adjacent blocks go as one range: a CDN or an object store answers one
  // range per request.
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (size_t n = 0; n < blocks.size(); ++n) {
    size_t last = n;
    while (last + 1 < blocks.size() && blocks[last + 1] == blocks[last] + 1 && last + 1 - n < kBlocksPerRange) ++last;
    uint64_t start = blocks[n] * bs;
    uint64_t end = (item.size && *item.size != 0) ? std::min((blocks[last] + 1) * bs, *item.size) - 1
                                                  : blocks[last] * bs + bs - 1;
    n = last;
    if (start > end) continue;
    if (!t.download_range(url, dest, start, end)) {
      // The server sent the whole file instead of the block.
      progress.bytes += file_size(dest);
      range_ok = false;
      verify_whole(item, dest);
      break;
    }
    progress.bytes += end - start + 1;
    progress.show("Downloading " + base_name(item.path),
                  static_cast<double>(n + 1) / static_cast<double>(blocks.size()));
  }
  if (range_ok && hash_or_null(dest) != item.sha256) {
    print_line("[Update] block verify mismatch for " + item.path + ", falling back to full download");
    t.download(url, dest, 3, item.size.value_or(0));
    verify_whole(item, dest);
    progress.bytes += file_size(dest);
  }
}

}  // namespace

bool download_plan(const std::string& app_dir, const std::string& stage,
                   const std::string& manifest_name, const std::string& remote_manifest_raw,
                   const rapidjson::Value& remote_files, const std::string& file_base_url,
                   const std::vector<DownloadItem>& to_download, const Ui& ui, Transport& t,
                   const DeltaSource* cheaper) {
  Progress progress(ui, to_download.size());
  if (ui.has_bar()) ui.bar(0);
  progress.show("Preparing to download " + std::to_string(to_download.size()) + " files");
  t.set_deadline(t.clock().now() + kDownloadBudgetSeconds);

  std::optional<DeltaSource> with_work;
  if (cheaper) {
    with_work = *cheaper;
    with_work->work_dir = dir_name(stage) + "/cheaper";
    cheaper = &*with_work;
  }
  const DownloadItem* current = nullptr;
  size_t reused = 0;
  try {
    make_dirs(stage);
    // Only the current user reaches what is being downloaded.
    if (::chmod(dir_name(stage).c_str(), 0700) != 0) throw_os_error(dir_name(stage));
    for (const DownloadItem& item : to_download) {
      current = &item;
      std::string url = file_base_url + item.path;
      std::string dest = stage + "/" + item.path;
      auto it = remote_files.FindMember(item.path.c_str());
      const rapidjson::Value* entry = it != remote_files.MemberEnd() ? &it->value : nullptr;
      if (already_there(item, dest)) {
        ++reused;
      } else if (cheaper && fetch_cheaper(still_missing(item, dest, entry), app_dir, dest, *cheaper, t,
                                          [&](uint64_t n) { progress.bytes += n; })) {
      } else {
        uint64_t before = progress.bytes;
        if (item.has_blocks && !item.blocks.empty()) fetch_blocks(item, app_dir, url, dest, entry, progress, t);
        else fetch_whole(item, url, dest, entry, progress, t);
        if (cheaper)
          print_line("[Update] " + item.path + ": plain download (" + std::to_string(progress.bytes - before) +
                     " bytes)");
      }
      ++progress.files_done;
      progress.show("Downloading " + base_name(item.path));
    }
    write_file_atomic(stage + "/" + manifest_name, remote_manifest_raw);
  } catch (const std::exception& e) {
    t.set_deadline(std::numeric_limits<double>::infinity());
    print_line("Download failed: " + (current ? current->path : manifest_name) + " - " + e.what());
    remove_tree_noexcept(dir_name(stage));
    ui.bar(0);
    ui.status("Update download failed, skipping");
    return false;
  }
  t.set_deadline(std::numeric_limits<double>::infinity());
  if (reused)
    print_line("[Update] " + std::to_string(reused) +
               " files were already downloaded by an earlier start");
  if (cheaper) {
    remove_tree_noexcept(cheaper->work_dir);
    print_line("[Update] Downloaded " + std::to_string(progress.bytes) + " bytes in all");
  }
  progress.finish();
  ui.status("Update download complete, applying...");
  return true;
}

}  // namespace tesmor::update
