// Showing the served page to the operator: a window of its own in an installed Chromium-based
// browser (an "app" window, without tabs or an address bar), else the system's default browser.
// Declared without naming a system; browser_posix.cpp and browser_win32.cpp implement it.
//
// The address carries the page's secret token. Nothing here writes it to the log, to a file or
// into an error text; it travels only on the browser's command line, the one way to hand it over.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tesk {

// Starts the browser on `url` and returns without waiting for it: the browser is not a child the
// program ends with (it keeps running when the program stops) and leaves nothing to reap. An error
// when no browser could be started, naming what to install; its text never holds the address.
Status openPageWindow(const std::string& url);

// Tells the operator why the page could not be shown, where a program started without a console
// (the Windows page program) has nowhere else to say it: a message box on Windows, standard error
// elsewhere. Never given the address.
void tellOperator(const std::string& text);

// The arguments after the program's name that start a Chromium-based browser (Edge) as the page's
// app window: a profile folder of this program's own (`profile`, UTF-8), so that no extension or
// saved password of the operator's own browser sits beside the page that holds the servers'
// passwords, and no first-run or default-browser question before the page. Pure, any thread.
std::vector<std::string> appWindowArguments(const std::string& url, const std::string& profile);

// A Windows command line (UTF-8) that CommandLineToArgvW, and so the C run-time of the started
// program, splits back into `program` and `args` exactly: each one in quotes, quotes inside
// escaped, backslashes doubled where a quote follows them. Pure, any thread.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace tesk
