// Keeping the MySQL password out of sight: the option file that hands it to the client without
// a command line, and the masking of every form it takes in a command or its output. Pure
// functions; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/rules.h"

namespace tesk::ipchange {

// The password shown wherever a command that carries it is logged or returned.
inline constexpr std::string_view kMaskedPassword = kMaskedSecret;
using tesk::maskSecret;

// The MySQL client's option file that carries the root password. It goes to the client on its
// standard input (`--defaults-extra-file=/dev/stdin`, the first option), so the password stands
// on no command line: not in the argv of the shell, of sudo or of the client, which every user
// of the server may list, nor in sudo's log. The value is quoted and escaped as the client's
// option-file reader expects, so any password reads back byte for byte.
std::string mysqlOptionFile(std::string_view password);

// `text` with the password masked in each form a command or an option file gave it: as it is,
// as one quoted shell word, and as escaped in the option file.
std::string maskPassword(std::string_view text, std::string_view password);

// maskPassword with `password` as the step course's mask of a step's secret; empty for an empty
// password, which nothing carries.
std::function<std::string(std::string_view)> passwordMask(std::string password);

}  // namespace tesk::ipchange
