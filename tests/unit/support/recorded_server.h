// Outputs recorded from a healthy Debian 12 server for every pre-check command, as the tests'
// starting point: each test replaces the few answers its case is about.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "unit/support/fake_executor.h"

namespace tesk::testing {

// The root mount is the fullest at 22%, with /boot/efi at 10%, so no mount here is close to full.
// healthyReplies() returns this text for "df -h".
inline const char* const kDfHealthy =
    "Filesystem      Size  Used Avail Use% Mounted on\n"
    "udev            1.9G     0  1.9G   0% /dev\n"
    "tmpfs           392M  1.1M  391M   1% /run\n"
    "/dev/vda1        40G  8.2G   30G  22% /\n"
    "tmpfs           2.0G     0  2.0G   0% /dev/shm\n"
    "/dev/vda15      124M   12M  113M  10% /boot/efi\n";

// Keys are whole commands, quotes and redirections included; a command that differs by one space
// finds no answer. The map is returned by value, so each caller changes its own copy.
inline std::map<std::string, Result<std::string>> healthyReplies() {
  // Some answers describe the same fact and should be replaced together: the swap figure "0"
  // matches "Swap: 0B" in "free -h", and 1741327509 is the same instant as 14:05:09 at UTC+8.
  // Commands ending in "|| echo" still succeed when the thing is absent, so absence is ordinary
  // text such as "not set", not an error.
  return {
      {"free | grep -i swap | awk '{print $2}'", "0\n"},
      {"uname -r", "6.1.0-18-amd64\n"},
      {"cat /etc/issue | head -n 1", "Debian GNU/Linux 12 \\n \\l\n"},
      {"ip addr show | grep -E 'inet |^[0-9]+:'",
       "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536\n    inet 127.0.0.1/8 scope host lo\n"
       "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n"
       "    inet 203.0.113.11/24 brd 203.0.113.255 scope global eth0\n"},
      {"lscpu | grep -E 'CPU\\(s\\)|Model name|Architecture'",
       "Architecture:                    x86_64\nCPU(s):                          2\n"
       "Model name:                      Intel Xeon Processor (Icelake)\n"},
      {"free -h",
       "               total        used        free      shared  buff/cache   available\n"
       "Mem:           3.8Gi       1.2Gi       1.9Gi        12Mi       1.0Gi       2.6Gi\n"
       "Swap:             0B          0B          0B\n"},
      {"grep -c '^Mem' /proc/meminfo", "3\n"},
      {"df -h", kDfHealthy},
      {"lsblk",
       "NAME    MAJ:MIN RM  SIZE RO TYPE MOUNTPOINTS\nvda     254:0    0   40G  0 disk\n"
       "├─vda1  254:1    0 39.9G  0 part /\n└─vda15 254:15   0  124M  0 part /boot/efi\n"},
      {"locale | grep UTF-8", "LANG=en_US.UTF-8\nLC_CTYPE=\"en_US.UTF-8\"\n"},
      {"grep -o 'sse4_2' /proc/cpuinfo | head -n 1", "sse4_2\n"},
      {"sudo -lU velmora 2>/dev/null | grep NOPASSWD || echo 'not found'",
       "    (ALL) NOPASSWD: ALL\n"},
      {"grep HISTTIMEFORMAT /etc/profile || echo 'not set'", "export HISTTIMEFORMAT=\"%F %T \"\n"},
      {"grep 'nofile 65535' /etc/security/limits.conf || echo 'not set'",
       "* soft nofile 65535\n* hard nofile 65535\n"},
      {"command -v startx >/dev/null 2>&1 && echo 'yes' || echo 'no'", "no\n"},
      {"command -v speedtest-cli >/dev/null 2>&1 && echo 'installed' || echo 'not installed'",
       "not installed\n"},
      {"mokutil --sb-state 2>/dev/null || echo 'not available'", "not available\n"},
      {"cat /etc/fstab", "UUID=1234-abcd / ext4 errors=remount-ro 0 1\n"},
      {"ufw status 2>/dev/null || echo 'ufw not installed'", "ufw not installed\n"},
      {"date +%s", "1741327509\n"},
      {"date '+%Y-%m-%d %H:%M:%S'", "2025-03-07 14:05:09\n"},
  };
}

// The healthy answers with some replaced.
inline Handler healthyWith(std::map<std::string, Result<std::string>> changes) {
  auto replies = healthyReplies();
  // insert_or_assign overwrites the healthy answer, where insert would keep it. A key that matches
  // no healthy command is added as a new entry and replaces nothing, so keys must be spelled
  // exactly as above.
  for (auto& [command, reply] : changes) replies.insert_or_assign(command, std::move(reply));
  // The handler takes over the map, so it stays usable after this function returns.
  return table(std::move(replies));
}

}  // namespace tesk::testing
