// The update check against servers that misbehave, through an in-process
// HTTP fake and a clock that only moves when a request or a wait says so.
#include "update/check.h"
#include "update/trust.h"
#include "sign/minisign.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "core/fs.h"
#include "core/output.h"
#include "core/sha256.h"
#include "release/manifest.h"
#include "sign/minisign.h"
#include "sign/release_claims.h"
#include "sign/release_keys.h"
#include "update/journal.h"
#include "update/manifest_bounds.h"

namespace tesmor::update {
namespace {

// Test time in seconds, starting at 1000. The Clock it hands out reads t, and its sleep adds to t,
// so retry waits, settle_seconds and handlers that bill a request's duration all move time at
// once, and a case's elapsed time is clock_.t minus its start.
struct FakeClock {
  double t = 1000;
  Clock clock() {
    // Both lambdas capture this, so every Clock copy (in env_ and in each Transport) reads the one
    // fixture member, which must outlive them.
    return {[this] { return t; }, [this](double s) { t += s; }};
  }
};

// Answers each URL with a handler; unknown URLs get 404. A handler may
// advance the clock and throw what libcurl's client would.
class FakeHttp : public http::HttpClient {
 public:
  using Handler = std::function<http::Response(const http::Request&, const http::BodySink&)>;
  // Keyed by the exact full URL. Every case clears it first, so routes from one case never answer
  // another.
  std::map<std::string, Handler> routes;
  // Each request as "METHOD URL", unknown URLs included. Tests read it to prove that no file was
  // fetched, or that only the manifest was.
  std::vector<std::string> log;

  // An unrouted URL gets 404 "missing". A handler that returns has its response replayed through
  // answer(), so the header callback and sink see it as they would from a real client. A handler
  // that throws may already have fed the sink part of a body.
  http::Response perform(const http::Request& req, const http::BodySink& sink,
                         const http::HeadersSeen& on_headers) override {
    log.push_back(req.method + " " + req.url);
    auto it = routes.find(req.url);
    if (it == routes.end()) return answer(404, "missing", sink, on_headers);
    http::Response r = it->second(req, sink);
    return answer(r.status, r.body, sink, on_headers, r.headers);
  }

  // The header callback runs before any body byte. The body is streamed into the sink when the
  // caller gave one, otherwise stored in r.body.
  static http::Response answer(long status, const std::string& body, const http::BodySink& sink,
                               const http::HeadersSeen& on_headers,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    if (on_headers) on_headers(r);
    if (sink) sink(body.data(), body.size());
    else r.body = body;
    return r;
  }
};

// The default status is 200. The tests also pass 206 for ranges and 503 for a failing version
// folder.
http::Response ok(std::string body, long status = 200) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Uses up the request's whole time limit a byte at a time, then fails as
// libcurl does.
FakeHttp::Handler trickle(FakeClock& c) {
  // Checks that every request carries a positive total limit, then bills exactly that limit to the
  // clock. A trickled request therefore costs its full limit, and elapsed times add up to the sum
  // of the limits.
  return [&c](const http::Request& req, const http::BodySink&) -> http::Response {
    EXPECT_GT(req.total_timeout, 0) << req.url;
    c.t += req.total_timeout;
    throw http::HttpError(http::ErrorKind::kTimeout, "TimeoutError", "timed out", "timed out");
  };
}

// Sends part of the body, then the connection drops.
FakeHttp::Handler cut(const std::string& body) {
  return [body](const http::Request&, const http::BodySink& sink) -> http::Response {
    // Half the body reaches the sink before the drop, so the download holds a partial file when
    // the error arrives. The case then requires that nothing of it stays behind.
    if (sink) sink(body.data(), body.size() / 2);
    throw http::HttpError(http::ErrorKind::kOther, "IncompleteRead", "transfer closed",
                          "transfer closed");
  };
}

// Discards log lines. SetUp installs it, and tests swap in Capture only around the run whose log
// they inspect.
class Silence : public Output {
 public:
  void write(std::string_view) override {}
};

// Accumulates every log line so that tests can search it for the reported reason.
class Capture : public Output {
 public:
  std::string text;
  void write(std::string_view t) override { text += t; }
};

class CheckTest : public ::testing::Test {
 protected:
  // Must equal the name the check builds for App on linux x64, because the manifest route is keyed
  // on area_ plus this name.
  static constexpr const char* kManifest = "manifest--App-linux-x64.json";
  // A well-formed lowercase 64-character hex hash, used in manifests whose files are never
  // fetched.
  const std::string kHash = std::string(64, 'a');
  const std::string base_ = "http://srv/";
  const std::string area_ = "http://srv/k/media/update/";
  // The folder that probe() and the download read release 1.1 from. A release of another version
  // needs its own folder routes.
  const std::string folder_ = area_ + "App-1.1-Linux/";

  // Builds an installation of version 1.0: the executable App, build.json naming key k, twenty
  // files lib/f0.py to lib/f19.py holding "old 0" to "old 19", and the local manifest that lists
  // them.
  void SetUp() override {
    previous_ = set_output(&silence_);
    dir_ = make_temp_dir("check_test_");
    app_ = dir_ + "/App";
    make_dirs(app_);
    // No PUBLIC_KEYS, so signature_refused returns false at once unless a case writes keys.
    files_ = {{"App", "exe"}, {"build.json", "{\"COMMUNITY_KEY\": \"k\"}"}};
    for (int i = 0; i < 20; ++i) files_["lib/f" + std::to_string(i) + ".py"] = "old " + std::to_string(i);
    for (auto& [rel, data] : files_) {
      make_dirs(dir_name(app_ + "/" + rel));
      write_file(app_ + "/" + rel, data);
    }
    // The manifest hashes the files before it is itself added to files_. manifest() also skips
    // "manifest--" names, so it never lists itself.
    write_file(app_ + "/" + kManifest, manifest("1.0", files_));
    // Kept so that files_ mirrors the disk; release() erases it again.
    files_[kManifest] = manifest("1.0", files_);
    env_.app_dir = app_;
    // The executable sits in app_ under the application's name, so journal_of adds no drop for a
    // renamed executable.
    env_.exe_path = app_ + "/App";
    env_.base_url = base_;
    env_.platform = {"linux", "x64", "Linux"};
    // Records argv instead of starting a process. A non-empty spawned_ means the check handed off.
    env_.spawn = [this](const std::vector<std::string>& argv, const std::string&) { spawned_ = argv; };
    // The reachability pre-check passes at once. Only the "server unreachable" case replaces this,
    // and that case restores it.
    env_.reach = [](const std::string&, double) { return true; };
    env_.clock = clock_.clock();
  }
  void TearDown() override {
    remove_tree_noexcept(dir_);
    set_output(previous_);
  }

  // Builds manifest JSON with hashes in the map's sorted path order and takes the version text as
  // given, so "1.05" and "1.10" stay as written.
  static std::string manifest(const std::string& version,
                              const std::map<std::string, std::string>& files) {
    std::string out = "{\"app_name\": \"App\", \"version\": \"" + version + "\", \"files\": {";
    bool first = true;
    for (auto& [rel, data] : files) {
      if (rel.starts_with("manifest--")) continue;
      out += std::string(first ? "" : ", ") + "\"" + rel + "\": \"" + sha256_hex(data) + "\"";
      first = false;
    }
    return out + "}}";
  }

  // Release 1.1: every library file changed.
  std::map<std::string, std::string> release() const {
    // Every lib/ file becomes "new " plus its old text; App and build.json are unchanged. The plan
    // thus downloads exactly the twenty library files.
    std::map<std::string, std::string> files = files_;
    files.erase(kManifest);
    for (auto& [rel, data] : files)
      if (rel.starts_with("lib/")) data = "new " + data;
    return files;
  }

  void serve(const std::map<std::string, std::string>& files) {
    // Serves the manifest as version 1.1 at the update area and each file under folder_.
    http_.routes[area_ + kManifest] = [m = manifest("1.1", files)](const http::Request&,
                                                                   const http::BodySink&) { return ok(m); };
    for (auto& [rel, data] : files)
      http_.routes[folder_ + rel] = [data](const http::Request&, const http::BodySink&) { return ok(data); };
  }

  // A snapshot of every file under app_, keyed by its path with a leading "/" (e.g. "/lib/f3.py").
  // It also holds anything inside the pending folder, so comparing two snapshots catches leftovers
  // as well as changes.
  std::map<std::string, std::string> installed() const {
    std::map<std::string, std::string> t;
    walk(app_, [&](const std::string& d, std::vector<std::string>&, std::vector<std::string>& files) {
      for (const std::string& f : files) t[d.substr(app_.size()) + "/" + f] = read_file(d + "/" + f);
    });
    return t;
  }

  // A fresh Transport on the shared fake HTTP and clock, checking as version 1.0.
  bool run() {
    Transport transport(http_, clock_.clock());
    return check_update("App", "1.0", Ui{}, env_, transport);
  }

  Silence silence_;
  Output* previous_ = nullptr;
  std::string dir_, app_;
  std::map<std::string, std::string> files_;
  FakeClock clock_;
  FakeHttp http_;
  CheckEnv env_;
  std::vector<std::string> spawned_;
};

TEST_F(CheckTest, AGoodServerGetsTheSwapJournaledAndHandedOver) {
  ::chmod((app_ + "/App").c_str(), 0750);
  ::chmod((app_ + "/lib/f3.py").c_str(), 0600);
  auto files = release();
  // The executable changes too, and tools/new-helper is new to the installation. That gives 21
  // downloads.
  files["App"] = "exe 2";
  files["tools/new-helper"] = "helper";
  serve(files);
  // Left by an earlier update whose cleanup was cut short.
  make_dirs(pending_dir(app_) + "/backup/lib");
  write_file(pending_dir(app_) + "/backup/lib/f3.py", "stale");
  write_file(pending_dir(app_) + "/applied", "");
  ASSERT_TRUE(run());
  EXPECT_FALSE(path_lexists(pending_dir(app_) + "/backup"));
  EXPECT_FALSE(path_lexists(pending_dir(app_) + "/applied"));
  EXPECT_EQ(spawned_, (std::vector<std::string>{"bash", app_ + "/update.sh"}));
  Journal j = read_journal(app_);
  EXPECT_EQ(j.new_version, "1.1");
  ASSERT_EQ(j.steps.size(), 23u);  // 21 files, the manifest and the executable
  EXPECT_EQ(j.steps[21].rel, kManifest);
  EXPECT_EQ(j.steps[22].rel, "App");
  // The staged manifest must be byte for byte the one served.
  EXPECT_EQ(read_file(j.stage + "/" + kManifest), manifest("1.1", files));
  EXPECT_EQ(read_file(j.stage + "/lib/f3.py"), "new old 3");
  // Replacing files keep the installed files' permissions.
  auto mode = [&](const std::string& rel) {
    struct stat st;
    return ::stat((j.stage + "/" + rel).c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  // App keeps 0750 and f3.py keeps 0600. new-helper has no installed file and is not named "App",
  // so keep_mode gives it 0644.
  EXPECT_EQ(mode("App"), 0750u);
  EXPECT_EQ(mode("lib/f3.py"), 0600u);
  EXPECT_EQ(mode("tools/new-helper"), 0644u);
}

// Whatever the server does wrong, the installation stays as it was, nothing
// is left behind, and the check gives up within its stated bound.
TEST_F(CheckTest, ABadServerChangesNothing) {
  // One snapshot for all cases: each must leave the installation exactly as it was.
  auto before = installed();
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"empty files", [&] { http_.routes[area_ + kManifest] = [](auto&, auto&) {
           return ok("{\"app_name\": \"App\", \"version\": \"1.1\", \"files\": {}}"); }; }},
      {"no executable", [&] {
         auto files = release();
         files.erase("App");
         serve(files);
       }},
      {"deep JSON", [&] { http_.routes[area_ + kManifest] = [](auto&, auto&) {
           // 100000 nesting levels in the manifest. The check must end in "no update" and not
           // crash.
           return ok(std::string(100000, '[') + std::string(100000, ']')); }; }},
      {"huge manifest", [&] {
         http_.routes[area_ + kManifest] = [](const http::Request&, const http::BodySink& sink) {
           std::string mib(1 << 20, ' ');
           // 80 MiB streamed through the sink, then an empty body.
           for (int i = 0; i < 80; ++i) sink(mib.data(), mib.size());
           return ok("");
         };
       }},
      {"trickling manifest", [&] { http_.routes[area_ + kManifest] = trickle(clock_); }},
      {"trickling files", [&] {
         serve(release());
         for (auto& [rel, data] : release())
           if (rel.starts_with("lib/")) http_.routes[folder_ + rel] = trickle(clock_);
       }},
      {"cut connection", [&] {
         serve(release());
         http_.routes[folder_ + "lib/f5.py"] = cut("new old 5");
       }},
      {"wrong file", [&] {
         serve(release());
         http_.routes[folder_ + "lib/f7.py"] = [](auto&, auto&) { return ok("tampered"); };
       }},
      {"file without a hash", [&] {
         // Whatever the server sends for it could not be checked.
         serve(release());
         std::string m = manifest("1.1", release());
         size_t at = m.find("\"lib/f7.py\": \"");
         // at+13 is the opening quote of f7's hash, past the 13 characters of "lib/f7.py": plus a
         // space. Replacing 66 characters (the quotes and 64 hex digits) leaves the bare number 5
         // as the entry.
         m.replace(at + 13, 66, "5");
         http_.routes[area_ + kManifest] = [m](auto&, auto&) { return ok(m); };
       }},
  };
  for (const Case& c : cases) {
    http_.routes.clear();
    spawned_.clear();
    c.setup();
    // Elapsed time is measured per case, so each case alone must stay within kCheckBoundSeconds.
    double t0 = clock_.t;
    EXPECT_FALSE(run()) << c.name;
    EXPECT_LE(clock_.t - t0, kCheckBoundSeconds) << c.name;
    EXPECT_EQ(installed(), before) << c.name;
    // No stage is left even after files were partly downloaded.
    EXPECT_FALSE(path_lexists(app_ + "/" + kPendingDir)) << c.name;
    EXPECT_TRUE(spawned_.empty()) << c.name;
  }
}

TEST_F(CheckTest, TheLimitsOfEachRequestAddUpToTheBound) {
  serve(release());
  // Every manifest attempt uses its full limit. With reach instant, the check's whole time is
  // three limits plus the waits between them.
  http_.routes[area_ + kManifest] = trickle(clock_);
  double t0 = clock_.t;
  EXPECT_FALSE(run());
  EXPECT_EQ(clock_.t - t0, 3 * kManifestSeconds + 1 + 2);  // three attempts, waits of 1 and 2 s

  // Signature files that each come just within a time-out share one.
  serve(release());
  const std::string build_json = read_file(app_ + "/build.json");
  // A freshly generated public key switches signature checking on. No signature served can match
  // it.
  write_file(app_ + "/build.json", R"({"COMMUNITY_KEY": "k", "PUBLIC_KEYS": [")" +
                                       sign::generate_key().public_key().base64() + "\"]}");
  for (const char* suffix : {".minisig", ".minisig.2", ".minisig.3", ".minisig.4"})
    http_.routes[area_ + kManifest + suffix] = [this](const http::Request& req, const http::BodySink&) {
      // Each signature file answers 0.01 s before its request's limit. The limit given to these
      // requests comes from one shared deadline, so their total stays within one kManifestSeconds.
      // No manifest re-read follows, because less than half that time-out remains after the first
      // file.
      clock_.t += req.total_timeout - 0.01;
      return ok("not a signature");
    };
  t0 = clock_.t;
  EXPECT_FALSE(run());
  // 0.1 s of slack over the one shared time-out.
  EXPECT_LE(clock_.t - t0, kManifestSeconds + 0.1);
  write_file(app_ + "/build.json", build_json);

  // Files that each arrive just within their own limit: twenty of them take
  // longer than the download may, and its budget ends it.
  serve(release());
  for (auto& [rel, data] : release())
    if (rel.starts_with("lib/"))
      http_.routes[folder_ + rel] = [this, data = data](const http::Request& req, const http::BodySink&) {
        // A file takes 40 s when its limit allows; otherwise it uses the whole limit and times
        // out. Twenty such files outlast the download budget.
        if (40 > req.total_timeout) {
          clock_.t += req.total_timeout;
          throw http::HttpError(http::ErrorKind::kTimeout, "TimeoutError", "timed out", "timed out");
        }
        clock_.t += 40;
        return ok(data);
      };
  t0 = clock_.t;
  EXPECT_FALSE(run());
  // Proves that the download budget, not a lucky early failure, ended the check.
  EXPECT_GE(clock_.t - t0, kDownloadBudgetSeconds);
  EXPECT_LE(clock_.t - t0, kCheckBoundSeconds);
  // The unfinished download leaves no pending folder behind.
  EXPECT_FALSE(path_lexists(app_ + "/" + kPendingDir));
}

// At the next start, before anything else: an interrupted swap goes back to
// update.sh; without a shell the check finishes it itself; the new version on
// trial confirms it got this far.
TEST_F(CheckTest, APendingSwapIsSettledFirst) {
  serve(release());
  // The first run hands off, leaving a journal. finish_swap then plays an update.sh that died
  // partway.
  ASSERT_TRUE(run());
  finish_swap(app_, read_journal(app_), 5);  // then the machine died
  spawned_.clear();
  http_.log.clear();
  // recover() finds the journal with no script running and not on trial, so it starts update.sh
  // again and returns kHandOff. settle_pending ends the check before any request, which is why the
  // log stays empty.
  EXPECT_TRUE(run());
  EXPECT_EQ(spawned_, (std::vector<std::string>{"bash", app_ + "/update.sh"}));
  EXPECT_TRUE(http_.log.empty());

  // With no shell, start_script fails. recover() then finishes the swap itself forwards, commits
  // the pending sequence, removes pending and returns kSkip, so the run gives false.
  env_.spawn = [](const std::vector<std::string>&, const std::string&) {
    throw OsError(ENOENT, "bash");
  };
  // The release's sequence number becomes the installation's once the swap
  // is done, here or by the new version.
  note_pending_sequence(app_, 77);
  EXPECT_FALSE(run());
  EXPECT_EQ(read_trust(app_).sequence, 77u);
  std::map<std::string, std::string> want;
  for (auto& [rel, data] : release()) want["/" + rel] = data;
  want[std::string("/") + kManifest] = manifest("1.1", release());
  auto got = installed();
  // The failed start wrote update_crash.log, and committing the sequence wrote the trust file.
  // Neither belongs to the release.
  got.erase("/update_crash.log");
  got.erase(std::string("/") + kTrustFile);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(path_lexists(app_ + "/" + kPendingDir));

  // A swap done by update.sh, which waits for the new version to confirm.
  serve(release());
  files_ = release();
  for (auto& [rel, data] : files_) write_file(app_ + "/" + rel, data);
  // A journal with no steps: its only role is to name 1.1 as the new version while the marker
  // shows the swap applied.
  Journal j = plan_swap("1.1", "1.0", pending_dir(app_) + "/stage", {}, {}, kManifest, "App",
                        [](const std::string&) { return true; });
  write_journal(app_, j);
  write_file(pending_dir(app_) + "/applied", "");
  note_pending_sequence(app_, 88);
  Transport transport(http_, clock_.clock());
  // Running as 1.1 with "applied" and no "rollback" counts as on trial. recover() commits sequence
  // 88, finds no script running, removes pending and goes on. The served 1.1 then matches the
  // running version.
  EXPECT_FALSE(check_update("App", "1.1", Ui{}, env_, transport));  // already up to date
  EXPECT_FALSE(path_lexists(app_ + "/" + kPendingDir));
  EXPECT_EQ(read_trust(app_).sequence, 88u);
}

// Installed files the manifests would have the update remove, but which it
// must keep: the running executable, build.json, the release manifest and
// update.sh.
TEST_F(CheckTest, NeverDeletesTheFilesItRunsOn) {
  std::map<std::string, std::string> local = files_;
  local["update.sh"] = "x";
  local["tool"] = "running";
  for (auto& [rel, data] : local) write_file(app_ + "/" + rel, data);
  write_file(app_ + "/" + kManifest, manifest("1.0", local) );
  // The running executable is "tool", not "App". drop_kept_files matches it through exe_path
  // relative to app_dir.
  env_.exe_path = app_ + "/tool";
  auto files = release();
  // The release no longer lists build.json, so the diff alone would delete it.
  files.erase("build.json");
  serve(files);
  // The manifest does not list itself; pretend the old one did.
  std::string m = read_file(app_ + "/" + kManifest);
  // "\"files\": {" is 10 characters long, so the manifest's own entry goes right after the brace,
  // with hash "0".
  m.insert(m.find("\"files\": {") + 10, std::string("\"") + kManifest + "\": \"0\", ");
  write_file(app_ + "/" + kManifest, m);
  ASSERT_TRUE(run());
  std::vector<std::string> dropped;
  for (const JournalStep& s : read_journal(app_).steps)
    if (s.op == JournalStep::kDrop) dropped.push_back(s.rel);
  // "tool" is the running executable under another name than the
  // application's: it goes as the old executable, nothing else does.
  EXPECT_EQ(dropped, (std::vector<std::string>{"tool"}));
}

TEST_F(CheckTest, VersionsAreOrderedAsNumbers) {
  auto files = release();
  // compare_versions must order 1.10 after 1.9, although as text "1.10" sorts before "1.9".
  const std::string folder = area_ + "App-1.10-Linux/";
  http_.routes[area_ + kManifest] = [m = manifest("1.10", files)](const http::Request&,
                                                                    const http::BodySink&) { return ok(m); };
  for (auto& [rel, data] : files)
    http_.routes[folder + rel] = [data](const http::Request&, const http::BodySink&) { return ok(data); };
  std::vector<std::string> shown;
  Ui ui;
  // The status texts reach set_text, so the test can look for the announced direction.
  ui.set_text = [&](const std::string& text) { shown.push_back(text); };
  Transport transport(http_, clock_.clock());
  ASSERT_TRUE(check_update("App", "1.9", ui, env_, transport));
  EXPECT_NE(std::find(shown.begin(), shown.end(), "New version 1.10 found (upgrade), updating..."), shown.end());
}

// A release the check must not install ends it before any file is
// downloaded, for the reason it reports, with nothing changed or started.
TEST_F(CheckTest, ARefusedReleaseStopsBeforeAnyDownload) {
  // Serves the real release files, but the manifest is the given text.
  auto serve_manifest = [this](std::string text) {
    serve(release());
    http_.routes[area_ + kManifest] = [text](auto&, auto&) { return ok(text); };
  };
  // Saved because the "signature not valid" case overwrites build.json; it is written back after
  // every case.
  const std::string build_json = read_file(app_ + "/build.json");
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* reported;  // "": nothing reported
  } cases[] = {
      {"server unreachable", [&] { env_.reach = [](const std::string&, double) { return false; }; },
       "network unreachable"},
      {"another application", [&] { serve_manifest(R"({"app_name": "Other", "version": "1.1", "files": {"App": ")" + kHash + R"("}})"); },
       "Update refused: manifest is for another application: 'Other'"},
      {"version not text", [&] { serve_manifest(R"({"app_name": "App", "version": 11, "files": {"App": ")" + kHash + R"("}})"); },
       "Update refused: 'version' field is not a str, got int"},
      {"path leaving the folder",
       [&] { serve_manifest(R"({"app_name": "App", "version": "1.1", "files": {"App": ")" + kHash + R"(", "../x": ")" + kHash + R"("}})"); },
       "Update refused: unsafe path in remote manifest: '../x'"},
      {"same version", [&] { serve_manifest(manifest("1.0", release())); }, "Version matches"},
      {"version that failed before", [&] {
         serve(release());
         write_file(app_ + "/" + kBadVersionFile, "1.1");
       }, "Update refused: version 1.1 failed to start after an earlier update"},
      {"signature not valid", [&] {
         serve(release());
         // A public key that cannot be parsed. Only the common refusal prefix is required of the
         // reason.
         write_file(app_ + "/build.json", R"({"COMMUNITY_KEY": "k", "PUBLIC_KEYS": ["not a key"]})");
       }, "Update refused: "},
      {"version folder missing", [&] {
         serve(release());
         // The manifest is served but the version folder is not. The HEAD probe gets 404 and
         // reports the folder as missing.
         for (auto& [rel, data] : release()) http_.routes.erase(folder_ + rel);
       }, "Server version directory not found (1.1)"},
      {"version folder failing", [&] {
         serve(release());
         for (auto& [rel, data] : release())
           http_.routes[folder_ + rel] = [](auto&, auto&) { return ok("", 503); };
       }, "Update probe failed (HTTP 503), skipping update"},
  };
  Capture capture;
  for (const Case& c : cases) {
    http_.routes.clear();
    http_.log.clear();
    c.setup();
    auto before = installed();
    set_output(&capture);
    capture.text.clear();
    bool handed_off = run();
    set_output(&silence_);
    EXPECT_FALSE(handed_off) << c.name;
    if (*c.reported) EXPECT_NE(capture.text.find(c.reported), std::string::npos) << c.name << ":\n" << capture.text;
    // HEAD probes may appear in the log; only GETs of release files would mean a download began.
    for (const std::string& request : http_.log)
      EXPECT_FALSE(request.starts_with("GET " + folder_)) << c.name << ": " << request;
    EXPECT_EQ(installed(), before) << c.name;
    EXPECT_FALSE(path_lexists(app_ + "/" + kPendingDir)) << c.name;
    EXPECT_TRUE(spawned_.empty()) << c.name;
    // Restores the reachability pre-check and build.json, and removes the bad-version mark, so the
    // next case starts clean.
    env_.reach = [](const std::string&, double) { return true; };
    ::unlink((app_ + "/" + kBadVersionFile).c_str());
    write_file(app_ + "/build.json", build_json);
  }
}

// Changed blocks next to each other are asked for as one range: a CDN or an
// object store answers one range per request.
TEST_F(CheckTest, AdjacentChangedBlocksComeInOneRange) {
  const uint64_t bs = release::kBlockSize;
  std::string old_big;
  // Eight blocks of bs bytes each, filled with 'a' to 'h'.
  for (char c = 'a'; c < 'i'; ++c) old_big += std::string(bs, c);
  std::string new_big = old_big;
  // Blocks 1, 2, 3 and 6 change. The expected ranges are bs to 4*bs-1, covering the adjacent
  // blocks 1 to 3, and 6*bs to 7*bs-1.
  for (int block : {1, 2, 3, 6}) new_big[block * bs + 5] = 'X';
  write_file(app_ + "/big.bin", old_big);
  files_["big.bin"] = old_big;
  write_file(app_ + "/" + kManifest, manifest("1.0", files_));
  auto files = release();
  files.erase("big.bin");
  std::string remote = manifest("1.1", files);
  // A block-level entry: the file's size, its whole hash, the block size and one hash per block of
  // the new content.
  std::string entry = "\"big.bin\": {\"size\": " + std::to_string(new_big.size()) + ", \"sha256\": \"" +
                      sha256_hex(new_big) + "\", \"block_size\": " + std::to_string(bs) + ", \"blocks\": [";
  for (uint64_t b = 0; b < 8; ++b)
    entry += std::string(b ? ", " : "") + "\"" + sha256_hex(std::string_view(new_big).substr(b * bs, bs)) + "\"";
  // Placed before the final "}}", so the entry ends up inside "files".
  remote.insert(remote.size() - 2, ", " + entry + "]}");
  serve(files);
  http_.routes[area_ + kManifest] = [remote](auto&, auto&) { return ok(remote); };
  std::vector<std::string> ranges;
  http_.routes[folder_ + "big.bin"] = [&](const http::Request& req, const http::BodySink&) {
    for (auto& [k, v] : req.headers)
      if (k == "Range") {
        ranges.push_back(v);
        // "bytes=a-b": substr(6) skips "bytes=", stoull stops at the '-', and the end is read
        // after it.
        uint64_t a = std::stoull(v.substr(6)), b = std::stoull(v.substr(v.find('-') + 1));
        http::Response r = ok(new_big.substr(a, b - a + 1), 206);
        r.headers = {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                           std::to_string(new_big.size())}};
        return r;
      }
    // A request without Range gets the whole file.
    return ok(new_big);
  };
  ASSERT_TRUE(run());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=" + std::to_string(bs) + "-" + std::to_string(4 * bs - 1),
                                              "bytes=" + std::to_string(6 * bs) + "-" + std::to_string(7 * bs - 1)}));
  EXPECT_EQ(read_file(read_journal(app_).stage + "/big.bin"), new_big);
}

// A publisher puts the signature up just before the manifest: a client that
// reads the old manifest and the new signature reads both once more and goes
// on; a signature that stays wrong still stops the update.
TEST_F(CheckTest, AManifestAndSignatureReadMidSwapAreReadAgain) {
  sign::SecretKey key = sign::generate_key();
  write_file(app_ + "/build.json",
             R"({"COMMUNITY_KEY": "k", "PUBLIC_KEYS": [")" + key.public_key().base64() + R"("]})");
  auto files = release();
  // The served build.json equals the one just written, so the release does not replace the key
  // list.
  files["build.json"] = read_file(app_ + "/build.json");
  // Only the 1.1 manifest is signed; the 1.05 one plays the manifest still served during the
  // publisher's swap.
  const std::string old_manifest = manifest("1.05", files), new_manifest = manifest("1.1", files);
  sign::ReleaseClaims claims;
  claims.app = "App", claims.version = "1.1", claims.os = "linux", claims.arch = "x64";
  claims.timestamp = 1;
  claims.sequence = 7;
  claims.area = sign::area_id("k");
  // Expiry 30 days after the real time, since unix_now in env_ reads the real clock.
  claims.expires = static_cast<int64_t>(std::time(nullptr)) + 30 * 86400;
  const std::string new_signature = sign::sign(new_manifest, key, sign::release_comment(claims));
  // false: the server keeps the old manifest, so the second verification fails as well and the
  // check refuses. true: the second read returns the signed one and the check hands off.
  for (bool swap_finishes : {false, true}) {  // a handed-over swap would be settled first
    http_.routes.clear();
    spawned_.clear();
    serve(files);
    int manifest_reads = 0;
    http_.routes[area_ + kManifest] = [&](auto&, auto&) {
      ++manifest_reads;
      // The first read always gets the old manifest, pairing it with the new signature.
      return ok(manifest_reads == 1 || !swap_finishes ? old_manifest : new_manifest);
    };
    http_.routes[area_ + kManifest + ".minisig"] = [&](auto&, auto&) { return ok(new_signature); };
    Capture capture;
    set_output(&capture);
    bool handed_off = run();
    set_output(&silence_);
    EXPECT_EQ(handed_off, swap_finishes) << capture.text;
    // Exactly two reads: pair_reread allows a single re-read, even though refused() runs again
    // after it.
    EXPECT_EQ(manifest_reads, 2);
    EXPECT_EQ(!spawned_.empty(), swap_finishes);
  }
}

// When update.sh cannot be started, the downloaded release goes and the
// reason is logged: the next start checks afresh instead of finding a swap
// nobody will run.
TEST_F(CheckTest, AScriptThatCannotStartLeavesNothingPending) {
  serve(release());
  auto before = installed();
  env_.spawn = [](const std::vector<std::string>&, const std::string&) { throw OsError(ENOENT, "bash"); };
  EXPECT_FALSE(run());
  auto after = installed();
  ASSERT_TRUE(after.count("/update_crash.log"));
  // error_report names an OsError by os_error_name. The test requires ENOENT to appear as
  // FileNotFoundError.
  EXPECT_NE(after["/update_crash.log"].find("FileNotFoundError"), std::string::npos) << after["/update_crash.log"];
  after.erase("/update_crash.log");
  EXPECT_EQ(after, before);
  // hand_off removed the staged download after the failed start.
  EXPECT_FALSE(path_lexists(app_ + "/" + kPendingDir));
  // The next start, with a shell, updates.
  env_.spawn = [this](const std::vector<std::string>& argv, const std::string&) { spawned_ = argv; };
  // Nothing is pending, so the next run downloads again and hands off.
  EXPECT_TRUE(run());
}

// A server that sends extreme numbers, odd types or huge values in any field
// the client reads gets its manifest refused before anything is planned: no
// exception, no update, the installation as it was, and the reason logged.
TEST_F(CheckTest, AHostileManifestIsRefusedWithItsReason) {
  // The release with one block-level entry whose members a case replaces.
  auto with_entry = [this](const std::string& members) {
    // Cuts the final "}}" and adds a lib/big.bin entry whose remaining members each case supplies.
    std::string m = manifest("1.1", release());
    return m.substr(0, m.size() - 2) + R"(, "lib/big.bin": {"sha256": ")" + kHash + "\", " + members + "}}}";
  };
  // A JSON array of n copies of kHash.
  auto blocks = [this](size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + kHash + "\"";
    return out + "]";
  };
  // Fields inserted as raw JSON, so a case can give them any type.
  auto top = [this](const std::string& app, const std::string& version, const std::string& files) {
    return R"({"app_name": )" + app + R"(, "version": )" + version + R"(, "files": )" + files + "}";
  };
  std::string many_files = "{\"App\": \"" + kHash + "\"";
  // App plus kMaxManifestFiles more entries: one over the limit.
  for (size_t i = 0; i < kMaxManifestFiles; ++i) many_files += ",\"f" + std::to_string(i) + "\":\"" + kHash + "\"";
  many_files += "}";
  const std::string app_only = "{\"App\": \"" + kHash + "\"}";
  struct Case {
    std::string name, text, reason;
  } cases[] = {
      {"block size 2^62", with_entry(R"("size": 5, "block_size": 4611686018427387904, "blocks": )" + blocks(1)), "block_size out of range"},
      {"block size 0", with_entry(R"("size": 5, "block_size": 0, "blocks": )" + blocks(1)), "block_size out of range"},
      {"block size negative", with_entry(R"("size": 5, "block_size": -1048576, "blocks": )" + blocks(1)), "block_size out of range"},
      {"block size fractional", with_entry(R"("size": 5, "block_size": 65536.5, "blocks": )" + blocks(1)), "block_size out of range"},
      {"block size 1", with_entry(R"("size": 5, "block_size": 1, "blocks": )" + blocks(5)), "block_size out of range"},
      {"block size 128 MiB", with_entry(R"("size": 5, "block_size": 134217728, "blocks": )" + blocks(1)), "block_size out of range"},
      {"size 2^63", with_entry(R"("size": 9223372036854775808, "block_size": 1048576, "blocks": )" + blocks(1)), "size out of range"},
      {"size negative", with_entry(R"("size": -5, "block_size": 1048576, "blocks": )" + blocks(1)), "size out of range"},
      {"size as text", with_entry(R"("size": "5", "block_size": 1048576, "blocks": )" + blocks(1)), "size out of range"},
      {"no size", with_entry(R"("block_size": 1048576, "blocks": )" + blocks(1)), "block list without a size"},
      {"too few blocks", with_entry(R"("size": 3145729, "block_size": 1048576, "blocks": )" + blocks(3)), "block count 3 does not match size 3145729"},
      {"huge block list", with_entry(R"("size": 5, "block_size": 4096, "blocks": )" + blocks(200000)), "block count 200000 does not match"},
      {"block hash not text", with_entry(R"("size": 5, "block_size": 4096, "blocks": [7])"), "block hash is not a SHA-256"},
      {"hash not text", top(R"("App")", R"("1.1")", R"({"App": 12345})"), "bad entry 'App': entry of type int"},
      {"hash too short", top(R"("App")", R"("1.1")", R"({"App": ")" + kHash.substr(1) + R"("})"), "hash is not a SHA-256"},
      {"hash upper case", top(R"("App")", R"("1.1")", R"({"App": ")" + std::string(64, 'A') + R"("})"), "hash is not a SHA-256"},
      {"object hash not text", top(R"("App")", R"("1.1")", R"({"App": {"sha256": ["x"]}})"), "hash is not a SHA-256"},
      {"entry null", top(R"("App")", R"("1.1")", R"({"App": null})"), "entry of type NoneType"},
      {"version huge", top(R"("App")", "\"" + std::string(1 << 20, '1') + "\"", app_only), "unusable version"},
      {"version with a slash", top(R"("App")", R"("../../1.1")", app_only), "unusable version '../../1.1'"},
      {"version object", top(R"("App")", R"({"a": 1})", app_only), "'version' field is not a str, got dict"},
      {"path huge", top(R"("App")", R"("1.1")", "{\"App\": \"" + kHash + "\", \"" + std::string(5000, 'p') + "\": \"" + kHash + "\"}"), "unsafe path"},
      {"path part too long", top(R"("App")", R"("1.1")", "{\"App\": \"" + kHash + "\", \"a/" + std::string(256, 'p') + "\": \"" + kHash + "\"}"), "unsafe path"},
      {"path with an empty part", top(R"("App")", R"("1.1")", "{\"App\": \"" + kHash + "\", \"a//b\": \"" + kHash + "\"}"), "unsafe path in remote manifest: 'a//b'"},
      {"too many files", top(R"("App")", R"("1.1")", many_files), "more than 200000"},
      {"app name huge", top("\"" + std::string(1 << 20, 'A') + "\"", R"("1.1")", app_only), "another application"},
      {"deep nesting", top(R"("App")", R"("1.1")", "{\"App\": " + std::string(60, '[') + std::string(60, ']') + "}"), "entry of type list"},
  };
  const auto before = installed();
  Capture capture;
  for (const Case& c : cases) {
    http_.routes.clear();
    http_.log.clear();
    serve(release());
    http_.routes[area_ + kManifest] = [text = c.text](auto&, auto&) { return ok(text); };
    set_output(&capture);
    capture.text.clear();
    bool handed_off = true;
    // Starts as true, so a thrown exception that skips the assignment also fails the next
    // expectation.
    EXPECT_NO_THROW(handed_off = run()) << c.name;
    set_output(&silence_);
    EXPECT_FALSE(handed_off) << c.name;
    EXPECT_NE(capture.text.find("[Update] Update refused: "), std::string::npos) << c.name << ":\n" << capture.text;
    EXPECT_NE(capture.text.find(c.reason), std::string::npos) << c.name << ":\n" << capture.text.substr(0, 2000);
    EXPECT_EQ(http_.log.size(), 1u) << c.name;  // the manifest, nothing else
    EXPECT_EQ(installed(), before) << c.name;
    EXPECT_TRUE(spawned_.empty()) << c.name;
  }
}

// An error the check does not expect (memory running out, a splash widget
// raising) never reaches the launcher: the check logs it and says "no
// update".
TEST_F(CheckTest, AnyErrorEndsTheCheckWithoutAnUpdate) {
  const auto before = installed();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<Ui()> ui;
    const char* reported;
  } cases[] = {
      {"out of memory in a request", [&] {
         // The exception's what() text must end up in the log.
         http_.routes[area_ + kManifest] = [](auto&, auto&) -> http::Response { throw std::bad_alloc(); };
       }, [] { return Ui{}; }, "std::bad_alloc"},
      {"length error in a file request", [&] {
         serve(release());
         // An empty expected text matches any log, so only the outcome is checked here.
         http_.routes[folder_ + "lib/f3.py"] = [](auto&, auto&) -> http::Response { throw std::length_error("vector"); };
       }, [] { return Ui{}; }, ""},
      {"a widget raising", [&] { serve(release()); }, [] {
         Ui ui;
         // settle_pending and fetch_remote rethrow HostError. It reaches check_update's catch,
         // which logs its text and returns false.
         ui.set_text = [](const std::string&) { throw HostError("TclError: invalid command name", nullptr); };
         return ui;
       }, "TclError: invalid command name"},
      {"a bar raising while downloading", [&] { serve(release()); }, [] {
         Ui ui;
         ui.set_value = [](double, bool) { throw HostError("KeyboardInterrupt", nullptr); };
         // A no-op refresh, so only set_value raises.
         ui.refresh_bar = [] {};
         return ui;
       }, "KeyboardInterrupt"},
  };
  Capture capture;
  for (const Case& c : cases) {
    http_.routes.clear();
    c.setup();
    set_output(&capture);
    capture.text.clear();
    bool handed_off = true;
    Transport transport(http_, clock_.clock());
    EXPECT_NO_THROW(handed_off = check_update("App", "1.0", c.ui(), env_, transport)) << c.name;
    set_output(&silence_);
    EXPECT_FALSE(handed_off) << c.name;
    EXPECT_NE(capture.text.find(c.reported), std::string::npos) << c.name << ":\n" << capture.text;
    EXPECT_EQ(installed(), before) << c.name;
    // Even an error in the middle of the download leaves no pending folder.
    EXPECT_FALSE(path_lexists(app_ + "/" + kPendingDir)) << c.name;
    EXPECT_TRUE(spawned_.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tesmor::update
