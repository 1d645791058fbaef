#include "publish/s3_target.h"

#include <rapidjson/document.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/parallel.h"
#include "core/secrets.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/version.h"
#include "delta/index.h"
#include "publish/s3.h"
#include "sign/minisign.h"
#include "sign/release_claims.h"

namespace tesmor::publish {

namespace {

// Objects this large or larger go up as multipart uploads of parts this size.
constexpr uint64_t kPartBytes = uint64_t{16} << 20;
// Version-folder and delta objects never change under their name; the
// manifest and its signature are replaced by the next release.
constexpr const char* kForever = "public, max-age=31536000, immutable";
constexpr const char* kShortLived = "public, max-age=60";

void say(const std::string& text) { print_line("[publisher] " + text); }

std::string mib(uint64_t bytes) { return format_fixed(bytes / 1048576.0, 1); }

// A file of the staged folder and what happens to it.
struct Object {
  std::string key, path;
  uint64_t size = 0;
  bool in_version_folder = false;
  bool upload = false;   // missing or different in the store
  bool differs = false;  // there, with other bytes
  std::string sha256;    // of the whole file (large files)
  std::string upload_id;  // before upload_all: an earlier run's upload to resume
  bool resumed = false;
  std::vector<std::string> part_etags;
};

// Runs job(bucket, i) for i in [0, count) on up to `threads` threads, each
// with its own connection; tick() runs on the calling thread about five times
// a second. The first failure stops the rest and is rethrown.
void run_jobs(const s3::Config& config, const std::string& bucket, size_t threads, size_t count,
              const std::function<void(s3::Bucket&, size_t)>& job, const std::function<void()>& tick = nullptr) {
  parallel_for(
      threads, count,
      [&]() -> std::function<void(size_t)> {
        auto client = std::make_shared<http::Client>();
        auto b = std::make_shared<s3::Bucket>(config, bucket, *client);
        return [client, b, &job](size_t i) { job(*b, i); };
      },
      tick);
}

// Every file under dir as (relative path with '/', full path).
std::vector<std::pair<std::string, std::string>> files_under(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!is_dir(dir)) return out;
  const size_t strip = dir.size() + 1;
  walk(dir, [&](const std::string& dirpath, std::vector<std::string>&, std::vector<std::string>& files) {
    for (const std::string& f : files) {
      std::string full = path_join(dirpath, f);
      out.emplace_back(full.substr(strip), full);
    }
  });
  return out;
}

std::string read_range(const std::string& path, uint64_t offset, uint64_t len) {
  File f = File::open_read(path);
  std::string buf(len, '\0');
  size_t got = 0;
  while (got < len) {
    size_t n = f.read_at(offset + got, buf.data() + got, len - got);
    if (n == 0) throw Error("file shrank while uploading: " + path);
    got += n;
  }
  return buf;
}

// Whether key is one of the signature files a publish leaves in the version
// folder beside its copy of the manifest (for a later rollback); they are
// no file of the build.
bool folder_signature(const std::string& key, const std::string& folder_prefix, const std::string& manifest_name) {
  const std::string stem = folder_prefix + sign::signature_name(manifest_name, 0);
  return starts_with(key, stem) && key.find('/', folder_prefix.size()) == std::string::npos;
}

class S3Target : public Target {
 public:
  S3Target(s3::Location loc, bool allow_downgrade, bool replace, int connections)
      : loc_(std::move(loc)), allow_downgrade_(allow_downgrade), replace_(replace),
        connections_(static_cast<size_t>(std::clamp(connections, 1, 64))) {}
  ~S3Target() override {
    close_ready();
    if (early_.joinable()) early_.join();
  }

  bool ready() override {
    try {
      config_ = s3::config_from_environment();
    } catch (const Error& e) {
      tell(e.what());
      return false;
    }
    tell("object store: s3://" + loc_.bucket + "/" + loc_.prefix + " at " + config_.endpoint + " (" +
        config_.region + ")");
    return true;
  }

  std::optional<std::string> served_area(const Release& r) override {
    key_ = r.key;
    // The key becomes one folder of every object key.
    bool key_ok = !r.key.empty() && r.key != "." && r.key != ".." && r.key.size() <= 200;
    for (unsigned char c : r.key) key_ok = key_ok && c >= 0x20 && c != 0x7f && c != '/' && c != '\\';
    if (!key_ok) {
      tell("COMMUNITY_KEY in build.json cannot name a folder of the store");
      return std::nullopt;
    }
    area_ = (loc_.prefix.empty() ? "" : loc_.prefix + "/") + r.key + "/media/update/";
    // Path-style, as installations read the bucket when pointed at it.
    served_ = config_.endpoint + "/" + s3::uri_encode(loc_.bucket, false) + "/" + s3::uri_encode(area_, true);
    return served_;
  }

  // Reads under the area with signed requests: the bucket may be readable
  // only through a CDN.
  http::HttpClient* reader() override { return &reader_; }

  Answer check(const Release& r, const std::string&, const std::vector<sign::PublicKey>& trusted) override {
    try {
      http::Client client;
      s3::Bucket b(config_, loc_.bucket, client);
      current_manifest_ = b.get(area_ + r.manifest_name, kJsonMaxBytes);
      if (current_manifest_)
        current_signature_ = b.get(area_ + sign::signature_name(r.manifest_name, 0), sign::kMaxSignatureFileBytes);
    } catch (const std::exception& e) {
      tell(std::string("cannot read the published manifest: ") + e.what());
      return Answer::kFailed;
    }
    if (!current_manifest_) return Answer::kGo;
    std::string current;
    try {
      rapidjson::Document doc;
      parse_json(*current_manifest_, doc);
      current = string_member(doc, "version");
    } catch (const Error&) {
    }
    if (current.empty()) {
      tell("the published manifest has no readable version; replacing it");
      return Answer::kGo;
    }
    tell("published version: " + current);
    if (!allow_downgrade_ && compare_versions(r.version, current) < 0) {
      tell("version " + r.version + " is older than the published " + current +
          "; publish it with --allow-downgrade to replace it");
      return Answer::kFailed;
    }
    // (A rollback signs the manifest anew even when the version is the
    // published one: that renews its signature.)
    if (current == r.version && !r.rollback) {
      try {
        if (holds(r, trusted)) {
          tell("the store already has this release; nothing uploaded");
          return Answer::kSkip;
        }
      } catch (const std::exception& e) {
        tell(std::string("cannot compare the store's copy of ") + r.version + ": " + e.what());
        return Answer::kFailed;
      }
    }
    return Answer::kGo;
  }

  // Whether the store holds this very release: the published manifest is
  // the build's (with the patch keys a publish adds), its signature
  // verifies with the keys the release would be signed with, the version
  // folder has exactly the build's files with the same bytes, and every
  // delta/ object the manifest names is there. A publish then has nothing to
  // do, patches and compressed copies included.
  bool holds(const Release& r, const std::vector<sign::PublicKey>& trusted) {
    rapidjson::Document published, built;
    try {
      parse_json(*current_manifest_, published);
      parse_json(read_text_file(r.manifest_path), built);
    } catch (const Error&) {
      return false;
    }
    if (!published.IsObject() || !built.IsObject()) return false;
    const delta::Index index = delta::parse_index(published);
    published.RemoveMember(delta::kIndexKey);
    if (published != built) return false;
    if (!trusted.empty()) {
      if (!current_signature_) return false;
      try {
        sign::verify(*current_manifest_, *current_signature_, trusted);
      } catch (const Error&) {
        return false;
      }
    }
    const std::string folder_prefix = area_ + r.folder + "/";
    std::map<std::string, s3::ObjectInfo> stored;
    {
      http::Client client;
      s3::Bucket b(config_, loc_.bucket, client);
      for (const std::string& prefix : {folder_prefix, area_ + delta::kObjectFolder + "/"})
        for (s3::ObjectInfo& o : b.list(prefix)) stored[o.key] = std::move(o);
    }
    for (const auto& [path, fd] : index.files) {
      std::vector<std::pair<std::string, uint64_t>> named;
      if (fd.compressed) named.emplace_back(fd.compressed->path, fd.compressed->size);
      for (const delta::PatchRef& p : fd.patches) named.emplace_back(p.path, p.size);
      for (const auto& [name, size] : named) {
        auto it = stored.find(area_ + name);
        if (it == stored.end() || it->second.size != size) return false;
      }
    }
    std::vector<std::pair<std::string, std::string>> local = files_under(r.output_dir);
    size_t in_folder = 0;
    for (const auto& [key, info] : stored)
      in_folder += starts_with(key, folder_prefix) && !folder_signature(key, folder_prefix, r.manifest_name);
    if (in_folder != local.size()) return false;
    std::vector<const s3::ObjectInfo*> theirs;
    for (const auto& [rel, full] : local) {
      auto it = stored.find(folder_prefix + rel);
      if (it == stored.end()) return false;
      // The version folder's copy of the manifest is the published text.
      const uint64_t size = rel == r.manifest_name ? current_manifest_->size() : file_size(full);
      if (it->second.size != size) return false;
      theirs.push_back(&it->second);
    }
    std::atomic<bool> same{true};
    run_jobs(config_, loc_.bucket, std::max(2u, std::thread::hardware_concurrency()), local.size(),
             [&](s3::Bucket& b, size_t i) {
               if (!same) return;
               const auto& [rel, full] = local[i];
               if (rel == r.manifest_name) {
                 same = same && s3::md5_hex(*current_manifest_) == theirs[i]->etag;
               } else if (!stored_same(b, full, *theirs[i])) {
                 same = false;
               }
             });
    return same;
  }

  // Whether the stored object has the bytes of the file at path (of the
  // same size): by its ETag, else (parts of another size, or a store whose
  // ETags are no MD5) by the SHA-256 kept beside it.
  bool stored_same(s3::Bucket& b, const std::string& path, const s3::ObjectInfo& stored) {
    if (s3::etag_of_file(path, kPartBytes) == stored.etag) return true;
    std::optional<s3::ObjectInfo> info = b.head(stored.key);
    return info && !info->sha256.empty() && info->sha256 == sha256_file_hex(path);
  }

  bool send(const Release& r, const Staged& staged, const std::string&) override {
    try {
      return send_objects(r, staged);
    } catch (const std::exception& e) {
      tell(std::string("upload failed: ") + e.what());
      return false;
    }
  }

 private:
  // What one batch of uploads found and did.
  struct Batch {
    size_t count = 0;                // objects sent
    uint64_t bytes = 0;              // their bytes
    std::vector<std::string> extra;  // version-folder objects the build lacks
    std::string refusal;             // why nothing was sent
  };

  // Compares objects with what the store has under the version folder and
  // delta/ (sizes and ETags from the listing; for multipart objects the
  // SHA-256 kept in their metadata), refuses a published version whose files
  // differ (unless replacing it), and uploads what is missing or different.
  // local: the version folder's keys as this release has them.
  Batch upload_batch(std::vector<Object>& objects, const Release& r, const std::set<std::string>& local,
                     const std::function<void(std::atomic<uint64_t>& sent, uint64_t total, size_t count)>& start,
                     const std::function<void(bool final)>& tick) {
    const std::string folder_prefix = area_ + r.folder + "/";
    std::map<std::string, s3::ObjectInfo> stored;
    {
      http::Client client;
      s3::Bucket b(config_, loc_.bucket, client);
      for (const std::string& prefix : {folder_prefix, area_ + "delta/"})
        for (s3::ObjectInfo& o : b.list(prefix)) stored[o.key] = std::move(o);
    }
    run_jobs(config_, loc_.bucket, connections_, objects.size(), [&](s3::Bucket& b, size_t i) {
      Object& o = objects[i];
      auto it = stored.find(o.key);
      if (it == stored.end()) {
        o.upload = true;
      } else if (it->second.size != o.size) {
        o.upload = o.differs = true;
      } else if (!o.in_version_folder) {
        // delta/ names are made of the content's hashes: the same name and
        // size is the same object.
        o.upload = false;
      } else {
        o.upload = o.differs = !stored_same(b, o.path, it->second);
      }
    });
    Batch batch;
    std::vector<std::string> changed;
    for (const Object& o : objects)
      if (o.differs && o.in_version_folder) changed.push_back(o.key.substr(folder_prefix.size()));
    for (const auto& [key, info] : stored)
      if (starts_with(key, folder_prefix) && !local.count(key) && !folder_signature(key, folder_prefix, r.manifest_name))
        batch.extra.push_back(key);
    if ((!changed.empty() || !batch.extra.empty()) && !replace_) {
      batch.refusal = "the store already has " + r.folder + " with other files (" + std::to_string(changed.size()) +
                      " differ" + (changed.empty() ? "" : ", e.g. " + changed.front()) + "; " +
                      std::to_string(batch.extra.size()) + " not in this build): a published version is not "
                      "changed; publish a new version, or use --replace";
      return batch;
    }
    // Multipart uploads a killed run left behind: one of each file still to
    // go up in parts is resumed; the others keep their parts (and cost) in
    // the store for nothing, so they go.
    {
      std::map<std::string, Object*> mine;
      for (Object& o : objects) mine[o.key] = &o;
      http::Client client;
      s3::Bucket b(config_, loc_.bucket, client);
      for (const auto& [key, id] : b.unfinished_uploads(area_)) {
        auto it = mine.find(key);
        if (it == mine.end()) continue;
        Object& o = *it->second;
        if (o.upload && o.size >= kPartBytes && o.upload_id.empty()) o.upload_id = id;
        else b.abort_multipart(key, id), ++aborted_;
      }
    }
    for (const Object& o : objects)
      if (o.upload) batch.bytes += o.size, ++batch.count;
    std::atomic<uint64_t> sent{0};
    if (start) start(sent, batch.bytes, batch.count);
    if (batch.count) {
      upload_all(objects, sent, tick ? std::function<void()>([&] { tick(false); }) : nullptr);
      if (tick) tick(true);
    }
    return batch;
  }

  // The version folder (but for its copy of the manifest, which the patch
  // step rewrites) starts going up on a thread of its own while the
  // publisher makes patches and compressed copies; send() waits for it.
  void begin(const Release& r, const Staged& staged) override {
    const std::string folder_prefix = area_ + r.folder + "/";
    std::vector<Object> objects;
    std::set<std::string> local;
    for (const auto& [rel, full] : files_under(staged.folder)) {
      local.insert(folder_prefix + rel);
      if (rel != r.manifest_name) objects.push_back({folder_prefix + rel, full, file_size(full), true});
    }
    tell("sending the " + std::to_string(objects.size()) + " files of " + r.folder +
         " while patches are made");
    // delta/ objects go up as the patch step makes them (small ones: a
    // large compressed copy waits for the multipart uploads of send()).
    stage_dir_ = staged.dir;
    ready_closed_ = false;
    for (int t = 0; t < 2; ++t) ready_threads_.emplace_back([this] { send_ready_objects(); });
    early_ = std::thread([this, r, objects = std::move(objects), local = std::move(local)]() mutable {
      try {
        Batch b = upload_batch(objects, r, local, nullptr, nullptr);
        early_refusal_ = b.refusal;
        early_count_ = b.count, early_bytes_ = b.bytes;
        if (b.refusal.empty())
          for (const Object& o : objects) early_done_.insert(o.key);
      } catch (...) {
        early_error_ = std::current_exception();
      }
    });
  }

  // A rollback signs an earlier version's manifest anew: the store must
  // hold every file it names (its version folder and delta/ objects).
  bool holds_files_of(const Release& r, const std::string& manifest) {
    rapidjson::Document doc;
    parse_json(manifest, doc);
    const std::string folder_prefix = area_ + r.folder + "/";
    std::set<std::string> stored;
    http::Client client;
    s3::Bucket b(config_, loc_.bucket, client);
    for (const std::string& prefix : {folder_prefix, area_ + "delta/"})
      for (const s3::ObjectInfo& o : b.list(prefix)) stored.insert(o.key + "\n" + std::to_string(o.size));
    std::vector<std::string> missing;
    auto there = [&](const std::string& key) {
      auto it = stored.lower_bound(key + "\n");
      return it != stored.end() && starts_with(*it, key + "\n");
    };
    if (const rapidjson::Value* files = object_member(doc, "files"))
      for (const auto& m : files->GetObject()) {
        const std::string key = folder_prefix + std::string(m.name.GetString(), m.name.GetStringLength());
        if (!there(key)) missing.push_back(key);
      }
    for (const auto& [path, fd] : delta::parse_index(doc).files) {
      if (fd.compressed && !stored.count(area_ + fd.compressed->path + "\n" + std::to_string(fd.compressed->size)))
        missing.push_back(area_ + fd.compressed->path);
      for (const delta::PatchRef& p : fd.patches)
        if (!stored.count(area_ + p.path + "\n" + std::to_string(p.size))) missing.push_back(area_ + p.path);
    }
    if (missing.empty()) return true;
    tell("the store lacks " + std::to_string(missing.size()) + " files of " + r.version + " (e.g. " +
         missing.front().substr(area_.size()) + "): it is not published again");
    return false;
  }

  // One sender of the delta/ objects object_ready() queues; one that fails
  // is left to send().
  void send_ready_objects() noexcept {
    try {
      http::Client client;
      s3::Bucket b(config_, loc_.bucket, client);
      for (;;) {
        std::string rel;
        {
          std::unique_lock<std::mutex> lock(ready_mu_);
          ready_cv_.wait(lock, [this] { return ready_closed_ || !ready_.empty(); });
          if (ready_.empty()) return;
          rel = std::move(ready_.front());
          ready_.pop_front();
        }
        try {
          const std::string path = path_join(stage_dir_, rel);
          if (!delta::is_object_path(rel) || file_size(path) >= kPartBytes)
            continue;
          std::string body = read_file(path);
          b.put(area_ + rel, body,
                {{"Cache-Control", kForever}, {"Content-Type", "application/octet-stream"},
                 {"x-amz-meta-sha256", sha256_hex(body)}});
          ++ready_sent_;
        } catch (const std::exception&) {
        }
      }
    } catch (...) {
    }
  }

  void object_ready(const std::string& rel) override {
    if (!delta::is_object_path(rel)) return;
    std::lock_guard<std::mutex> lock(ready_mu_);
    if (ready_closed_) return;
    ready_.push_back(rel);
    ready_cv_.notify_one();
  }

  // Lets the delta/ senders finish what they were given, and stops them.
  void close_ready() {
    {
      std::lock_guard<std::mutex> lock(ready_mu_);
      ready_closed_ = true;
    }
    ready_cv_.notify_all();
    for (std::thread& t : ready_threads_) t.join();
    ready_threads_.clear();
  }

  bool send_objects(const Release& r, const Staged& staged) {
    close_ready();
    if (staged.folder.empty()) {
      if (!holds_files_of(r, read_file(path_join(staged.dir, r.manifest_name)))) return false;
      return put_index(r, staged, 0, {});
    }
    if (early_.joinable()) early_.join();
    if (early_error_) std::rethrow_exception(early_error_);
    if (!early_refusal_.empty()) {
      tell(early_refusal_);
      return false;
    }
    const std::string folder_prefix = area_ + r.folder + "/";
    std::vector<Object> objects;
    std::set<std::string> local;
    size_t all = 0;
    for (const auto& [rel, full] : files_under(staged.folder)) {
      local.insert(folder_prefix + rel);
      ++all;
      if (!early_done_.count(folder_prefix + rel)) objects.push_back({folder_prefix + rel, full, file_size(full), true});
    }
    for (const auto& [rel, full] : files_under(path_join(staged.dir, "delta")))
      objects.push_back({area_ + "delta/" + rel, full, file_size(full), false}), ++all;
    if (!early_done_.empty())
      tell(std::to_string(early_count_) + " of " + std::to_string(early_done_.size()) + " files (" +
           mib(early_bytes_) + " MB) went up while patches were made");
    if (ready_sent_)
      tell(std::to_string(ready_sent_) + " delta/ objects went up as they were made");
    if (resumed_parts_)
      tell("kept " + std::to_string(resumed_parts_) + " parts an interrupted upload had sent");
    std::atomic<uint64_t>* sent = nullptr;
    uint64_t total = 0;
    auto progress = [&](bool final) {
      print_progress("[publisher] uploading: " + mib(*sent) + " / " + mib(total) + " MB (" +
                         std::to_string(total ? *sent * 100 / total : 100) + "%)",
                     final);
    };
    Batch batch = upload_batch(
        objects, r, local,
        [&](std::atomic<uint64_t>& s, uint64_t bytes, size_t count) {
          if (aborted_) tell("removed " + std::to_string(aborted_) + " unfinished uploads of an earlier run");
          sent = &s, total = bytes;
          if (count)
            tell("uploading " + std::to_string(count) + " of " + std::to_string(objects.size()) + " files (" +
                 mib(bytes) + " MB) over " + std::to_string(connections_) + " connections");
        },
        progress);
    if (!batch.refusal.empty()) {
      tell(batch.refusal);
      return false;
    }
    const size_t count = batch.count + early_count_;
    if (!count) tell("every file of " + r.folder + " is in the store already");
    return put_index(r, staged, count, batch.extra);
  }

  // The signatures, then the manifest; then what the release no longer has
  // goes (extra: version-folder objects the build lacks).
  bool put_index(const Release& r, const Staged& staged, size_t count, const std::vector<std::string>& extra) {
    // The signature, then the manifest last: a client never reads a manifest
    // that names objects not there yet.
    http::Client client;
    s3::Bucket b(config_, loc_.bucket, client);
    const std::string manifest = read_file(path_join(staged.dir, r.manifest_name));
    const bool same_manifest = current_manifest_ && *current_manifest_ == manifest;
    std::vector<std::string> stale_signatures;
    bool wrote_index = false;
    if (staged.signatures > 0) {
      // An unchanged manifest keeps the signatures it has when they still
      // verify: a re-publish sends nothing. A rollback is signed anew.
      bool signatures_ok = false;
      if (same_manifest && current_signature_ && !r.rollback) {
        try {
          sign::verify(manifest, *current_signature_, staged.trusted);
          signatures_ok = true;
        } catch (const Error&) {
        }
      }
      if (!signatures_ok) {
        std::set<std::string> names;
        // The version folder keeps them too, so that a rollback can check
        // the release before signing it anew (a rollback leaves them).
        for (const std::string& dir : staged.folder.empty() ? std::vector<std::string>{area_}
                                                            : std::vector<std::string>{area_ + r.folder + "/", area_})
          for (int i = 0; i < staged.signatures; ++i) {
            const std::string name = sign::signature_name(r.manifest_name, i);
            if (dir == area_) names.insert(area_ + name);
            b.put(dir + name, read_file(path_join(staged.dir, name)),
                  {{"Cache-Control", kShortLived}, {"Content-Type", "text/plain"}});
          }
        // Signatures of keys this release is no longer signed with go.
        for (const s3::ObjectInfo& o : b.list(area_ + sign::signature_name(r.manifest_name, 0)))
          if (!names.count(o.key) && o.key.find('/', area_.size()) == std::string::npos) stale_signatures.push_back(o.key);
        wrote_index = true;
      }
    }
    if (!same_manifest) {
      b.put(area_ + r.manifest_name, manifest, {{"Cache-Control", kShortLived}, {"Content-Type", "application/json"}});
      wrote_index = true;
    }
    for (const std::string& key : extra) b.remove(key);
    for (const std::string& key : stale_signatures) b.remove(key);
    if (!count && !wrote_index) tell("the store already has this release; nothing uploaded");
    else tell("published " + r.app + " " + r.version + " to s3://" + loc_.bucket + "/" + area_);
    return true;
  }

  // Puts every object marked for upload: small ones whole, large ones as
  // multipart uploads whose parts go up in parallel with everything else.
  void upload_all(std::vector<Object>& objects, std::atomic<uint64_t>& sent, const std::function<void()>& tick) {
    std::vector<size_t> small, large;
    for (size_t i = 0; i < objects.size(); ++i)
      if (objects[i].upload) (objects[i].size >= kPartBytes ? large : small).push_back(i);
    auto headers = [](const Object& o) {
      return std::vector<std::pair<std::string, std::string>>{
          {"Cache-Control", kForever}, {"Content-Type", "application/octet-stream"}, {"x-amz-meta-sha256", o.sha256}};
    };
    // Large files: their SHA-256 goes into the metadata when the upload
    // starts. An earlier run's upload keeps the parts it has that match
    // this file's.
    run_jobs(config_, loc_.bucket, connections_, large.size(), [&](s3::Bucket& b, size_t i) {
      Object& o = objects[large[i]];
      if (o.sha256.empty()) o.sha256 = sha256_file_hex(o.path);
      o.part_etags.assign(static_cast<size_t>((o.size + kPartBytes - 1) / kPartBytes), "");
      if (!o.upload_id.empty()) {
        for (const s3::PartInfo& p : b.list_parts(o.key, o.upload_id)) {
          if (p.number < 1 || static_cast<size_t>(p.number) > o.part_etags.size()) continue;
          const uint64_t offset = uint64_t(p.number - 1) * kPartBytes, len = std::min(kPartBytes, o.size - offset);
          if (p.size != len || s3::md5_hex(read_range(o.path, offset, len)) != p.etag) continue;
          o.part_etags[p.number - 1] = "\"" + p.etag + "\"";
          sent += len;
          o.resumed = true;
          ++resumed_parts_;
        }
        if (!o.resumed) b.abort_multipart(o.key, o.upload_id), o.upload_id.clear();
      }
      if (o.upload_id.empty()) o.upload_id = b.create_multipart(o.key, headers(o));
    });
    struct Unit {
      size_t object;
      int part;  // 0: the whole object
    };
    std::vector<Unit> units;
    for (size_t i : large)
      for (size_t p = 0; p < objects[i].part_etags.size(); ++p)
        if (objects[i].part_etags[p].empty()) units.push_back({i, static_cast<int>(p + 1)});
    for (size_t i : small) units.push_back({i, 0});
    try {
      run_jobs(
          config_, loc_.bucket, connections_, units.size(),
          [&](s3::Bucket& b, size_t u) {
            Object& o = objects[units[u].object];
            if (units[u].part == 0) {
              std::string body = read_file(o.path);
              o.sha256 = sha256_hex(body);
              b.put(o.key, body, headers(o));
              sent += body.size();
            } else {
              uint64_t offset = uint64_t(units[u].part - 1) * kPartBytes;
              std::string body = read_range(o.path, offset, std::min(kPartBytes, o.size - offset));
              o.part_etags[units[u].part - 1] = b.upload_part(o.key, o.upload_id, units[u].part, body);
              sent += body.size();
            }
          },
          tick);
      run_jobs(config_, loc_.bucket, connections_, large.size(), [&](s3::Bucket& b, size_t i) {
        Object& o = objects[large[i]];
        b.complete_multipart(o.key, o.upload_id, o.part_etags);
        o.upload_id.clear();
        // A resumed upload carries the SHA-256 its first run gave it: a file
        // changed since then (in parts not sent yet) must not keep it.
        if (o.resumed) {
          std::optional<s3::ObjectInfo> info = b.head(o.key);
          if (!info || info->sha256 != o.sha256) {
            b.remove(o.key);
            throw Error(o.key.substr(area_.size()) + " changed since the interrupted upload it resumed; "
                        "publish again to send it anew");
          }
        }
      });
    } catch (...) {
      // Unfinished uploads would keep their parts (and cost) in the store.
      http::Client client;
      s3::Bucket b(config_, loc_.bucket, client);
      for (size_t i : large)
        if (!objects[i].upload_id.empty()) {
          try {
            b.abort_multipart(objects[i].key, objects[i].upload_id);
          } catch (const std::exception&) {
          }
        }
      throw;
    }
  }

  // Says text with the access key redacted: it is the installations'
  // secret, as in the update server's URLs.
  void tell(const std::string& text) const {
    say(key_.empty() ? text : redact_in(redact_in(text, key_), s3::uri_encode(key_, true)));
  }

  class Reader : public http::HttpClient {
   public:
    explicit Reader(S3Target& t) : t_(t) {}
    http::Response perform(const http::Request& req, const http::BodySink& sink,
                           const http::HeadersSeen& on_headers) override {
      http::Client client;
      if (t_.served_.empty() || req.method != "GET" || !starts_with(req.url, t_.served_))
        return client.perform(req, sink, on_headers);
      s3::Bucket b(t_.config_, t_.loc_.bucket, client);
      // The publisher appends names as they are to the area's URL.
      http::Response r = b.send("GET", t_.area_ + req.url.substr(t_.served_.size()), {}, req.headers);
      std::string body = std::move(r.body);
      r.body.clear();
      if (on_headers) on_headers(r);
      if (sink) sink(body.data(), body.size());
      else r.body = std::move(body);
      return r;
    }

   private:
    S3Target& t_;
  };

  std::string key_, served_;
  Reader reader_{*this};
  // The version folder's upload started by begin().
  std::thread early_;
  std::exception_ptr early_error_;
  std::string early_refusal_;
  std::set<std::string> early_done_;  // keys checked or sent
  size_t early_count_ = 0, aborted_ = 0;
  std::atomic<size_t> resumed_parts_{0};
  // The delta/ objects sent as they are made (begin() to send()).
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  std::deque<std::string> ready_;
  bool ready_closed_ = true;
  std::vector<std::thread> ready_threads_;
  std::atomic<size_t> ready_sent_{0};
  std::string stage_dir_;
  uint64_t early_bytes_ = 0;
  s3::Location loc_;
  bool allow_downgrade_, replace_;
  size_t connections_;
  s3::Config config_;
  std::string area_;
  std::optional<std::string> current_manifest_, current_signature_;
};

class S3Store : public Store {
 public:
  S3Store(s3::Location loc, int connections)
      : loc_(std::move(loc)), config_(s3::config_from_environment()),
        connections_(static_cast<size_t>(std::clamp(connections, 1, 64))),
        root_(loc_.prefix.empty() ? "" : loc_.prefix + "/"), bucket_(config_, loc_.bucket, client_) {}

  std::vector<std::string> list() override {
    std::vector<std::string> out;
    for (const s3::ObjectInfo& o : bucket_.list(root_))
      if (starts_with(o.key, root_)) out.push_back(o.key.substr(root_.size()));
    return out;
  }

  std::optional<std::string> read(const std::string& key, size_t max_bytes) override {
    try {
      return bucket_.get(root_ + key, max_bytes);
    } catch (const s3::S3Error&) {
      return std::nullopt;
    }
  }

  void remove(const std::vector<std::string>& keys) override {
    run_jobs(config_, loc_.bucket, connections_, keys.size(),
             [&](s3::Bucket& b, size_t i) { b.remove(root_ + keys[i]); });
  }

 private:
  s3::Location loc_;
  s3::Config config_;
  size_t connections_;
  std::string root_;
  http::Client client_;
  s3::Bucket bucket_;
};

}  // namespace

std::unique_ptr<Store> s3_store(const std::string& location, int connections) {
  return std::make_unique<S3Store>(s3::parse_location(location), connections);
}

std::unique_ptr<Target> make_s3_target(const std::string& location, bool allow_downgrade, bool replace,
                                       int connections) {
  return std::make_unique<S3Target>(s3::parse_location(location), allow_downgrade, replace, connections);
}

}  // namespace tesmor::publish
