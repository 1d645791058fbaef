/*
 * Checks the two text parsers behind port killing on fixed sample output, so neither needs a live
 * system. netstat_pids is tested with Windows connection lines and listening_inodes with
 * /proc/net/tcp and tcp6 tables.
 */
#include "scaffold/killport.h"

#include <gtest/gtest.h>

namespace tesmor::scaffold {
namespace {

TEST(NetstatPids, MatchingLinesInOrder) {
  const char* listing =
      "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       4120\r\n"
      "  TCP    127.0.0.1:8080         0.0.0.0:0              LISTENING       5000\r\n"
      "  TCP    127.0.0.1:80           127.0.0.1:51000        ESTABLISHED     4120\r\n"
      "  TCP    [::]:80                [::]:0                 LISTENING       0\r\n"
      "  UDP    0.0.0.0:80             *:*                                    6000\r\n"
      "  TCP    0.0.0.0:443            0.0.0.0:0              LISTENING       7000\r\n"
      "garbage :80 line";
  // ":80" also matches ":8080"; a last field "0", fewer than five fields and
  // lines without ":80" are skipped; a repeated process is named again.
  EXPECT_EQ(netstat_pids(listing, 80), (std::vector<std::string>{"4120", "5000", "4120"}));
  // An empty listing has no lines that mention the port, so no process number comes back.
  EXPECT_TRUE(netstat_pids("", 80).empty());
}

TEST(ListeningInodes, OnlyListenersOfThePort) {
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F40 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 23456 1 0 20 4 30 10 -1\n"
      "   2: 00000000:1F41 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 34567 1 0 100 0 0 10 0\n";
  // Port 8000 is 0x1F40 and 8001 is 0x1F41. The second 1F40 row has state 01 rather than 0A, so
  // only inode 12345 listens on 8000.
  EXPECT_EQ(listening_inodes(table, 8000), (std::vector<uint64_t>{12345}));
  EXPECT_EQ(listening_inodes(table, 8001), (std::vector<uint64_t>{34567}));
  // No row carries port 80 (0x50). The header line is skipped because its fourth field is "st",
  // not "0A".
  EXPECT_TRUE(listening_inodes(table, 80).empty());
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F40 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 777 1 0 100 0 0 10 0\n";
  // Rows in tcp6 carry a 32-digit address, and the port is still read after the last colon of the
  // local address.
  EXPECT_EQ(listening_inodes(tcp6, 8000), (std::vector<uint64_t>{777}));
}

}  // namespace
}  // namespace tesmor::scaffold
