// The publisher's requests and its answers to every kind of server reply,
// through a fake HTTP client that records what it was asked.
#include "publish/publisher.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/secrets.h"
#include "core/sha256.h"
#include "sign/minisign.h"
#include "sign/release_claims.h"

namespace tesmor::publish {
namespace {

// Every line the publisher prints is expected to start with this prefix; ServerAnswers strips it
// before comparing and turns a line without it into "(no prefix) ...", so a missing prefix fails
// the comparison.
const std::string P = "[publisher] ";
// Given to the publisher through TESMOR_UPLOAD_TOKEN in SetUp; RequestsCarryTheFieldsAndTheArchive
// expects it in the Bearer header of both POSTs and in no printed line.
const std::string kToken = "tsm_publisher-test-token";
// The trailing slash matters: scripted URLs are this string plus "auth/...", and the fake matches
// URLs exactly.
const std::string kServer = "http://127.0.0.1:8123/";

// Replaces the current output for its lifetime and puts the previous one back on destruction, so
// what the publisher prints through Output is collected here.
class Capture : public Output {
 public:
  Capture() : previous_(set_output(this)) {}
  ~Capture() override { set_output(previous_); }
  void write(std::string_view text) override { text_ += text; }
  // Lines to the error stream are marked with a leading "!".
  void write_error(std::string_view text) override { text_ += "!" + std::string(text); }
  // The lines written since the last call.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    size_t start = 0;
    // Each search starts at start, which then jumps past the newline found, so "a\n\nb\n" gives
    // {"a", "", "b"}.
    for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text_.substr(start, nl - start));
    text_.clear();
    return out;
  }

 private:
  std::string text_;
  Output* previous_;
};

// One request as the publisher made it; a file part's content is read when
// the request goes out.
struct Recorded {
  http::Request req;
  std::map<std::string, std::string> form;  // name -> value or file content
  // Part names in the order sent, duplicates kept, which the map above cannot show; used to prove
  // that an empty code adds no "code" field.
  std::vector<std::string> form_names;
  // Case-sensitive match on the name; the first header with that name wins, and "" means it was
  // not sent.
  std::string header(const std::string& name) const {
    for (auto& [k, v] : req.headers)
      if (k == name) return v;
    return "";
  }
};

// Answers each URL from a script; unknown URLs get 404, a URL scripted with
// an error throws it as the real client would.
class RecordingHttp : public http::HttpClient {
 public:
  // When error is set, perform throws it and status and body are ignored.
  struct Answer {
    long status = 200;
    std::string body;
    std::optional<http::HttpError> error;
  };
  // Keyed by the full URL as requested, so a missing or doubled slash or a different
  // percent-encoding falls through to 404.
  std::map<std::string, Answer> script;
  std::vector<Recorded> requests;

  // Replaces any earlier answer for the same URL and clears a scripted error.
  void answer(const std::string& url, long status, std::string body) { script[url] = {status, std::move(body), {}}; }

  // The request is recorded before the script is consulted, so requests that end in 404 or a
  // thrown error still count in requests.
  http::Response perform(const http::Request& req, const http::BodySink& sink,
                         const http::HeadersSeen& on_headers) override {
    Recorded rec{req, {}, {}};
    for (const http::FormPart& part : req.form) {
      rec.form_names.push_back(part.name);
      // File parts are read here, at send time, so the recorded content is what the file held when
      // the request went out; a value part is stored as given.
      rec.form[part.name] = part.file_path.empty() ? part.value : read_file(part.file_path);
    }
    requests.push_back(std::move(rec));
    auto it = script.find(req.url);
    // Copied, so the thrown error or the body does not depend on later changes to script.
    Answer a = it == script.end() ? Answer{404, "no route", {}} : it->second;
    if (a.error) throw *a.error;
    http::Response r;
    r.status = a.status;
    r.reason = http::reason_phrase(a.status);
    // Headers are reported before any body; with a sink the body goes only to it and r.body stays
    // empty.
    if (on_headers) on_headers(r);
    if (sink) sink(a.body.data(), a.body.size());
    else r.body = a.body;
    return r;
  }
};

// Sets an environment variable for the test's lifetime.
class EnvVar {
 public:
  // Only the pointer to name is kept, so it must outlive the object; every use here passes a
  // literal. A null value unsets the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Restores the value seen at construction, or unsets the variable if it had none.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Flattens the top-level members of a JSON object into name -> text: strings as they are, other
// values as their one-line JSON, so numeric or nested fields can still be compared as strings.
std::map<std::string, std::string> json_fields(const std::string& text) {
  rapidjson::Document d;
  parse_json(text, d);
  std::map<std::string, std::string> out;
  for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it)
    out[it->name.GetString()] = it->value.IsString() ? it->value.GetString() : to_line_json(it->value);
  return out;
}

// A workspace after a build, made the current folder: launcher.py, the
// output folder with build.json and a few files, and the release manifest.
class PublisherTest : public ::testing::Test {
 protected:
  // Each test runs inside a fresh temporary workspace made the current folder, because the
  // publisher reads launcher.py and build/ relative to it.
  void SetUp() override {
    dir_ = make_temp_dir("publisher_test_");
    old_cwd_ = current_dir();
    ws_ = dir_ + "/ws";
    make_dirs(ws_);
    EXPECT_EQ(::chdir(ws_.c_str()), 0);
    // Points XDG_CONFIG_HOME into the temporary folder so configuration lookups that follow it
    // stay inside the test.
    config_.emplace("XDG_CONFIG_HOME", (dir_ + "/config-home").c_str());
    token_.emplace("TESMOR_UPLOAD_TOKEN", kToken.c_str());
    // Unset, so nothing is signed unless a test sets a key, and the server URL falls back to
    // host_.base_url since TESMOR_SERVER_URL is absent.
    signing_key_.emplace("TESMOR_SIGNING_KEY", nullptr);
    server_url_.emplace("TESMOR_SERVER_URL", nullptr);
    // Reads base_url_ at each call, so a test may change base_url_ after SetUp.
    host_.base_url = [this] { return base_url_; };
    // Never runs the file: reports a loaded module with app_name "Shop" for any path.
    host_.load_launcher = [](const std::string&) { return LauncherModule{true, "", "Shop"}; };
  }
  void TearDown() override {
    // Leaves the workspace before deleting it, since it is the current folder.
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    remove_tree_noexcept(dir_);
  }

  // Lays out what a finished Linux build of Shop 1.2.0 leaves behind; key becomes build.json's
  // COMMUNITY_KEY, which the tests find again in the auth/<key>/ URLs.
  void make_build(const std::string& key = "key-123") {
    write_file(ws_ + "/launcher.py", "app_name = \"Shop\"\nversion = \"1.2.0\"\n");
    const std::string folder = ws_ + "/build/Shop-1.2.0-Linux";
    make_dirs(folder + "/lib");
    write_file(folder + "/app.bin", std::string(3000, 'a'));
    // Two literals, so the 'E' is not read as a further hex digit of the \x escape.
    write_file(folder + "/lib/libx.so", "\x7f" "ELF");
    write_file(folder + "/build.json", "{\"COMMUNITY_KEY\": \"" + key + "\"}");
    const std::string manifest =
        "{\"app_name\": \"Shop\", \"version\": \"1.2.0\", \"os\": \"linux\", \"arch\": \"x64\", \"files\": {}}";
    // The same manifest, with an empty files object, goes into the version folder and into build/.
    write_file(folder + "/manifest--Shop-linux-x64.json", manifest);
    write_file(ws_ + "/build/manifest--Shop-linux-x64.json", manifest);
  }

  void fresh_workspace() {
    // Steps out of the workspace before removing it and back in after recreating it, because it is
    // the current folder.
    EXPECT_EQ(::chdir(dir_.c_str()), 0);
    remove_tree_noexcept(ws_);
    make_dirs(ws_);
    EXPECT_EQ(::chdir(ws_.c_str()), 0);
  }

  // Publishes for "linux" with default options through the recording client.
  bool run(const std::string& code) { return publish("linux", code, host_, {}, http_); }

  std::string dir_, old_cwd_, ws_;
  std::string base_url_ = kServer;
  // Optional so that SetUp can create them and a test can emplace a new value; emplace destroys
  // the old EnvVar first, restoring the original, so the new one saves and later restores that
  // original.
  std::optional<EnvVar> config_, token_, signing_key_, server_url_;
  PublishHost host_;
  RecordingHttp http_;
  // Declared last, so it starts capturing after the other members are built and is the first
  // destroyed.
  Capture out_;
};

// Each case scripts the permission check and possibly the upload, then compares the result, the
// last printed lines and whether a staging folder was made.
TEST_F(PublisherTest, ServerAnswers) {
  // 1000 copies of a two-byte UTF-8 character, so the body's character count and byte count
  // differ.
  const std::string long_html = [] {
    std::string s = "<html>";
    for (int i = 0; i < 1000; ++i) s += "é";
    return s + "</html>";
  }();
  // The first 500 characters (not bytes) of a body are shown.
  const std::string long_html_start = long_html.substr(0, 6 + 494 * 2);
  // upload is the answer to the upload POST, absent when no upload is scripted; tail is the
  // expected end of the output with the prefix removed.
  struct Case {
    long check_status;
    std::string check_body;
    std::optional<std::pair<long, std::string>> upload;
    bool result;
    std::vector<std::string> tail;
  };
  // Lines marked "!" go to the error stream (stderr on the command line).
  const std::string older = R"j({"detail": "version 1.2.0 is older than the published 1.3.0 (publish with --allow-downgrade)"})j";
  const std::string older_text = "the server refused the release: version 1.2.0 is older than the published 1.3.0 "
                                 "(publish with --allow-downgrade)";
  const std::vector<Case> cases = {
      {502, long_html, {}, false, {"!server check failed, HTTP 502: " + long_html_start}},
      {401, R"({"detail": "upload token required"})", {}, false,
       {"!upload token refused by the server (HTTP 401): upload token required"}},
      {200, R"({"msg": true})", {{403, R"({"detail": "refused for this area"})"}}, false,
       {"!upload token refused by the server (HTTP 403): refused for this area"}},
      {200, "<p>maintenance</p>", {}, false, {"!server returned non-JSON response: <p>maintenance</p>"}},
      {200, R"({"msg": 1})", {}, false, {"server msg=1", "!unexpected server response: {'msg': 1}"}},
      {200, R"({"msg": "true"})", {}, false,
       {"server msg=true", "!unexpected server response: {'msg': 'true'}"}},
      {200, R"({"other": null})", {}, false,
       {"server msg=None", "!unexpected server response: {'other': None}"}},
      {200, R"({"msg": false})", {}, true,
       {"server msg=False", "already published: Shop 1.2.0 for linux/x64 is on the server; nothing uploaded"}},
      {200, R"({"msg": true})", {{201, "ok"}}, true, {"upload success"}},
      {200, R"({"msg": true})", {{200, "ok"}}, true, {"upload success"}},
      {200, R"({"msg": true})", {{500, std::string(800, 'x')}}, false,
       {"!upload failed, HTTP 500: " + std::string(500, 'x')}},
      // A refusal is shown as the sentence the server gave, not as JSON.
      {409, older, {}, false, {"!" + older_text}},
      {200, R"({"msg": true})", {{409, older}}, false, {"!" + older_text}},
      {400, R"({"detail": "app_name, version, os and arch are required"})", {}, false,
       {"!server check failed, HTTP 400: app_name, version, os and arch are required"}},
  };
  make_build();
  // Failure lines go to the error stream, which Capture marks with "!"; Restore switches this back
  // even when an ASSERT leaves the test early.
  set_failures_to_stderr(true);
  struct Restore {
    ~Restore() { set_failures_to_stderr(false); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check_body + (c.upload ? " / " + c.upload->second.substr(0, 40) : ""));
    // Cleared per case so the staging check below sees only this run; the area's manifest URL is
    // never scripted here and so answers 404.
    remove_tree_noexcept(ws_ + "/publish");
    http_.script.clear();
    http_.answer(kServer + "auth/key-123/", c.check_status, c.check_body);
    if (c.upload) http_.answer(kServer + "auth/key-123/upload/", c.upload->first, c.upload->second);
    EXPECT_EQ(run("c"), c.result);
    std::vector<std::string> lines = out_.lines();
    // Only the last lines are compared; progress lines before them are not checked.
    ASSERT_GE(lines.size(), c.tail.size());
    std::vector<std::string> tail(lines.end() - c.tail.size(), lines.end());
    for (std::string& t : tail) {
      // A "!" mark is kept, the prefix is stripped, and a line without the prefix is tagged so it
      // cannot match.
      std::string mark = t.substr(0, 1) == "!" ? "!" : "";
      std::string rest = t.substr(mark.size());
      t = mark + (rest.substr(0, P.size()) == P ? rest.substr(P.size()) : "(no prefix) " + rest);
    }
    EXPECT_EQ(tail, c.tail);
    // Only a wanted upload stages anything.
    EXPECT_EQ(path_exists(ws_ + "/publish"), c.upload.has_value());
  }
}

// Covers two URL forms of the key: a slash passes through raw, a space becomes %20, and printed
// URLs show only the first four characters plus "***", so "key%20with%20space" shows as "key%***".
TEST_F(PublisherTest, RequestsCarryTheFieldsAndTheArchive) {
  struct Case {
    std::string key, in_url, shown;
  };
  for (const Case& c : {Case{"key/with-slash", "key/with-slash", "key/***"},
                        Case{"key with space", "key%20with%20space", "key%***"}}) {
    SCOPED_TRACE(c.key);
    fresh_workspace();
    make_build(c.key);
    http_.requests.clear();
    // kServer already ends with "/", so this yields "//"; the expected URLs below have a single
    // slash.
    base_url_ = kServer + "/";  // extra slashes are dropped
    http_.script.clear();
    http_.answer(kServer + "auth/" + c.in_url + "/", 200, R"({"msg": true})");
    http_.answer(kServer + "auth/" + c.in_url + "/upload/", 201, "created");
    ASSERT_TRUE(publish("linux", "c0de", host_, {}, http_));
    std::vector<std::string> lines = out_.lines();
    // The key shows only as its first characters; the token not at all.
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has(P + "checking upload permission: POST " + kServer + "auth/" + c.shown + "/"));
    EXPECT_TRUE(has(P + "uploading zip to " + kServer + "auth/" + c.shown + "/upload/"));
    for (const std::string& l : lines) {
      // Nothing after the fourth character of the key, raw or encoded, may appear in any line,
      // neither " with space" nor "%20with%20space".
      EXPECT_EQ(l.find(c.key.substr(4)), std::string::npos) << l;
      EXPECT_EQ(l.find(c.in_url.substr(4)), std::string::npos) << l;
      EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    }
    // Between them, the patch step asks the area for the published release.
    ASSERT_EQ(http_.requests.size(), 3u);
    const Recorded& check = http_.requests[0];
    const Recorded& up = http_.requests[2];
    EXPECT_EQ(http_.requests[1].req.method, "GET");
    // This request goes to <server><key>/media/update/, not under auth/.
    EXPECT_EQ(http_.requests[1].req.url, kServer + c.in_url + "/media/update/manifest--Shop-linux-x64.json");
    EXPECT_EQ(check.req.method, "POST");
    EXPECT_EQ(up.req.method, "POST");
    EXPECT_EQ(check.header("Content-Type"), "application/json");
    EXPECT_EQ(check.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(up.header("Authorization"), "Bearer " + kToken);
    // files_sha256 is expected to be the SHA-256 of "{}", the text of make_build's empty files
    // object.
    EXPECT_EQ(json_fields(check.req.body),
              (std::map<std::string, std::string>{
                  {"app_name", "Shop"}, {"version", "1.2.0"}, {"os", "linux"}, {"arch", "x64"}, {"code", "c0de"},
                  {"files_sha256", sha256_hex("{}")}}));
    EXPECT_EQ(up.form.at("code"), "c0de");
    // The archive is the last form part.
    const http::FormPart& file = up.req.form.back();
    EXPECT_EQ(file.name, "file");
    EXPECT_EQ(file.filename, "Shop-1.2.0-Linux.zip");
    EXPECT_EQ(file.content_type, "application/zip");
    // Compared byte for byte with the staged zip, which the fake read when the request went out.
    EXPECT_EQ(up.form.at("file"), read_file(ws_ + "/publish/Shop-1.2.0-Linux.zip"));

    // An empty code is still sent with the check, but the upload has no
    // field; the staging folder is made afresh.
    http_.requests.clear();
    // A leftover file in publish/ must be gone after the next run.
    write_file(ws_ + "/publish/stale.txt", "x");
    ASSERT_TRUE(run(""));
    // Discards this run's output so the next loop round starts with an empty capture.
    out_.lines();
    EXPECT_EQ(list_dir(ws_ + "/publish"), std::vector<std::string>{"Shop-1.2.0-Linux.zip"});
    ASSERT_EQ(http_.requests.size(), 3u);
    EXPECT_EQ(json_fields(http_.requests[0].req.body).at("code"), "");
    EXPECT_EQ(http_.requests[2].form_names, std::vector<std::string>{"file"});
  }
}

TEST_F(PublisherTest, RefusedConnectionIsARequestError) {
  make_build();
  // A connection error with status 0; the fake throws it from perform.
  http_.script[kServer + "auth/key-123/"] = {
      0, "",
      http::HttpError(http::ErrorKind::kUrl, "URLError", "<urlopen error [Errno 111] Connection refused>",
                      "[Errno 111] Connection refused")};
  EXPECT_FALSE(run("c"));
  std::vector<std::string> lines = out_.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], P + "server check error: <urlopen error [Errno 111] Connection refused>");
  EXPECT_EQ(lines.back().rfind(P + "nothing listens at " + kServer.substr(0, kServer.find('/', 8)) + ": start the", 0),
            0u) << lines.back();
  // Only the check was tried, and nothing was staged.
  EXPECT_EQ(http_.requests.size(), 1u);
  EXPECT_FALSE(path_exists(ws_ + "/publish"));
}

// The sequence number of a signed release goes above the one the area
// serves, when a trusted key signed that one, and never below the clock.
TEST_F(PublisherTest, SequenceGoesAboveWhatTheAreaServes) {
  make_build();
  // mine is trusted through signing.pub and used as the signing key; stranger is trusted nowhere.
  sign::SecretKey mine = sign::generate_key(), stranger = sign::generate_key();
  write_secret_file(dir_ + "/k.key", sign::secret_key_file(mine), true);
  // Replaces the unset variable from SetUp with the key file's path.
  signing_key_.emplace("TESMOR_SIGNING_KEY", (dir_ + "/k.key").c_str());
  write_file(ws_ + "/signing.pub", sign::public_key_file(mine.public_key()));
  const std::string served = kServer + "key-123/media/update/manifest--Shop-linux-x64.json";
  const std::string manifest = R"({"app_name": "Shop", "version": "1.1.0"})";
  // Taken before publishing, so a clock-based sequence should fall in [now, now + 5].
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  // Signs the served manifest with a comment carrying these claims and the given sequence number.
  auto signed_by = [&](const sign::SecretKey& k, uint64_t seq) {
    sign::ReleaseClaims c;
    c.app = "Shop", c.version = "1.1.0", c.os = "linux", c.arch = "x64", c.sequence = seq;
    return sign::sign(manifest, k, sign::release_comment(c));
  };
  // at_least and at_most bound the printed sequence: a served sequence of now+100000 signed by
  // mine must give exactly now+100001, while the stranger's kMaxSequence - 1 is ignored and the
  // clock is used.
  struct Case {
    const char* name;
    std::optional<std::string> signature;  // nothing: the area serves no release
    uint64_t at_least, at_most;
  } cases[] = {
      {"nothing published", std::nullopt, now, now + 5},
      {"published with a clock running ahead", signed_by(mine, now + 100000), now + 100001, now + 100001},
      {"a forged number is ignored", signed_by(stranger, sign::kMaxSequence - 1), now, now + 5},
  };
  for (const Case& c : cases) {
    // Cleared each round so one case's served manifest never answers for another.
    http_.script.clear();
    http_.answer(kServer + "auth/key-123/", 200, R"({"msg": true})");
    http_.answer(kServer + "auth/key-123/upload/", 201, "created");
    if (c.signature) {
      http_.answer(served, 200, manifest);
      http_.answer(served + ".minisig", 200, *c.signature);
    }
    ASSERT_TRUE(run("c")) << c.name;
    uint64_t seq = 0;
    // 10 is the length of "(sequence "; stoull stops at the first non-digit, the last such line
    // wins, and 0 is left (failing at_least) if none was printed.
    for (const std::string& l : out_.lines())
      if (l.find("(sequence ") != std::string::npos) seq = std::stoull(l.substr(l.find("(sequence ") + 10));
    EXPECT_GE(seq, c.at_least) << c.name;
    EXPECT_LE(seq, c.at_most) << c.name;
  }
}

}  // namespace
}  // namespace tesmor::publish
