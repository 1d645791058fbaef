// Freeing a TCP port on the local machine by killing the process that listens
// on it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tesmor::scaffold {

// True when a TCP connection to localhost (IPv4) on port succeeds.
bool is_port_in_use(int port);

// When the port is in use, kills the process listening on it and says which
// one it killed; a free port runs nothing and says that nothing listened.
// Failures print one "Error: " line and give false.
bool kill_process_on_port(int port);

// The process numbers named by the lines of a Windows connection listing
// ("netstat -ano | findstr :<port>") that mention ":<port>", one per matching
// line with at least five fields whose last field is not "0".
std::vector<std::string> netstat_pids(std::string_view listing, int port);

#if !defined(_WIN32)
// The processes holding a socket that listens on TCP port (empty when none
// can be found, e.g. another user's).
std::set<pid_t> listening_pids(int port);
#endif

// Socket inodes in the /proc/net/tcp (or tcp6) table text that listen on
// port.
std::vector<uint64_t> listening_inodes(std::string_view table, int port);

}  // namespace tesmor::scaffold
