/*
 * Finds and kills the processes that listen on a local TCP port. kill_process_on_port first probes
 * the port with a connection, and only when that succeeds does kill_process gather the owners. On
 * Windows it reads them from netstat output, on macOS from lsof, and elsewhere it matches
 * listening socket inodes from /proc/net/tcp and tcp6 against every process's open descriptors.
 * Each owner is killed by force, and the POSIX path then polls the port for up to 100 × 20 ms = 2
 * s so that a server started next finds it free. Failures are caught and printed as one "Error: "
 * line.
 */
#include "scaffold/killport.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <set>
#include <thread>

#include "core/error.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/process.h"
#include "core/text.h"

namespace tesmor::scaffold {

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t n = 0;
    if (is_py_space(line, i, &n)) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < line.size() && !is_py_space(line, i, &n)) ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

#if defined(_WIN32)

// netstat lists every connection; taskkill ends each owner by force.
bool kill_process(int port) {
  try {
    std::string listing = run_shell_capture("netstat -ano | findstr :" + std::to_string(port));
    std::string_view text = strip(listing);
    for (const std::string& pid : netstat_pids(text, port)) {
      run_shell_capture("taskkill /PID " + pid + " /F");
      print_line("Killed process " + pid + " listening on port " + std::to_string(port));
    }
    return true;
  } catch (const std::exception& e) {
    print_failure(std::string("Error: ") + e.what());
    return false;
  }
}

#else

}  // namespace

std::set<pid_t> listening_pids(int port) {
  std::set<pid_t> pids;
#if defined(__APPLE__)
  std::string out = run_shell_capture("lsof -nP -t -iTCP:" + std::to_string(port) + " -sTCP:LISTEN");
  for (std::string_view line : split_lines(out)) {
    std::string s(strip(line));
    if (!s.empty()) pids.insert(static_cast<pid_t>(std::stol(s)));
  }
#else
  // An owner's descriptor of a socket reads as the link text "socket:[<inode>]", so the targets
  // are built in exactly that form for direct comparison.
  std::set<std::string> targets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!path_exists(table)) continue;
    for (uint64_t inode : listening_inodes(read_file(table), port))
      targets.insert("socket:[" + std::to_string(inode) + "]");
  }
  // With no listening inode there is nothing to match, so the walk over every process's
  // descriptors is skipped.
  if (targets.empty()) return pids;
  for (const std::string& entry : running_pids()) {
    std::string fd_dir = "/proc/" + entry + "/fd";
    std::vector<std::string> fds;
    try {
      fds = list_dir(fd_dir);
    } catch (const OsError&) {
      continue;  // gone meanwhile, or another user's
    }
    for (const std::string& fd : fds) {
      char buf[64];
      // readlink does not add a terminator, so the text is taken as exactly n bytes; a link longer
      // than the 64-byte buffer comes back cut and matches no target.
      ssize_t n = ::readlink((fd_dir + "/" + fd).c_str(), buf, sizeof buf);
      if (n > 0 && targets.count(std::string(buf, static_cast<size_t>(n)))) {
        pids.insert(static_cast<pid_t>(std::stol(entry)));
        // One matching descriptor is enough to name the process, so its remaining descriptors are
        // not read.
        break;
      }
    }
  }
#endif
  return pids;
}

namespace {

// The program name of a process, when it can be told.
std::string process_name(pid_t pid) {
#if defined(__APPLE__)
  std::string out = run_shell_capture("ps -o comm= -p " + std::to_string(pid));
  return std::string(strip(out));
#else
  try {
    return std::string(strip(read_file("/proc/" + std::to_string(pid) + "/comm")));
  } catch (const std::exception&) {
    return "";
  }
#endif
}

bool kill_process(int port) {
  try {
    std::set<pid_t> pids = listening_pids(port);
    // A port that answers but whose owner cannot be seen, for example another user's process, ends
    // here as an error.
    if (pids.empty())
      throw Error("no process listening on port " + std::to_string(port) + " could be found");
    for (pid_t pid : pids) {
      // The name is read before the kill, while the process still exists to be asked.
      std::string name = process_name(pid);
      if (::kill(pid, SIGKILL) != 0) throw Error("cannot kill process " + std::to_string(pid) + ": " + std::strerror(errno));
      print_line("Killed process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")") +
                 " listening on port " + std::to_string(port));
    }
    // The port is released as the killed process goes; wait for that briefly
    // so a server started next finds it free.
    for (int i = 0; i < 100 && is_port_in_use(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  } catch (const std::exception& e) {
    print_failure(std::string("Error: ") + e.what());
    return false;
  }
}

#endif

}  // namespace

bool is_port_in_use(int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The lookup is IPv4 only, and a failed lookup counts as a free port.
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
  bool in_use = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int rc;
    // connect is retried when a signal interrupts it; any other failure, such as a refused
    // connection, means the port is free.
    do rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    while (rc != 0 && errno == EINTR);
    in_use = rc == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return in_use;
}

bool kill_process_on_port(int port) {
  // Freeing a port that is already free prints a note and still counts as success.
  if (is_port_in_use(port)) return kill_process(port);
  print_line("Nothing listens on port " + std::to_string(port));
  return true;
}

std::vector<std::string> netstat_pids(std::string_view listing, int port) {
  std::vector<std::string> pids;
  // The needle may match anywhere in the line, so ":80" also matches ":8080" and the
  // foreign-address column.
  const std::string needle = ":" + std::to_string(port);
  for (std::string_view line : split(listing, '\n')) {
    if (line.find(needle) == std::string_view::npos) continue;
    std::vector<std::string_view> f = fields_of(line);
    // The owner's process number is the last field. Short lines such as stray text are dropped, as
    // is process 0, and repeats are kept in listing order.
    if (f.size() < 5) continue;
    if (f.back() != "0") pids.emplace_back(f.back());
  }
  return pids;
}

std::vector<uint64_t> listening_inodes(std::string_view table, int port) {
  std::vector<uint64_t> inodes;
  for (std::string_view line : split_lines(table)) {
    std::vector<std::string_view> f = fields_of(line);
    // Field 3 is the socket state, where "0A" means listening. Field 1 is "ADDR:PORT" with a hex
    // port, and rfind takes the port after the last colon, so "0100007F:1F40" gives 0x1F40 = 8000.
    if (f.size() < 10 || f[3] != "0A") continue;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string hex(f[1].substr(colon + 1));
    char* end = nullptr;
    long p = std::strtol(hex.c_str(), &end, 16);
    // The port must be all hex digits; an empty or partly numeric text is skipped.
    if (end == hex.c_str() || *end || p != port) continue;
    std::string ino(f[9]);
    uint64_t inode = std::strtoull(ino.c_str(), &end, 10);
    // Field 9 is the inode; a non-numeric inode or 0 is skipped.
    if (*end || inode == 0) continue;
    inodes.push_back(inode);
  }
  return inodes;
}

}  // namespace tesmor::scaffold
