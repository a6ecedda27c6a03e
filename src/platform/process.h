// The process seam: what the program asks of the system about itself, declared without naming a
// system. Keeping its memory private, and turning the system's requests to end (on POSIX the
// signals SIGTERM and SIGINT) into something the event loop can wait for. One implementation file
// per system beside it (process_posix.cpp). Call these from the main thread, once each, early.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tesk {

// This process's identifier, this machine's name and the user the process runs as, for records
// that say who did something where. Empty texts when the system cannot tell.
long processId();
std::string machineName();
std::string userName();

// The program's arguments after its name as UTF-8 texts, whatever the system's code page: on
// Windows read from the wide command line (the narrow argv there is in the ANSI code page, which
// cannot hold every name a user's folders may have); elsewhere argv as given.
std::vector<std::string> programArguments(int argc, char** argv);

// Keeps the process's memory, where passwords live, out of files and out of other programs'
// reach: no core file for this process or any it starts (the limit is inherited), and the
// process itself not dumpable, so a crash writes nothing and another process of the same user
// can neither attach a debugger nor read its memory. Call first thing in main; the error names
// what the system refused.
Status keepMemoryPrivate();

// Raises this process's limit on open descriptors (files, sockets) to the most the system allows
// it, so that connections others open to a server of this program do not leave the program's own
// work without any. Where the system has no such limit, nothing to do. The error names the
// limit the system refused.
Status raiseDescriptorLimit();

// From now on a request to end the process no longer ends it; it is noted instead, for the
// program to close in order. Returns a descriptor (a socket) that becomes readable when a request
// arrives, for an event loop to watch, or -1 when this system offers none and the caller polls
// takeQuitRequest instead. The descriptor lives as long as the process. An error when the system
// refused; requests then keep ending the process as before.
Result<int> catchQuitRequests();
// True when a request arrived since the last call; clears it (and drains the descriptor).
bool takeQuitRequest();
// Says that the work a request to end stopped has ended (the command it cancelled on a server
// has stopped, the record of the change is written). Some requests end the process soon whatever
// the program does: on Windows closing the console window, logging off and shutting down end it
// once the control handler returns, so that handler holds on (a few seconds at most, as long as
// Windows waits) until this is called. Any thread; nothing to do where no request is enforced.
void quitRequestSettled();

// How many threads this process runs; 0 when the system cannot tell.
int threadCount();

// What a copy of this process answered (askCopyOfProcess).
struct CopyAnswer {
  std::string text;
  bool late = false;  // the copy took longer than allowed and was killed
  int signal = 0;     // the signal that ended the copy, 0 when it ended by itself
};

// Asks a question that may crash or hang the asker (a look at the display through a graphics
// driver) in a copy of this process, made without starting a program (fork): the copy runs
// `look` with its standard output and error on the null device, hands back the text `look`
// returns and ends at once, running nothing of the program's exit. A copy that takes longer than
// `limit` is killed and answers `late`. Only safe while the process runs one thread, so call it
// before starting any; an error when the copy cannot be made (on systems without fork, always).
Result<CopyAnswer> askCopyOfProcess(const std::function<std::string()>& look,
                                    std::chrono::milliseconds limit);

}  // namespace tesk
