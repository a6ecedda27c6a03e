// The direct SSH executor against real OpenSSH servers on loopback.
#include "ssh/client.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cancel.h"
#include "core/rules.h"
#include "integration/support/echo_server.h"
#include "integration/support/servers.h"
#include "ssh/connection.h"
#include "ssh/jump_host_client.h"
#include "ssh/known_hosts.h"
#include "support/files.h"

using namespace std::chrono_literals;
using tesk::ErrorKind;
using tesk::ssh::Client;
using tesk::ssh::NewExecutor;
using tesk::ssh::ServerConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace t = tesk::testing;

namespace {

// Hands back null after a failed login, having recorded a non-fatal failure: the ASSERT macros
// need a void function, so they cannot be used here. Each caller has to check the pointer with
// ASSERT_TRUE before using it.
std::unique_ptr<Client> Connect(const t::SshdServer& s) {
  auto c = Client::NewClient(s.host(), s.port(), t::SshdServer::kUser, t::SshdServer::kPassword);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

// One row of the table below. The want text is compared whole, so an error row pins the exit
// status or signal and the stderr part together.
struct RunCase {
  const char* name;
  std::string command;
  bool ok;
  std::string want;  // output when ok, the whole error text otherwise
};

TEST(ClientExecute, OutputAndErrorsAsReceived) {
  // The length is passed because the first byte is NUL, and the plain const char* constructor
  // would stop there with an empty string. The literal is split after \xfe because "abc" are hex
  // digits too and would be read as part of the escape. The bytes are 00 ff fe, a b c, 80 and the
  // newline, 8 in all.
  const std::string binary(
      "\x00\xff\xfe"
      "abc\x80\n",
      8);
  // The binary row spells the same bytes in octal for the remote printf: \377 is 0xff, \376 is
  // 0xfe and \200 is 0x80. In the exit 1 row the stdout text "lost" must not show up in the error,
  // which carries stderr alone. In the signal row the remote shell kills itself, so there is a
  // signal name to report and no exit status.
  const std::vector<RunCase> cases = {
      {"no output", "true", true, ""},
      {"no trailing newline", "printf hello", true, "hello"},
      {"trailing newline kept", "echo hello", true, "hello\n"},
      {"stderr with exit 0 is dropped", "echo out; echo warn >&2", true, "out\n"},
      {"binary bytes unchanged", "printf '\\000\\377\\376abc\\200\\n'", true, binary},
      {"exit 1 with stderr", "echo oops >&2; echo lost; exit 1", false,
       "failed to run command: Process exited with status 1, stderr: oops\n"},
      {"exit 3 without stderr", "exit 3", false,
       "failed to run command: Process exited with status 3, stderr: "},
      {"ended by a signal", "kill -TERM $$", false,
       "failed to run command: Process exited with signal TERM, stderr: "},
  };
  // The rows share one connection, so every row after a failing one also shows that the failure
  // did not disturb the next command.
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    auto r = c->Execute(tc.command);
    // Has to be fatal: the branches below read either the value or the error, and reading the
    // wrong one of the two is not allowed.
    ASSERT_EQ(r.has_value(), tc.ok) << tc.name << ": " << (r ? *r : r.error().text());
    if (tc.ok) {
      EXPECT_EQ(*r, tc.want) << tc.name;
    } else {
      EXPECT_EQ(r.error().text(), tc.want) << tc.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::CommandFailed) << tc.name;
    }
  }
  // A failed command leaves the connection usable.
  EXPECT_EQ(c->Execute("echo still").value_or("<failed>"), "still\n");
}

// A command that reads its standard input must see it end at once, never wait for input that
// nobody sends. Checked for both executors; a run still waiting after the limit is ended by
// killing the remote reader (both servers run on this machine, as the test user 4242), so a failure
// cannot hang here.
TEST(ClientExecute, CommandReadingInputSeesItEmptyAndReturns) {
  struct Case {
    const char* name;
    ServerConfig server;
  };
  const std::vector<Case> executors = {
      {"direct", t::DirectTo(t::JumpServer())},
      {"through the jump host", t::HubBehind(t::JumpServer(), t::TargetServer())},
  };
  // With its input at an end, read leaves the variable empty and returns 1, hence "got::1". The
  // cat and wc rows show the same through empty output and a count of 0.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"cat", ""},
      {"read line; echo \"got:$line:$?\"", "got::1\n"},
      {"wc -c", "0\n"},
  };
  for (const auto& ex : executors) {
    auto e = NewExecutor(ex.server);
    ASSERT_TRUE(e) << ex.name << ": " << e.error().text();
    for (const auto& [command, want] : commands) {
      // Runs on another thread so that this one can limit the wait. Dropping the future would not
      // help with a stuck command, since the destructor of a future from std::async waits for the
      // task.
      auto run = std::async(std::launch::async, [&] { return (*e)->Execute(command); });
      if (run.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << ex.name << ": \"" << command << "\" still waits for input";
        // The names cat and wc are matched exactly with -x. As read is built into the shell and
        // has no process of its own, its shell is found by the command line with -f.
        t::Sh(
            "pkill -KILL -U 4242 -x cat; pkill -KILL -U 4242 -x wc; "
            "pkill -KILL -U 4242 -f 'read line'");
        (void)run.get();
        // The failure is already recorded, and what a killed command returned says nothing about
        // its input, so the next command is tried.
        continue;
      }
      auto r = run.get();
      ASSERT_TRUE(r) << ex.name << ": " << command << ": " << r.error().text();
      EXPECT_EQ(*r, want) << ex.name << ": " << command;
    }
    (void)(*e)->Close();
  }
}

// What a command is given on its standard input arrives whole, and then its end, so a reader
// of it returns; this is how a secret reaches a program without standing on a command line.
TEST(ClientExecute, InputReachesTheCommandAndStaysOffItsCommandLine) {
  const std::vector<std::pair<const char*, ServerConfig>> executors = {
      {"direct", t::DirectTo(t::JumpServer())},
      {"through the jump host", t::HubBehind(t::JumpServer(), t::TargetServer())},
  };
  // Holds both kinds of quotes, a # and newlines, which a shell would change or cut if the text
  // ever went through a command line unquoted.
  const std::string input = "[client]\npassword=\"In'put#7\"\n";
  for (const auto& [name, server] : executors) {
    auto e = NewExecutor(server);
    ASSERT_TRUE(e) << name << ": " << e.error().text();
    // Here cat copies the input to the output first, then ps prints the command lines of the test
    // user's processes. One answer therefore shows both that the input arrived and what other
    // users could see of it.
    auto r = (*e)->ExecuteWith("cat; ps -o args= -u tesktest",
                               tesk::ssh::CommandOptions::WithInput(input));
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    EXPECT_TRUE(r->starts_with(input)) << name << ": " << *r;
    // The search starts behind the copy made by cat, which rightly contains the password. A match
    // from there on could come only from the ps listing.
    EXPECT_EQ(r->find("In'put#7", input.size()), std::string::npos) << name << ": " << *r;
    (void)(*e)->Close();
  }
}

// A call cancelled before its command goes out sends nothing: a group of commands stops
// between two of them.
TEST(ClientCancel, AlreadyCancelledCallSendsNothing) {
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  // The process id keeps test runs going on at the same time from seeing each other's file. The
  // file is removed first, so a leftover cannot pass for a sent command.
  const std::string marker = "/tmp/tesk-not-sent-" + std::to_string(::getpid());
  (void)c->Execute("rm -f " + marker);
  auto token = std::make_shared<tesk::CancelToken>();
  token->cancel();
  {
    // The inner braces end this scope before the check below, which uses the same client and has
    // to run uncancelled.
    tesk::ScopedCancel scope(token);
    auto r = c->Execute("touch " + marker);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_THAT(r.error().text(), HasSubstr("cancelled by the operator"));
  }
  // Both outcomes end with exit status 0, so a missing file arrives as the answer "none" and not
  // as a failed command.
  auto seen = c->Execute("test -e " + marker + " && echo sent || echo none");
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ(*seen, "none\n");
}

// A command that prints without end is ended once its output passes the bound, with a clear
// error, instead of filling this machine's memory.
TEST(ClientExecute, OutputPastTheBoundEndsTheCommand) {
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  // The exec replaces the shell with cat, so the process to look for has a command line that
  // begins with "cat /dev/zero". The bound of 1 << 20 is 1048576 bytes, which the error text gives
  // as 1 MiB.
  auto r = c->ExecuteWith("echo started; exec cat /dev/zero",
                          tesk::ssh::CommandOptions::WithMaxOutput(1 << 20));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(),
              StartsWith("failed to run command: the command's output passed 1 MiB, the most "
                         "one command may return; the command was ended"));
  // Starts non-empty so that the loop runs at least once. A failed check also gives "?", so only
  // an empty answer from pgrep counts as gone. With 50 rounds and 100 ms pauses the process has
  // about 5 s to disappear.
  std::string left = "?";
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    // The ^ keeps the pattern from matching the shell that runs this very check, whose command
    // line holds the text further on. When nothing matches, pgrep exits with 1, and "|| true"
    // keeps that from becoming an error.
    left = c->Execute("pgrep -u tesktest -f '^cat /dev/zero' || true").value_or("?");
    if (!left.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "the remote command survived";
  // Exactly at the bound is still an answer.
  auto whole = c->ExecuteWith("head -c 1048576 /dev/zero",
                              tesk::ssh::CommandOptions::WithMaxOutput(1 << 20));
  ASSERT_TRUE(whole) << whole.error().text();
  // 1048576 is 1 << 20 exactly, so this pins the bound as inclusive: one byte more would be too
  // many.
  EXPECT_EQ(whole->size(), 1048576u);
}

TEST(ClientExecute, LargeOutputArrivesWhole) {
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  // od writes three characters for each byte, so 3000000 bytes give over 9000000 characters and
  // the last head can always cut exactly 2000000. Without -v, od would replace repeated lines with
  // a star. The pipeline's status is that of the last head, so the early end of the writers does
  // not count as a failure.
  auto r = c->Execute("head -c 3000000 /dev/urandom | od -An -v -tx1 | head -c 2000000");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 2000000u);
}

TEST(ClientExecute, ConcurrentCommandsShareOneConnection) {
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  // Declared after the client, so if an assertion leaves the test early, the futures are destroyed
  // first and wait for their commands while the client still exists.
  std::vector<std::future<tesk::Result<std::string>>> runs;
  for (int i = 0; i < 12; ++i) {
    // The index is captured by value because the loop changes it while the tasks run. The remote
    // sleep makes the commands overlap, and each one writes its own number to stdout and to
    // stderr, so output that landed in the wrong call would show.
    runs.push_back(std::async(std::launch::async, [&, i] {
      return c->Execute("sleep 0.3; echo " + std::to_string(i) + "; echo e" + std::to_string(i) +
                        " >&2");
    }));
  }
  for (int i = 0; i < 12; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, std::to_string(i) + "\n");
  }
}

TEST(ClientTimeout, KillsTheRemoteCommandAndReportsTheLimit) {
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  // The odd duration marks this process for the pgrep below; the cancel test uses 302, so neither
  // test can find the other's sleep.
  auto r = c->ExecuteWithTimeout("echo partial; sleep 301", 1500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // Compared whole, so the "partial" already printed by the command must not appear in the error.
  // 1500 ms is written as 1.5s.
  EXPECT_EQ(r.error().text(), "command timeout after 1.5s");
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  // Far below the 301 s of the remote sleep, with room for a slow machine above the 1.5 s limit.
  EXPECT_LT(took, 5s);
  // The remote command must really be gone, not merely abandoned.
  std::string left = "?";
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    // The pattern [s]leep matches "sleep 301" but not its own spelling, so the shell running this
    // check does not find itself.
    left = c->Execute("pgrep -u tesktest -f '[s]leep 301' || true").value_or("?");
    if (!left.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "remote sleep survived the timeout";

  // The client is used again after the time-out. A command that ends within its limit must give
  // the same output, and the same error text on failure, as a plain Execute.
  auto quick = c->ExecuteWithTimeout("echo quick", 5s);
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_EQ(*quick, "quick\n");
  auto failed = c->ExecuteWithTimeout("echo bad >&2; exit 2", 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "failed to run command: Process exited with status 2, stderr: bad\n");
}

// A cancel from another thread ends a command the way a time-out does: the remote process is
// killed and the call answers at once; the connection stays usable for other calls.
// The bounds every command runs within, shortened for a test and put back after it.
class LimitsFor {
 public:
  explicit LimitsFor(const tesk::ssh::CommandLimits& l)
      : before_(tesk::ssh::setCommandLimitsForTests(l)) {}
  ~LimitsFor() { tesk::ssh::setCommandLimitsForTests(before_); }

 private:
  tesk::ssh::CommandLimits before_;
};

TEST(ClientTimeout, ACommandWithoutALimitOfItsOwnEndsAtTheCommandLimit) {
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  tesk::ssh::CommandLimits l;
  l.command = 1500ms;
  LimitsFor limits(l);
  auto r = c->Execute("sleep 302");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "command timeout after 1.5s");
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  std::string left = "?";
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    left = c->Execute("pgrep -u tesktest -f '[s]leep 302' || true").value_or("?");
    if (!left.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "remote sleep survived the command limit";
}

// Every process that serves connections of `sshd` (the listener's descendants), stopped or let
// go on: a server that still holds its TCP connections open but answers nothing on them.
void freezeSessions(const t::SshdServer& sshd, bool frozen) {
  t::Sh(
      fmt::format("d() {{ for c in $(pgrep -P $1); do echo $c; d $c; done; }}; "
                  "kill -{} $(d {}) 2>/dev/null; true",
                  frozen ? "STOP" : "CONT", sshd.pid()));
}

TEST(ClientSilence, AServerThatStopsAnsweringFailsTheCommandAsALostConnection) {
  t::SshdServer sshd;
  sshd.Start();
  auto c = Connect(sshd);
  ASSERT_TRUE(c);
  tesk::ssh::CommandLimits l;
  l.quiet = 500ms;
  l.answer = 1500ms;
  LimitsFor limits(l);

  auto start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return c->Execute("echo started; sleep 30"); });
  std::this_thread::sleep_for(300ms);
  freezeSessions(sshd, true);
  const bool ended = run.wait_for(15s) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - start;
  freezeSessions(sshd, false);
  ASSERT_TRUE(ended) << "still waiting on a frozen server after 15 s";
  auto r = run.get();
  ASSERT_FALSE(r) << "a frozen server answered: " << *r;
  EXPECT_EQ(r.error().kind(), ErrorKind::Unreachable);
  EXPECT_THAT(r.error().text(), StartsWith("failed to run command: ssh: the server stopped "
                                           "answering: nothing came back for "));
  EXPECT_THAT(r.error().text(), HasSubstr("(the link is cut or the server hangs)"));
  EXPECT_LT(took, 10s);
  EXPECT_GE(took, 1800ms) << "given up before the server had its time to answer";
  // Given up on: a kept connection is replaced instead of being asked again.
  EXPECT_FALSE(c->StillOpen());
}

TEST(ClientSilence, QuietCommandsOfAServerThatAnswersRunToTheirEnd) {
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  tesk::ssh::CommandLimits l;
  l.quiet = 200ms;
  l.answer = 3s;
  LimitsFor limits(l);
  // Several quiet commands at once, each asking the server in turn while it waits.
  std::vector<std::future<tesk::Result<std::string>>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(
        std::launch::async, [&, i] { return c->Execute("sleep 1.5; echo " + std::to_string(i)); }));
  }
  for (int i = 0; i < 6; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, std::to_string(i) + "\n");
  }
  EXPECT_TRUE(c->StillOpen());
}

// A cancel from another thread ends a command the way a time-out does: the remote process is
// killed and the call answers at once; the connection stays usable for other calls.
TEST(ClientCancel, KillsTheRemoteCommandOfTheCancelledCallOnly) {
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  auto token = std::make_shared<tesk::CancelToken>();
  auto start = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] {
    // Set up inside the task, so it covers the thread that makes the call. The checks made later
    // from the test's own thread use the same client and must not be cancelled.
    tesk::ScopedCancel scope(token);
    return c->Execute("echo partial; sleep 302");
  });
  // Gives the command time to start, so that the cancel meets a running process and not a call
  // that has yet to send anything, which another test covers.
  std::this_thread::sleep_for(700ms);
  token->cancel();
  auto r = running.get();
  // The time includes the 700 ms pause, so the call has roughly 4 s to come back after the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_THAT(r.error().text(), HasSubstr("cancelled by the operator"));
  std::string left = "?";
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    left = c->Execute("pgrep -u tesktest -f '[s]leep 302' || true").value_or("?");
    if (!left.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "remote sleep survived the cancel";

  // A cancelled call opens no new connection either.
  tesk::ScopedCancel scope(token);
  // The token stays cancelled, and the scope just opened lasts until the end of the test. That is
  // why this part stands below the polling loop, whose commands would otherwise be refused as
  // well. The address and login are valid, so the cancel is what must stop the connection.
  ServerConfig server;
  server.publicIP = t::JumpServer().host();
  server.sshPort = t::JumpServer().port();
  server.sshUser = t::SshdServer::kUser;
  server.sshPassword = t::SshdServer::kPassword;
  auto again = NewExecutor(server);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Cancelled);
}

// A server that takes passwords only through keyboard-interactive (PAM) lets the right password
// in and refuses a wrong one as such; a server that takes no password at all says which methods
// it accepts, so "password refused" always means a wrong password; a server that asks for a
// one-time code after the password ends the login with its question, never waits for an answer.
TEST(ClientAuth, PasswordsThroughKeyboardInteractiveAndMethodsNamed) {
  // The error field also chooses the branch below: empty means the login must succeed, anything
  // else must be found in the error text. The code row uses the right password and still has to
  // fail.
  struct Case {
    const char* auth;
    std::string password;
    std::string error;  // empty: logged in; else a part of the error text
  } cases[] = {
      {"keyboard-interactive", t::SshdServer::kPassword, ""},
      {"keyboard-interactive", "wrong", ": password refused"},
      {"keyboard-interactive+code", t::SshdServer::kPassword,
       "the server asks \"Verification code: \", which only a person can answer"},
      {"password", "wrong", ": password refused"},
      {"publickey", t::SshdServer::kPassword, "accepts only: publickey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + " / " + (c.error.empty() ? "right" : "wrong"));
    t::SshdOptions o;
    o.auth = c.auth;
    // The login method is an option of the server, so each row starts a server of its own, which
    // goes away at the end of the round.
    t::SshdServer server(o);
    server.Start();
    // Called directly and not through Connect, which would record a failure for the rows that are
    // meant to be refused.
    auto client = Client::NewClient(server.host(), server.port(), t::SshdServer::kUser, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(client.has_value()) << client.error().text();
      auto r = (*client)->Execute("echo in");
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "in\n");
      (void)(*client)->Close();
    } else {
      ASSERT_FALSE(client.has_value());
      // The refusals share this one kind, whether the password was wrong, a question went
      // unanswered or no password was accepted. The text is what tells them apart.
      EXPECT_EQ(client.error().kind(), ErrorKind::Authentication);
      EXPECT_THAT(client.error().text(), HasSubstr(c.error));
      // Checked here and not in the table because the address is known only once this round's
      // server exists.
      if (std::string(c.auth) == "publickey") {
        EXPECT_THAT(client.error().text(),
                    HasSubstr("the server at " + server.address() + " accepts only: publickey"));
      }
    }
  }
}

// A key file is tried before the password: OpenSSH and PEM files of the three key kinds, with
// and without a passphrase, directly and through a jump host; a key file others may read and a
// wrong passphrase are refused with texts that say so and never hold the passphrase; a server
// that takes no key falls back to the password.
TEST(ClientAuth, KeyFilesBeforeThePassword) {
  // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/tesk-keys-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The space and the quote make it a harder case for both the shell quoting in makeKey and the
  // key loading.
  const std::string passphrase = "k3y pass'phrase";
  // Creates a key pair and returns the path of the private half; the public half lies beside it
  // with .pub added. args is pasted unquoted so that it splits into several options, while the
  // passphrase is quoted to stay one word.
  auto makeKey = [&](const std::string& name, const std::string& args, const std::string& pass) {
    t::Sh(fmt::format("ssh-keygen -q {} -N {} -C test -f {}/{} >/dev/null 2>&1", args,
                      tesk::shellQuote(pass), dir, name));
    return dir + "/" + name;
  };
  const std::string ed = makeKey("ed", "-t ed25519", "");
  const std::string edPass = makeKey("edpass", "-t ed25519", passphrase);
  const std::string rsaPem = makeKey("rsapem", "-t rsa -b 2048 -m PEM", "");
  const std::string ecdsa = makeKey("ecdsa", "-t ecdsa -b 256", passphrase);
  const std::string stranger = makeKey("stranger", "-t ed25519", "");
  const std::string open = makeKey("open", "-t ed25519", "");
  ::chmod(open.c_str(), 0644);

  t::SshdOptions keyOnly;
  keyOnly.auth = "publickey";
  t::SshdServer keyServer(keyOnly);
  // The key "open" is authorized although its row must fail, so that refusal can come only from
  // the file mode. The key "stranger" is left out on purpose, which makes it the one the server
  // does not know.
  for (const auto& k : {ed, edPass, rsaPem, ecdsa, open}) {
    keyServer.AuthorizeKey(t::Sh("cat " + k + ".pub"));
  }
  keyServer.Start();

  // The server is a pointer because the last row goes to the shared jump server, while the others
  // use the server that takes keys alone.
  struct Case {
    const char* name;
    const t::SshdServer* server;
    std::string password;
    tesk::ssh::KeyLogin key;
    std::string error;  // empty: logged in
  };
  // The wrong passphrase is the right one with a word in front, so the leak check in the loop
  // covers that row as well. The last row passes a key that is refused together with a valid
  // password, and must end in a login.
  const std::vector<Case> cases = {
      {"ed25519, OpenSSH format", &keyServer, "", {ed, ""}, ""},
      {"ed25519 with its passphrase", &keyServer, "", {edPass, passphrase}, ""},
      {"RSA in PEM format", &keyServer, "", {rsaPem, ""}, ""},
      {"ECDSA with its passphrase", &keyServer, "", {ecdsa, passphrase}, ""},
      {"wrong passphrase",
       &keyServer,
       "",
       {edPass, "wrong " + passphrase},
       "the passphrase is wrong"},
      {"passphrase missing", &keyServer, "", {edPass, ""}, "it needs a passphrase"},
      {"readable by others", &keyServer, "", {open, ""}, "group or others may use it"},
      {"a key the server does not know", &keyServer, "", {stranger, ""}, "was refused"},
      {"no key taken: the password",
       &t::JumpServer(),
       t::SshdServer::kPassword,
       {stranger, ""},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::NewClient(c.server->host(), c.server->port(), t::SshdServer::kUser,
                                    c.password, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(client.has_value()) << client.error().text();
      auto r = (*client)->Execute("whoami");
      ASSERT_TRUE(r) << r.error().text();
      // The command's own answer shows which user the login ended up as, not merely that a
      // connection was made.
      EXPECT_EQ(*r, std::string(t::SshdServer::kUser) + "\n");
      (void)(*client)->Close();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_THAT(client.error().text(), HasSubstr(c.error));
      // Looks for a piece of the passphrase, so a quoted or shortened copy in the error text would
      // be found too.
      EXPECT_EQ(client.error().text().find("pass'phrase"), std::string::npos)
          << client.error().text();
    }
  }

  // The target behind a jump host logs in with its key too.
  auto hub = tesk::ssh::JumpHostClient::NewJumpHostClient(
      t::JumpServer().host(), t::JumpServer().port(), t::SshdServer::kUser,
      t::SshdServer::kPassword, keyServer.host(), keyServer.port(), t::SshdServer::kUser, "", {},
      {edPass, passphrase});
  // The jump host was given a password and an empty key, the target an empty password and the key
  // with its passphrase. The login can therefore work only if each hop gets its own credentials.
  ASSERT_TRUE(hub.has_value()) << hub.error().text();
  auto r = (*hub)->Execute("whoami");
  ASSERT_TRUE(r) << r.error().text();
  (void)(*hub)->Close();
  // The server is stopped first, then the directory with the key files is removed.
  keyServer.Stop();
  std::filesystem::remove_all(dir);
}

// The kind is compared exactly, while contains needs to be just a part of the text, since the rest
// may carry details of the system's own error.
struct DialCase {
  const char* name;
  std::string host;
  int port;
  std::string password;
  ErrorKind kind;
  std::string contains;
};

TEST(ClientDial, FailuresAreClearAndWrapped) {
  const auto& s = t::JumpServer();
  // A port that was free a moment ago, so the dial is refused at once and does not run into a time
  // limit.
  const int closed = t::FreePort();
  // A label of a host name may have at most 63 characters. With 70 the name itself is invalid,
  // which must be reported as bad input and not as a host that could not be found.
  const std::string malformed = std::string(70, 'x') + ".invalid";
  const std::vector<DialCase> cases = {
      {"wrong password", s.host(), s.port(), "not-the-password", ErrorKind::Authentication,
       "unable to authenticate user tesktest"},
      {"empty host", "", s.port(), t::SshdServer::kPassword, ErrorKind::InvalidInput,
       "missing address"},
      {"port above range", s.host(), 70000, t::SshdServer::kPassword, ErrorKind::InvalidInput,
       "invalid port"},
      {"negative port", s.host(), -5, t::SshdServer::kPassword, ErrorKind::InvalidInput,
       "invalid port"},
      {"nothing listening", "127.0.0.1", closed, t::SshdServer::kPassword,
       ErrorKind::ConnectionRefused, "127.0.0.1:" + std::to_string(closed)},
      {"malformed host name", malformed, 22, t::SshdServer::kPassword, ErrorKind::InvalidInput,
       "invalid host"},
  };
  for (const auto& tc : cases) {
    auto c = Client::NewClient(tc.host, tc.port, t::SshdServer::kUser, tc.password);
    ASSERT_FALSE(c) << tc.name;
    // Holds for bad input as well as for network and login failures, so callers see the same
    // opening words whichever step went wrong.
    EXPECT_THAT(c.error().text(), StartsWith("failed to dial: ")) << tc.name;
    EXPECT_THAT(c.error().text(), HasSubstr(tc.contains)) << tc.name;
    EXPECT_EQ(c.error().kind(), tc.kind) << tc.name << ": " << c.error().text();
    EXPECT_THAT(c.error().text(), ::testing::Not(HasSubstr(t::SshdServer::kPassword))) << tc.name;
  }
}

TEST(ClientDial, UnresolvableHost) {
  // Resolved with a resolver pointed at loopback, where nothing answers: no query leaves the
  // machine.
  std::string text = t::WithLoopbackResolver([] {
    // The callback hands back a single string, so the error kind is appended as a number after a
    // "|" and checked at the end of the text.
    auto c = Client::NewClient("no-such-host.tesk.test", 1022, "u", "p");
    return c ? std::string("connected?!")
             : c.error().text() + "|" + std::to_string(int(c.error().kind()));
  });
  EXPECT_THAT(text, StartsWith("failed to dial: dial tcp no-such-host.tesk.test:1022: "));
  EXPECT_THAT(text, ::testing::EndsWith("|" + std::to_string(int(ErrorKind::Unreachable))));
}

TEST(ClientDial, PortZeroMeansTwentyTwo) {
  // Nothing of ours listens on 127.0.0.7:22, so the refusal names the port that was dialled.
  ServerConfig s = t::DirectTo(t::JumpServer());
  s.publicIP = "127.0.0.7";
  // The port in the error text is the proof: had 0 been passed on as it is, the message could not
  // name port 22.
  s.sshPort = 0;
  auto e = NewExecutor(s);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().text(), HasSubstr("127.0.0.7:22"));
}

TEST(ClientDial, PrivateAddressUsedWhenPublicIsEmpty) {
  ServerConfig s = t::DirectTo(t::TargetServer(), "sbc");
  // The address is copied before the public field is cleared; the other way round, both would be
  // empty.
  s.privateIP = s.publicIP;
  s.publicIP.clear();
  auto e = NewExecutor(s);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE((*e)->Test());
}

TEST(ClientHostKey, FirstKeyRecordedChangedKeyRefused) {
  t::SshdServer s;
  s.Start();
  auto first =
      Client::NewClient(s.host(), s.port(), t::SshdServer::kUser, t::SshdServer::kPassword);
  ASSERT_TRUE(first) << first.error().text();
  (void)(*first)->Close();
  std::string all = t::slurp(tesk::ssh::knownHostsPath().value());
  EXPECT_THAT(all, HasSubstr(s.address() + " ssh-ed25519 "));

  auto again =
      Client::NewClient(s.host(), s.port(), t::SshdServer::kUser, t::SshdServer::kPassword);
  ASSERT_TRUE(again) << again.error().text();
  (void)(*again)->Close();

  const auto accepted = [&] {
    std::string log = s.Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("Accepted password", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t acceptedBefore = accepted();
  s.Stop();
  s.RegenerateHostKeys();
  s.Start();
  auto changed =
      Client::NewClient(s.host(), s.port(), t::SshdServer::kUser, t::SshdServer::kPassword);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().text(), StartsWith("failed to dial: "));
  EXPECT_THAT(changed.error().text(), HasSubstr("host key of " + s.address() + " has changed"));
  EXPECT_EQ(changed.error().kind(), ErrorKind::HostKey);
  // No login may have happened on the impostor.
  EXPECT_EQ(accepted(), acceptedBefore);
}

TEST(ClientDial, SilentPeerEndsAtTheConnectLimit) {
  // Accepts TCP and never says a word; only the connect limits end these dials.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one; getsockname below reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  // Goes in as the size of the buffer and comes out as the size of the address, so it must be set
  // before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  // The target behind it is a working server, so the silent jump host is the one thing that can
  // hold up this dial.
  ServerConfig hub = t::HubBehind(t::JumpServer(), t::TargetServer());
  hub.jumpHost->publicIP = "127.0.0.1";
  hub.jumpHost->sshPort = port;
  auto start = std::chrono::steady_clock::now();
  // Both dials run at the same time, so the test lasts as long as the slower one and not the sum
  // of the two. The kernel completes TCP connections from the listen queue without an accept call,
  // so both get connected and then wait for a greeting.
  auto viaJump = std::async(std::launch::async, [&] { return NewExecutor(hub); });
  auto direct = Client::NewClient("127.0.0.1", port, "u", "p");
  auto jumped = viaJump.get();
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);

  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error().text(), StartsWith("failed to dial: "));
  ASSERT_FALSE(jumped);
  EXPECT_THAT(jumped.error().text(),
              StartsWith("failed to connect to jumphost 127.0.0.1:" + std::to_string(port) + ": "));
  // A generous ceiling for both dials together; it shows that they end by themselves, not the
  // exact limit.
  EXPECT_LT(took, 45s);
}

TEST(ClientLifecycle, CloseThenUseFailsAtTheSession) {
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Test());
  EXPECT_TRUE(c->IsConnected());
  EXPECT_TRUE(c->Close());
  EXPECT_FALSE(c->IsConnected());
  // A closed client must answer with an error at the point where a session would be opened, and
  // must not reconnect unasked.
  auto t1 = c->Test();
  ASSERT_FALSE(t1);
  EXPECT_THAT(t1.error().text(), StartsWith("failed to create session: "));
  EXPECT_FALSE(c->Close()) << "a second close reports the closed connection";
  // Reconnect has to work from the closed state too, and the command after it shows that the new
  // connection carries sessions again.
  ASSERT_TRUE(c->Reconnect());
  EXPECT_EQ(c->Execute("echo back").value_or(""), "back\n");
  EXPECT_EQ(c->Upload("a", "b").error().text(), "upload not implemented yet");
  EXPECT_EQ(c->Download("a", "b").error().text(), "download not implemented yet");
}

TEST(ClientLifecycle, ReconnectFailureIsWrapped) {
  // A server of its own, since it is stopped while the client is connected; stopping the shared
  // one would fail other tests.
  t::SshdServer s;
  s.Start();
  auto c = Client::NewClient(s.host(), s.port(), t::SshdServer::kUser, t::SshdServer::kPassword);
  ASSERT_TRUE(c);
  s.Stop();
  auto r = (*c)->Reconnect();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("failed to reconnect: "));
}

TEST(ClientHostInfo, ReportsTheThreeFacts) {
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  auto info = c->GetHostInfo();
  ASSERT_TRUE(info);
  // The server runs on this machine, so the same commands run locally give the values to expect.
  EXPECT_EQ(info->at("hostname"), t::Sh("hostname"));
  EXPECT_EQ(info->at("kernel"), t::Sh("uname -r"));
  EXPECT_EQ(info->at("os"), t::Sh("grep PRETTY_NAME /etc/os-release | cut -d= -f2 | tr -d '\"'"));
}

TEST(ClientHostInfo, MissingReleaseFileAndFailingUname) {
  // A server with its own options, listening on loopback, whose answers about the host are the
  // incomplete ones checked below.
  t::SshdServer s(t::SshdOptions{"127.0.0.1", 0, "VERBOSE", true});
  s.Start();
  auto c = Client::NewClient(s.host(), s.port(), t::SshdServer::kUser, t::SshdServer::kPassword);
  ASSERT_TRUE(c) << c.error().text();
  auto info = (*c)->GetHostInfo();
  // A fact that cannot be read must not fail the call as a whole: the others are still reported.
  ASSERT_TRUE(info);
  // The two failures look different to a caller. The kernel entry is missing altogether, while the
  // os entry is there with an empty value, so code reading the map has to allow for both.
  EXPECT_EQ(info->count("kernel"), 0u);
  ASSERT_EQ(info->count("os"), 1u);
  EXPECT_EQ(info->at("os"), "");
  EXPECT_EQ(info->count("hostname"), 1u);
}

TEST(ClientTunnel, CarriesBytesBothWays) {
  // Declared first, so it is destroyed last and outlives the client and the tunnel that connect to
  // it.
  t::EchoServer echo;
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  // Port 0 lets the system choose a free port, so the tests below must ask Address() for the real
  // one.
  auto l = c->CreateTunnel("127.0.0.1:0", echo.address());
  ASSERT_TRUE(l) << l.error().text();
  std::string payload(200000, 'x');
  // The cast keeps the low 8 bits: index 36 gives 252, and index 37 gives 259, which becomes 3. As
  // 7 and 256 share no factor, every byte value turns up in each run of 256, NUL and newline
  // included.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  EXPECT_EQ(t::RoundTrip((*l)->Address(), payload), payload);
  EXPECT_EQ(t::Exchange((*l)->Address(), payload), payload);
  EXPECT_EQ(t::RoundTrip((*l)->Address(), "second"), "second");
  // Copied before the close, because the address is needed afterwards to show that nothing listens
  // there any more.
  const std::string listening = (*l)->Address();
  (*l)->Close();
  EXPECT_EQ(t::RoundTrip(listening, "x"), "<connect failed>");

  // The echo server already holds this address, so listening on it must fail, with the address
  // named in the error.
  auto busy = c->CreateTunnel(echo.address(), echo.address());
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().text(), StartsWith("failed to listen on " + echo.address() + ": "));
}

TEST(ClientTunnel, SeveralMebibytesArriveIntact) {
  t::EchoServer echo;
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  auto l = c->CreateTunnel("127.0.0.1:0", echo.address());
  ASSERT_TRUE(l) << l.error().text();
  // 8 << 20 is 8388608 bytes, many times the 200000 of the test above, so the data cannot simply
  // sit in buffers on the way.
  const std::string payload = t::RandomBytes(8 << 20, 7);
  const std::string back = t::Exchange((*l)->Address(), payload);
  // Sizes first, then hashes: a failure then tells lost bytes from changed ones, and prints a
  // short digest and not megabytes of data.
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_EQ(t::Sha256Hex(back), t::Sha256Hex(payload));
}

TEST(ClientTunnel, FinishedPumpsAreReaped) {
  t::EchoServer echo;
  const auto& s = t::JumpServer();
  // Opens the connection directly and not through Client, because the test needs its PumpCount().
  tesk::ssh::ConnectOptions o;
  o.host = s.host();
  o.port = s.port();
  o.user = t::SshdServer::kUser;
  o.password = t::SshdServer::kPassword;
  auto conn = tesk::ssh::Connection::Open(o);
  ASSERT_TRUE(conn) << conn.error().text();
  auto l = (*conn)->Forward("127.0.0.1:0", echo.address(), true);
  ASSERT_TRUE(l) << l.error().text();
  // Twenty connections one after the other. If finished pumps were kept until the close, the count
  // below would be near 20.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(t::RoundTrip((*l)->Address(), "ping"), "ping") << i;
  // Each pump ends with its connection; at most the last one may not be reaped yet.
  EXPECT_LE((*conn)->PumpCount(), 1u);
  (*l)->Close();
  EXPECT_TRUE((*conn)->Close());
}

TEST(ClientTunnel, CloseEndsWithAStalledLocalPeer) {
  t::FloodServer flood;
  auto c = Connect(t::JumpServer());
  ASSERT_TRUE(c);
  auto l = c->CreateTunnel("127.0.0.1:0", flood.address());
  ASSERT_TRUE(l) << l.error().text();
  // A local peer that connects and then never reads: everything between it and the flood fills.
  const int peer = t::ConnectTo((*l)->Address());
  ASSERT_GE(peer, 0);
  // Time for the flood to fill the buffers on the way to the silent peer, so that the close really
  // meets a blocked writer.
  std::this_thread::sleep_for(1500ms);
  // Closes from another thread, so that a close that hangs can be noticed after 5 s and does not
  // stop the test itself.
  auto closing = std::async(std::launch::async, [&] { return c->Close(); });
  // Noted before the peer is closed, since closing the peer would free a hanging close and hide
  // the failure.
  const bool ended = closing.wait_for(5s) == std::future_status::ready;
  ::close(peer);  // lets a hung close finish, so a failure here cannot hang the test binary
  EXPECT_TRUE(ended) << "Close waited for a peer that stopped reading";
  EXPECT_TRUE(closing.get());
  (*l)->Close();
}

}  // namespace
