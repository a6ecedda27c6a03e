// The command line's side of the pre-check: reading the servers from a server file and printing
// an AllPreCheckResult as tables an operator reads at the console. Pure functions; safe from any
// thread.
#pragma once

#include <string>

#include "app/local_files.h"
#include "base/error.h"
#include "precheck/fixes.h"
#include "precheck/multi_server.h"

namespace tesk::app {

// Either the form ExportConfig writes ({"version", "exportDate", "servers": {label: record}}) or
// a bare JSON object of label -> server record. Passwords are taken as they stand (often empty).
Result<ServerMap> parseServerFile(const std::string& text);

// One table per server (check, status, message, the server's own value), a verdict line per
// server, the clock check and the summary. Carries nothing the result does not, so no password.
std::string renderPreCheckReport(const precheck::AllPreCheckResult& r);

// The fixes of a plan before they run: per server and check the exact script, the files it
// changes with their diffs and the copies made first; the fixes that run only when named, and
// the checks without a fix.
std::string renderFixPlan(const precheck::FixPlan& plan);

// Each fix run: the check's status before and after, its copies, and why a fix failed.
std::string renderFixOutcomes(const precheck::FixRecord& record);

// Columns a text takes on a terminal: two for East Asian wide characters, one for the rest.
size_t displayWidth(std::string_view text);

}  // namespace tesk::app
