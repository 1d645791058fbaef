// Errors raised by the core. The binding layer turns them into Python
// exceptions whose text is exactly what() returns.
#pragma once
#include <exception>
#include <stdexcept>
#include <string>

namespace tesmor {

// A failure whose message is the text to show the user.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operating-system error on a path. what() reads like Python's OSError:
// "[Errno 2] No such file or directory: 'path'".
class OsError : public Error {
 public:
  OsError(int err, std::string path);
  OsError(int err, std::string path, std::string path2);
  int code() const { return code_; }
  const std::string& path() const { return path_; }
  const std::string& path2() const { return path2_; }
  std::string strerror_text() const;

 private:
  int code_;
  std::string path_, path2_;
};

// An error raised by the interpreter hosting the library while it served a
// call. what() is the error's own text (str() of it); original() is what the
// host threw, which the binding raises again, unchanged, when the error
// leaves the library. os_error() tells operating-system errors apart.
class HostError : public Error {
 public:
  HostError(const std::string& text, std::exception_ptr original, bool os_error = false)
      : Error(text), original_(std::move(original)), os_error_(os_error) {}
  const std::exception_ptr& original() const { return original_; }
  bool os_error() const { return os_error_; }

 private:
  std::exception_ptr original_;
  bool os_error_;
};

// Python's text of an OSError without a file name: "[Errno N] message".
std::string errno_text(int err);

// Throws OsError for errno and path.
[[noreturn]] void throw_os_error(const std::string& path);
[[noreturn]] void throw_os_error(int err, const std::string& path);

// Python's repr() of a str, as used in OSError messages and quoted snippets.
std::string py_repr(const std::string& text);

}  // namespace tesmor
