#include "core/output.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/secrets.h"

namespace tesmor {

namespace {
class StdoutOutput : public Output {
 public:
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void write_error(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
};
StdoutOutput default_output;
Output* current = &default_output;
Verbosity current_verbosity = Verbosity::kNormal;
bool failures_to_stderr = false;
// Progress state: whether a redrawn line is open on the terminal, and when
// the last plain line was written.
bool progress_open = false;
std::chrono::steady_clock::time_point last_plain{};
std::chrono::steady_clock::time_point last_redraw{};

// The secrets of the live ScopedRedactions (a secret may be registered more
// than once).
std::mutex secrets_mutex;
std::vector<std::string> live_secrets;

bool credential_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

// Every "Bearer <credential>", in any letter case, with the credential
// redacted.
std::string redact_bearer(std::string text) {
  static constexpr std::string_view kWord = "bearer ";
  for (size_t at = 0; at + kWord.size() <= text.size(); ++at) {
    bool match = true;
    for (size_t i = 0; i < kWord.size() && match; ++i)
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + i]))) == kWord[i];
    if (!match) continue;
    size_t start = at + kWord.size();
    while (start < text.size() && text[start] == ' ') ++start;
    size_t end = start;
    while (end < text.size() && credential_char(text[end])) ++end;
    if (end == start) continue;
    std::string shown = redact_secret(std::string_view(text).substr(start, end - start));
    text.replace(start, end - start, shown);
    at = start + shown.size() - 1;
  }
  return text;
}

// Redacts a tail of text that is the start of secret (longer than what the
// redacted form shows).
std::string redact_cut_tail(std::string text, const std::string& secret) {
  for (size_t n = std::min(text.size(), secret.size() - 1); n > 4; --n) {
    if (text.compare(text.size() - n, n, secret, 0, n) == 0) {
      text.replace(text.size() - n, n, redact_secret(secret));
      break;
    }
  }
  return text;
}
}  // namespace

ScopedRedaction::ScopedRedaction(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  std::lock_guard<std::mutex> lock(secrets_mutex);
  live_secrets.insert(live_secrets.end(), secrets_.begin(), secrets_.end());
}

ScopedRedaction::~ScopedRedaction() {
  std::lock_guard<std::mutex> lock(secrets_mutex);
  for (const std::string& s : secrets_) {
    auto it = std::find(live_secrets.begin(), live_secrets.end(), s);
    if (it != live_secrets.end()) live_secrets.erase(it);
  }
}

std::string redact_printed(std::string_view text) {
  std::string out = redact_bearer(std::string(text));
  std::vector<std::string> secrets;
  {
    std::lock_guard<std::mutex> lock(secrets_mutex);
    secrets = live_secrets;
  }
  // Longest first: a secret that contains another is redacted whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : secrets) out = redact_cut_tail(redact_in(std::move(out), s), s);
  return out;
}

Output& output() { return *current; }

Output* set_output(Output* sink) {
  Output* prev = current;
  current = sink ? sink : &default_output;
  return prev;
}

void print_line(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  if (progress_open) {  // a progress line in place ends before other text
    s += '\n';
    progress_open = false;
  }
  s.append(redact_printed(text));
  s += '\n';
  current->write(s);
}

void print_failure(std::string_view text) {
  if (!failures_to_stderr) return print_line(text);
  std::string s;
  if (progress_open) {
    current->write("\n");
    progress_open = false;
  }
  s.append(redact_printed(text));
  s += '\n';
  current->write_error(s);
}

void set_failures_to_stderr(bool on) { failures_to_stderr = on; }

bool color_enabled() {
  const char* no = std::getenv("NO_COLOR");
  if (no && *no) return false;
  const char* force = std::getenv("FORCE_COLOR");
  if (force && *force) return true;
  return current->is_terminal();
}

Verbosity verbosity() { return current_verbosity; }
void set_verbosity(Verbosity v) { current_verbosity = v; }

void print_progress(std::string_view text, bool final) {
  if (current_verbosity == Verbosity::kQuiet) return;
  if (current->is_terminal()) {
    // At most ten redraws a second: a terminal shows no more, and a log of
    // the session stays small.
    auto now = std::chrono::steady_clock::now();
    if (!final && progress_open && now - last_redraw < std::chrono::milliseconds(100)) return;
    last_redraw = now;
    std::string s = "\r\x1b[K";
    s.append(redact_printed(text));
    if (final) s += '\n';
    current->write(s);
    progress_open = !final;
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (!final && now - last_plain < std::chrono::seconds(1)) return;
  last_plain = now;
  print_line(text);
}

}  // namespace tesmor
