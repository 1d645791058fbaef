/*
 * Starts child processes with posix_spawnp and reads their output through pipes. spawn_piped
 * builds the pipes and the child. run_streaming then reads one merged stream by lines, while
 * run_shell_capture polls stdout and stderr apart; both reap the child with wait_exit_code.
 * spawn_detached never waits, and running_pids reads /proc.
 */
#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"

extern char** environ;

namespace tesmor {

namespace {

// Builds the null-terminated char* array that exec-style calls take. Its pointers aim into this
// object's own store, so the object must outlive the spawn.
struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& a) : store(a) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// A child ended by signal 9 yields -9; a waitpid failure or any other status yields -1.
int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Spawns argv with stdout (and stderr, if merge) on a new pipe; returns the
// read end.
pid_t spawn_piped(const std::vector<std::string>& argv, bool merge_stderr, int* read_fd,
                  int* err_fd) {
  int out[2], err[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies onto 1 and 2 do
  // not carry that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw_os_error(argv[0]);
  if (!merge_stderr && ::pipe2(err, O_CLOEXEC) != 0) throw_os_error(argv[0]);
  SpawnActions sa;
  posix_spawn_file_actions_adddup2(&sa.fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&sa.fa, merge_stderr ? out[1] : err[1], 2);
  Argv a(argv);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, a.ptrs[0], &sa.fa, &sa.attr, a.ptrs.data(), environ);
  ::close(out[1]);
  // The parent drops its write ends so that read sees end of file once the child exits.
  if (err[1] >= 0) ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    throw OsError(rc, argv[0]);
  }
  *read_fd = out[0];
  if (err_fd) *err_fd = err[0];
  return pid;
}

}  // namespace

int run_streaming(const std::vector<std::string>& argv,
                  const std::function<void(std::string_view)>& on_line) {
  int fd;
  pid_t pid = spawn_piped(argv, true, &fd, nullptr);
  std::string pending;
  char buf[65536];
  // Kept across reads, so a "\r\n" split between two reads still ends only one line.
  bool last_cr = false;
  auto flush_lines = [&](bool at_end) {
    size_t start = 0;
    for (;;) {
      size_t k = pending.find('\n', start);
      if (k == std::string::npos) break;
      on_line(std::string_view(pending).substr(start, k + 1 - start));
      start = k + 1;
    }
    pending.erase(0, start);
    if (at_end && !pending.empty()) {
      on_line(pending);
      pending.clear();
    }
  };
  // If on_line throws, the child is killed and reaped before rethrowing, so no running or zombie
  // child is left.
  try {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\n' && last_cr) {
          last_cr = false;  // "\r\n": the "\r" already ended the line
          continue;
        }
        last_cr = c == '\r';
        pending += (c == '\r') ? '\n' : c;
      }
      flush_lines(false);
    }
    flush_lines(true);
  } catch (...) {
    ::close(fd);
    ::kill(pid, SIGKILL);
    wait_exit_code(pid);
    throw;
  }
  ::close(fd);
  return wait_exit_code(pid);
}

std::string run_shell_capture(const std::string& command) {
  int out_fd, err_fd;
  pid_t pid = spawn_piped({"/bin/sh", "-c", command}, false, &out_fd, &err_fd);
  std::string out;
  char buf[8192];
  // Both pipes are polled so that a child writing much to stderr cannot stall on a full pipe while
  // stdout is being read.
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        if (p.fd == out_fd) out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p.fd);
        // poll ignores a negative descriptor, so a closed pipe drops out of the loop.
        p.fd = -1;
        --open_count;
      }
    }
  }
  wait_exit_code(pid);
  return out;
}

pid_t spawn_detached(const std::vector<std::string>& argv, const std::string& cwd) {
  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&sa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
  // Actions run in order: 0 to 2 go to the null device, every descriptor from 3 up is closed, then
  // the directory changes.
  posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.fa, cwd.c_str());
  // The full default set and the empty mask reset every signal, so nothing the caller ignores or
  // blocks carries into the child.
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                         POSIX_SPAWN_SETSIGDEF);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  Argv a(argv);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, a.ptrs[0], &sa.fa, &sa.attr, a.ptrs.data(), environ);
  if (rc != 0) throw OsError(rc, argv[0]);
  return pid;
}

std::vector<std::string> running_pids() {
  std::vector<std::string> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // Only all-digit names are process directories, and this test also drops "." and "..".
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos)
      pids.emplace_back(name);
  }
  ::closedir(d);
  return pids;
}

}  // namespace tesmor
