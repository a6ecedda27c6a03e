// The served page against a real PageServer on loopback, driven by a WebSocket and HTTP client of
// its own: what is refused before anything runs, what the page's files come with, the login of
// each connection, and that connections share nothing and take their calls with them. The calls
// that run reach the shared loopback sshd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/accounts.h"
#include "integration/support/servers.h"
#include "served/page_server.h"
#include "support/env_guard.h"
#include "support/files.h"

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace tesk::app;
namespace t = tesk::testing;

namespace {

// The account that SetUpTestSuite adds and LogIn() uses.
constexpr const char* kUser = "page-operator";
constexpr const char* kIndex = "<!doctype html><title>page</title>";
constexpr const char* kScript = "console.log('page');";

// Copies Beast's view into a std::string that can be compared and printed by the test macros.
std::string str(beast::string_view v) { return std::string(v.data(), v.size()); }

// The answer to one call. `payload` is itself JSON text: the result when `ok` is true, otherwise
// an object with `kind` and `text`, which failure() parses.
struct Reply {
  bool ok = false;
  std::string payload;
  json failure() const { return json::parse(payload); }
};

// One page's WebSocket. Reads run with a time limit, so a missing answer fails the test instead
// of hanging it.
class Page {
 public:
  // Handshakes at once; `error` and `response` tell a refusal.
  // `receiveBuffer` (bytes, 0 for the system's) makes a page that reads slowly fill up soon.
  Page(uint16_t port, const std::string& host, const std::optional<std::string>& origin,
       const std::optional<std::string>& protocols, int receiveBuffer = 0)
      : ws_(ioc_) {
    tcp::endpoint to(net::ip::make_address_v4("127.0.0.1"), port);
    if (receiveBuffer > 0) {
      ws_.next_layer().open(tcp::v4());
      ws_.next_layer().set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    }
    ws_.next_layer().connect(to);
    ws_.set_option(
        websocket::stream_base::decorator([origin, protocols](websocket::request_type& req) {
          if (origin) req.set(http::field::origin, *origin);
          if (protocols) req.set(http::field::sec_websocket_protocol, *protocols);
        }));
    ws_.handshake(response, host, "/ws", error);
  }
  ~Page() { Drop(); }

  void Send(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  // False once the program has closed the connection.
  bool TrySend(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
    return !ec;
  }
  // Reads until the program closes the connection, counting the answers on the way; nullopt when
  // it is still open after `limit`.
  std::optional<int> AnswersUntilClosed(std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int n = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      beast::flat_buffer buffer;
      std::optional<beast::error_code> result;
      ws_.async_read(buffer, [&](beast::error_code ec, size_t) { result = ec; });
      ioc_.restart();
      ioc_.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!result) break;
      if (*result) return n;
      ++n;
    }
    Drop();
    ioc_.restart();
    ioc_.run();
    return std::nullopt;
  }
  // What the program's close frame said, once a read has seen the connection end.
  websocket::close_reason CloseReason() const { return ws_.reason(); }
  void Call(const std::string& id, const std::string& name, const json& args) {
    Send(json{{"id", id}, {"name", name}, {"args", args}}.dump());
  }

  // The answer to call `id`, keeping others that come first.
  Reply Await(const std::string& id, std::chrono::seconds limit = 20s) {
    // The deadline is set once for the whole wait, so answers to other calls do not extend it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!answers_.count(id)) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) break;
      std::optional<std::string> text = Read(left);
      if (!text) break;
      json j = json::parse(*text);
      // An answer has exactly the three members read below; a fourth fails the test.
      EXPECT_EQ(j.size(), 3u) << *text;
      answers_[j.at("id").get<std::string>()] = {j.at("ok").get<bool>(),
                                                 j.at("payload").get<std::string>()};
    }
    // Answers stay in the map after they are returned. Use a new id for each call on a page:
    // awaiting a used id gives the old reply at once without reading the socket.
    auto it = answers_.find(id);
    if (it == answers_.end()) {
      ADD_FAILURE() << "no answer to " << id;
      // The stand-by reply is valid JSON, so a caller that goes on to failure() gets a failed
      // check and not a parse exception.
      return {false, R"({"kind":"none","text":"no answer"})"};
    }
    return it->second;
  }

  Reply Run(const std::string& id, const std::string& name, const json& args) {
    Call(id, name, args);
    return Await(id);
  }

  // Ends the TCP connection at once, as a closed tab would.
  void Drop() {
    // The error_code overloads do not throw, so Drop() may run twice, as it does when a test calls
    // it and the destructor follows.
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

  // Both are filled by the handshake in the constructor: `error` is clear when the page was
  // accepted, and `response` holds the server's headers.
  beast::error_code error;
  websocket::response_type response;

 private:
  // Returns one message, or nothing when the time is up or the connection failed. After a timeout
  // the socket is closed and the page cannot be used again.
  std::optional<std::string> Read(std::chrono::steady_clock::duration limit) {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> result;
    ws_.async_read(buffer, [&](beast::error_code ec, size_t) { result = ec; });
    // An io_context that ran out of work stays stopped; without restart() the second read on a
    // page would return at once with no result.
    ioc_.restart();
    ioc_.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!result) {
      // The pending read still refers to `buffer` and `result` on this stack. Closing the socket
      // makes it complete with an error, and run() delivers that completion before the two go out
      // of scope.
      Drop();
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    if (*result) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  // Declared before `ws_`, which is built on it and must be destroyed first.
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::map<std::string, Reply> answers_;
};

// One request on a connection of its own. `host` and `target` are sent exactly as given and do not
// affect where the socket connects, so a test can name a foreign host or a path with dots in it.
http::response<http::string_body> Fetch(uint16_t port, const std::string& target,
                                        const std::string& host,
                                        http::verb method = http::verb::get) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, host);
  req.keep_alive(false);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A HEAD answer states a Content-Length but sends no body; without skip the read would wait for
  // bytes that do not come.
  parser.skip(method == http::verb::head);
  http::read(socket, buffer, parser);
  return parser.release();
}

// The upgrade request as a browser sends it, read back as plain HTTP (a refusal's status).
http::response<http::string_body> Upgrade(uint16_t port, const std::string& host,
                                          const std::optional<std::string>& origin,
                                          const std::optional<std::string>& protocols) {
  // The socket is local, so an accepted upgrade ends as soon as the function returns.
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, "/ws", 11};
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  // The accept value in the answer is not checked, so a fixed key is enough.
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  if (origin) req.set(http::field::origin, *origin);
  if (protocols) req.set(http::field::sec_websocket_protocol, *protocols);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(true);  // a 101 has no body; a refusal's is not looked at
  http::read_header(socket, buffer, parser);
  return parser.release();
}

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie is gone for this purpose: it ran to its end.
  const std::string all = t::slurp(fmt::format("/proc/{}/stat", pid));
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// Kilobytes of this process's peak resident memory since the last ResetPeakMemory.
long PeakMemoryKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

std::chrono::milliseconds CpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000L + t.tv_usec / 1000; };
  return std::chrono::milliseconds(ms(u.ru_utime) + ms(u.ru_stime));
}

// Sets this process's soft descriptor limit for as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Another local user's idle connections, held by a process of their own so that their
// descriptors count against that process and not this one; they close when it ends.
class Flood {
 public:
  Flood(uint16_t port, int count) {
    int stop[2], ready[2];
    EXPECT_EQ(::pipe(stop), 0);
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the parent runs threads.
      ::close(stop[1]);
      ::close(ready[0]);
      rlimit all{};
      ::getrlimit(RLIMIT_NOFILE, &all);
      all.rlim_cur = all.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &all);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int made = 0;
      for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) break;
        ++made;
      }
      [[maybe_unused]] auto w = ::write(ready[1], &made, sizeof made);
      char c;
      while (::read(stop[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(ready[1]);
    stop_ = stop[1];
    EXPECT_EQ(::read(ready[0], &made, sizeof made), static_cast<ssize_t>(sizeof made));
    ::close(ready[0]);
  }
  ~Flood() {
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
  }
  int made = 0;

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// One server, account and marker folder serve all tests of the suite. Open pages and the page
// counters therefore carry over from test to test, so tests compare with an earlier count or wait
// for zero, and each marker name is used by one test only.
class PageServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes running at the same time apart.
    dir_ = new fs::path(fs::temp_directory_path() / fmt::format("tesk-page-{}", ::getpid()));
    fs::create_directories(*dir_ / "markers");
    // The test sshd's user writes the markers here; the accounts file's folder is this user's.
    fs::permissions(*dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(*dir_ / "markers", fs::perms::all);
    password_ = new std::string(fmt::format("pw-{}-{}", ::getpid(), std::rand()));
    fs::path accounts = *dir_ / "accounts.json";
    auto added = AccountStore(accounts).add(kUser, kRoleUser, *password_);
    ASSERT_TRUE(added) << added.error().text();
    // The variable is set before the server starts and stays set until the server is deleted.
    env_ = new t::EnvGuard("TESK_ACCOUNTS_FILE", accounts.string());

    PageServerOptions options;
    options.files["index.html"] = {kIndex, std::string(mimeTypeFor("index.html"))};
    options.files["assets/app-1a2b.js"] = {kScript, std::string(mimeTypeFor("app-1a2b.js"))};
    options.files["robots.txt"] = {"no", "text/plain"};  // not under assets/: never served
    // Stores the count of open pages and counts the calls, so a test can tell that no page was
    // opened even for a moment.
    options.onPagesChanged = [](size_t n) {
      pagesSeen_ = n;
      ++pageChanges_;
    };
    options.workersPerPage = 2;
    auto started = PageServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    // Ownership passes to the raw pointer, which TearDownTestSuite deletes.
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    // The server goes first, so the accounts file and its variable do not disappear while it is
    // running.
    delete server_;
    delete env_;
    fs::remove_all(*dir_);
    delete dir_;
    delete password_;
  }

  static uint16_t Port() { return server_->Port(); }
  static std::string Token() {
    std::string url = server_->Url();
    // The 7 is the length of "#token="; the token is the rest of the URL.
    return url.substr(url.find("#token=") + 7);
  }
  static std::string Host() { return fmt::format("127.0.0.1:{}", Port()); }
  // The token travels as a subprotocol because a browser's WebSocket API lets a page choose
  // subprotocols but not other request headers.
  static std::string Protocols() { return "tesk.v1, tesk-token." + Token(); }

  // A refused handshake is recorded as a failure, but the page is returned all the same.
  static std::unique_ptr<Page> Open() {
    auto p = std::make_unique<Page>(Port(), Host(), "http://" + Host(), Protocols());
    EXPECT_FALSE(p->error) << p->error.message();
    return p;
  }
  // ASSERT leaves only this helper, so a test goes on after a failed login. Give another `id` when
  // logging in more than once on the same page.
  static void LogIn(Page& page, const std::string& id = "login") {
    Reply r = page.Run(id, "Login", json::array({kUser, *password_}));
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(json::parse(r.payload)["username"], kUser);
  }

  static json Server() { return json(t::DirectTo(t::JumpServer())); }
  // The arguments of ExecuteCommand: the server description, then the command line.
  static json Execute(const std::string& command) { return json::array({Server(), command}); }
  static fs::path Marker(const std::string& name) { return *dir_ / "markers" / name; }

  static bool PagesOpenBecome(size_t n) {
    // Waits up to about two seconds, since the server notices a closed connection with some delay.
    // The count is read once more for the result.
    for (int i = 0; i < 100 && server_->OpenPages() != n; ++i) std::this_thread::sleep_for(20ms);
    return server_->OpenPages() == n;
  }

  // Waits for a remote command to write its pid into `file`.
  static pid_t AwaitPid(const fs::path& file) {
    // Tries for about ten seconds. A file that exists but is still empty yields no number and is
    // read again.
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the remote command never started: " << file;
    // Callers check for a positive value before they probe the process, because kill() gives
    // negative ids a different meaning.
    return -1;
  }

  static inline PageServer* server_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline std::string* password_ = nullptr;
  static inline t::EnvGuard* env_ = nullptr;
  // Atomic because the server's callback writes them while the test thread reads.
  static inline std::atomic<size_t> pagesSeen_{0};
  static inline std::atomic<int> pageChanges_{0};
};

TEST_F(PageServerTest, PrintsTheAddressWithAFreshTokenOfSixtyFourHexDigits) {
  EXPECT_EQ(server_->UrlLine(), "page: " + server_->Url());
  EXPECT_EQ(server_->Url(), fmt::format("http://127.0.0.1:{}/#token={}", Port(), Token()));
  ASSERT_EQ(Token().size(), 64u);
  // No character outside the set means the whole token is lower-case hex.
  EXPECT_EQ(Token().find_first_not_of("0123456789abcdef"), std::string::npos);

  // A second server beside the first must get a port and a token of its own, even with default
  // options.
  auto other = PageServer::Start({});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE((*other)->Port(), Port());
  // Only the part from '#' is compared; the ports differ, so whole URLs would differ even with
  // equal tokens.
  EXPECT_NE((*other)->Url().substr((*other)->Url().find('#')),
            server_->Url().substr(server_->Url().find('#')));
}

TEST_F(PageServerTest, ListensOnLoopbackOnly) {
  std::ifstream tcp4("/proc/net/tcp");
  std::string line;
  std::vector<std::string> listeners;
  // /proc/net/tcp prints ports as four upper-case hex digits, so port 8080 appears as 1F90.
  const std::string port = fmt::format("{:04X}", Port());
  while (std::getline(tcp4, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is LISTEN. The heading line has no such state and drops out by itself.
    if (state == "0A" && local.ends_with(":" + port)) listeners.push_back(local);
  }
  EXPECT_EQ(listeners, std::vector<std::string>{"0100007F:" + port});

  std::ifstream tcp6("/proc/net/tcp6");
  while (std::getline(tcp6, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // No IPv6 address may listen on the port, not even its loopback. Without IPv6 the file cannot
    // be read and the loop does not run.
    EXPECT_FALSE(state == "0A" && local.ends_with(":" + port)) << line;
  }
}

TEST_F(PageServerTest, ServesThePageFilesWithTheirHeaders) {
  // The query string plays no part in finding the file, so all three targets give the index.
  for (const char* target : {"/", "/index.html", "/?from=bookmark"}) {
    auto res = Fetch(Port(), target, Host());
    EXPECT_EQ(res.result(), http::status::ok) << target;
    EXPECT_EQ(res.body(), kIndex) << target;
    EXPECT_EQ(str(res[http::field::content_type]), "text/html; charset=utf-8");
  }
  // Uses the name localhost in the Host header, which is accepted like the numeric address.
  auto js = Fetch(Port(), "/assets/app-1a2b.js", fmt::format("localhost:{}", Port()));
  EXPECT_EQ(js.result(), http::status::ok);
  EXPECT_EQ(js.body(), kScript);
  EXPECT_EQ(str(js[http::field::content_type]), "text/javascript; charset=utf-8");
  EXPECT_EQ(str(js["Cache-Control"]), "no-store");
  EXPECT_EQ(str(js["X-Content-Type-Options"]), "nosniff");
  EXPECT_EQ(str(js["Referrer-Policy"]), "no-referrer");
  EXPECT_EQ(str(js["Content-Security-Policy"]),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");

  auto head = Fetch(Port(), "/assets/app-1a2b.js", Host(), http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  // HEAD reports the size that a GET would deliver, with an empty body.
  EXPECT_EQ(str(head[http::field::content_length]), std::to_string(std::string(kScript).size()));
  EXPECT_EQ(head.body(), "");

  // `/robots.txt` is among the server's files yet stays unserved, `/ws` without an upgrade is no
  // page, and paths with `..` are not resolved: `/assets/../index.html` would otherwise lead to
  // the index.
  for (const char* target : {"/nothing", "/assets/", "/assets/other.js", "/robots.txt", "/ws",
                             "/../index.html", "/assets/../index.html"}) {
    auto res = Fetch(Port(), target, Host());
    EXPECT_EQ(res.result(), http::status::not_found) << target;
    EXPECT_EQ(str(res["Cache-Control"]), "no-store") << target;
  }
  // The path exists, so the method alone causes the 405.
  auto post = Fetch(Port(), "/", Host(), http::verb::post);
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
}

TEST_F(PageServerTest, RefusesAForeignHostOverHttp) {
  // Each request reaches the right server, so only the Host header can cause the refusal: a
  // foreign name, the right address with another port or with none, IPv6 loopback, and an empty
  // value.
  for (const std::string& host :
       {fmt::format("evil.example:{}", Port()), fmt::format("127.0.0.1:{}", Port() + 1),
        std::string("127.0.0.1"), fmt::format("[::1]:{}", Port()), std::string("")}) {
    auto res = Fetch(Port(), "/", host);
    EXPECT_EQ(res.result(), http::status::forbidden) << host;
    EXPECT_EQ(res.body(), "forbidden host") << host;
  }
}

TEST_F(PageServerTest, RefusesAWebSocketWithoutEveryCheckPassedAndOpensNoPage) {
  const std::string host = Host();
  const std::string origin = "http://" + host;
  const std::string local = fmt::format("localhost:{}", Port());
  std::string wrongToken = Token();
  // Changes one character to one that surely differs and keeps the length at 64, so only the
  // token's content is wrong.
  wrongToken[0] = wrongToken[0] == 'a' ? 'b' : 'a';
  // std::nullopt leaves the header out of the request.
  struct Case {
    const char* name;
    std::string host;
    std::optional<std::string> origin;
    std::optional<std::string> protocols;
  };
  // The token rows cover 63 and 65 characters besides a wrong one, so neither a prefix nor a
  // longer string may match. In the row with the Host localhost both names mean loopback, but the
  // Origin has to repeat the Host that was used.
  const std::vector<Case> cases = {
      {"no token", host, origin, "tesk.v1"},
      {"no subprotocol at all", host, origin, std::nullopt},
      {"wrong token", host, origin, "tesk.v1, tesk-token." + wrongToken},
      {"token cut short", host, origin, "tesk.v1, tesk-token." + Token().substr(0, 63)},
      {"token with more after it", host, origin, "tesk.v1, tesk-token." + Token() + "0"},
      {"token without its prefix", host, origin, "tesk.v1, " + Token()},
      {"wrong subprotocol", host, origin, "tesk.v2, tesk-token." + Token()},
      {"token only", host, origin, "tesk-token." + Token()},
      {"foreign Host", fmt::format("evil.example:{}", Port()),
       fmt::format("http://evil.example:{}", Port()), Protocols()},
      {"foreign Host, loopback Origin", fmt::format("evil.example:{}", Port()), origin,
       Protocols()},
      {"foreign Origin", host, "http://evil.example", Protocols()},
      {"Origin of another port", host, fmt::format("http://127.0.0.1:{}", Port() + 1), Protocols()},
      {"https Origin", host, "https://" + host, Protocols()},
      {"Origin not matching the Host used", local, origin, Protocols()},
      {"the string null as Origin", host, "null", Protocols()},
      {"missing Origin", host, std::nullopt, Protocols()},
  };
  // The counter runs on through the suite, so the check afterwards compares with its value here.
  const int changesBefore = pageChanges_;
  for (const Case& c : cases) {
    Page page(Port(), c.host, c.origin, c.protocols);
    EXPECT_EQ(page.error, websocket::error::upgrade_declined)
        << c.name << ": " << page.error.message();
    // The same request again as plain HTTP: the WebSocket client only reports that the upgrade was
    // declined, while this shows the 403 and that no Upgrade header came back.
    auto res = Upgrade(Port(), c.host, c.origin, c.protocols);
    EXPECT_EQ(res.result(), http::status::forbidden) << c.name;
    EXPECT_EQ(res.count(http::field::upgrade), 0u) << c.name;
  }
  EXPECT_EQ(pageChanges_, changesBefore) << "a refused connection opened a page";
  EXPECT_EQ(server_->OpenPages(), 0u);

  // The same checks passed: the page is in, under the one subprotocol the server speaks, by
  // either name of loopback and with the token in either place of the list.
  for (const auto& [h, protocols] :
       {std::pair{host, Protocols()}, std::pair{local, "tesk-token." + Token() + ",tesk.v1"}}) {
    // The Origin is built from the same name as the Host, as the server requires.
    Page page(Port(), h, "http://" + h, protocols);
    ASSERT_FALSE(page.error) << h << ": " << page.error.message();
    // The answer names only `tesk.v1`; the token is not repeated in it.
    EXPECT_EQ(str(page.response[http::field::sec_websocket_protocol]), "tesk.v1");
    auto res = Upgrade(Port(), h, "http://" + h, protocols);
    EXPECT_EQ(res.result(), http::status::switching_protocols);
    EXPECT_EQ(str(res[http::field::sec_websocket_protocol]), "tesk.v1");
    Reply r = page.Run("g", "Greet", json::array({"x"}));
    EXPECT_FALSE(r.ok);  // not logged in: refused, but answered
  }
}

TEST_F(PageServerTest, BeforeLoginEveryOperationIsRefusedAndNothingRuns) {
  auto page = Open();
  const fs::path marker = Marker("before-login");
  // The command would leave a file behind, so the marker shows whether it ran, whatever the answer
  // says.
  Reply r = page->Run("c-1", "ExecuteCommand", Execute("touch " + marker.string()));
  EXPECT_FALSE(r.ok);
  // `json` is the ordered variant here, so the order of the two members is compared as well.
  EXPECT_EQ(r.failure(), json({{"kind", "authentication"}, {"text", "log in first"}}));
  // Even an unknown name gets the authentication error, so before the login an answer does not
  // tell which operations exist.
  for (const char* name : {"Greet", "CancelCall", "GetDatabaseTables", "NoSuchOperation"}) {
    Reply other = page->Run(std::string("c-") + name, name, json::array({"c-1"}));
    EXPECT_FALSE(other.ok) << name;
    EXPECT_EQ(other.failure()["kind"], "authentication") << name;
  }
  // A wrong password leaves the connection as it was.
  Reply wrong = page->Run("login-1", "Login", json::array({kUser, *password_ + "x"}));
  EXPECT_FALSE(wrong.ok);
  Reply still = page->Run("c-2", "ExecuteCommand", Execute("touch " + marker.string()));
  EXPECT_FALSE(still.ok);
  EXPECT_EQ(still.failure()["text"], "log in first");
  // Let anything that was wrongly started finish before looking.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker)) << "a call ran before the login";

  // Malformed messages are answered and run nothing.
  page->Send("not json");
  // Text that cannot be parsed has no id to repeat, so its answer comes under the empty id.
  EXPECT_EQ(page->Await("").failure()["kind"], "invalid_input");
  // `args` must be an array, and the next message lacks `name`. Both get invalid_input although
  // nobody is logged in, so the form of a message is checked before the login.
  page->Send(R"({"id":"m-1","name":"Greet","args":{}})");
  EXPECT_EQ(page->Await("m-1").failure()["kind"], "invalid_input");
  page->Send(R"({"id":"m-2","args":[]})");
  EXPECT_EQ(page->Await("m-2").failure()["kind"], "invalid_input");

  // The same call after a good login runs.
  LogIn(*page);
  // The same command now succeeds, which shows that the marker was absent earlier because of the
  // refusal and not because the command could not work. The connection also survived the malformed
  // messages.
  Reply ran = page->Run("c-3", "ExecuteCommand", Execute("touch " + marker.string()));
  EXPECT_TRUE(ran.ok) << ran.payload;
  EXPECT_TRUE(fs::exists(marker));
}

// The login page is drawn in the operator's language and theme: the preferences, and nothing
// else, answer before the login.
// Before the login a page reads and keeps the look of the login page, never the remembered form:
// the token alone neither learns the servers nor plants an address.
TEST_F(PageServerTest, BeforeLoginOnlyTheLanguageAndThemeAreRead) {
  t::EnvGuard file("TESK_PREFERENCES_FILE", (*dir_ / "prefs" / "preferences.json").string());
  const json kept = {{"language", "zh"}, {"theme", "dark"}, {"form", "{\"cm\":\"203.0.113.5\"}"}};
  {
    auto owner = Open();
    LogIn(*owner);
    Reply saved = owner->Run("p-0", "SavePreferences", json::array({kept}));
    ASSERT_TRUE(saved.ok) << saved.payload;
  }
  auto page = Open();
  Reply read = page->Run("p-1", "GetPreferences", json::array());
  ASSERT_TRUE(read.ok) << read.payload;
  EXPECT_EQ(json::parse(read.payload), json({{"language", "zh"}, {"theme", "dark"}, {"form", ""}}));
  // The login page's choice is kept; a form sent with it is not.
  Reply planted = page->Run(
      "p-2", "SavePreferences",
      json::array(
          {{{"language", "en"}, {"theme", "light"}, {"form", "{\"cm\":\"198.51.100.66\"}"}}}));
  ASSERT_TRUE(planted.ok) << planted.payload;
  Reply other = page->Run("p-3", "GetDatabaseTables", json::array());
  EXPECT_EQ(other.failure()["text"], "log in first");
  LogIn(*page);
  Reply whole = page->Run("p-4", "GetPreferences", json::array());
  ASSERT_TRUE(whole.ok) << whole.payload;
  EXPECT_EQ(json::parse(whole.payload),
            json({{"language", "en"}, {"theme", "light"}, {"form", kept["form"]}}));
}

TEST_F(PageServerTest, ALoginHoldsForItsOwnConnectionOnly) {
  // Both connections are open before the login, so the second cannot owe its refusal to the order
  // of opening.
  auto first = Open();
  auto second = Open();
  LogIn(*first);
  const fs::path marker = Marker("second-connection");
  Reply r = second->Run("c-1", "ExecuteCommand", Execute("touch " + marker.string()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failure()["text"], "log in first");
  // The login still holds on the first connection after the second was refused.
  Reply greet = first->Run("g-1", "Greet", json::array({"Ann"}));
  EXPECT_TRUE(greet.ok) << greet.payload;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PageServerTest, AnotherConnectionCannotCancelACall) {
  auto first = Open();
  auto second = Open();
  LogIn(*first);
  LogIn(*second);
  const fs::path pidFile = Marker("cancel-pid");
  // `exec` replaces the shell with `sleep` under the same process id, so the id written to the
  // file is that of the process the cancel has to end.
  first->Call("long", "ExecuteCommand",
              Execute(fmt::format("echo $$ > {}; exec sleep 30", pidFile.string())));
  pid_t pid = AwaitPid(pidFile);
  ASSERT_GT(pid, 0);

  // The id "long" belongs to a call of the first connection. To the second it is unknown, which is
  // answered as a successful call with the result false, not as an error.
  Reply foreign = second->Run("x-1", "CancelCall", json::array({"long"}));
  ASSERT_TRUE(foreign.ok) << foreign.payload;
  EXPECT_EQ(foreign.payload, "false");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ProcessGone(pid)) << "the other connection's cancel reached the call";

  // The connection that owns the call can cancel it, so the false above was not due to a call that
  // had already ended.
  Reply own = first->Run("x-2", "CancelCall", json::array({"long"}));
  EXPECT_EQ(own.payload, "true");
  // The cancelled call still gets its own answer. It may come before the answer to the cancel, in
  // which case Await() has already stored it.
  Reply ended = first->Await("long");
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.failure()["kind"], "cancelled");
}

TEST_F(PageServerTest, ClosingAConnectionCancelsItsCalls) {
  // The earlier tests' pages are gone once the server has seen them close.
  ASSERT_TRUE(PagesOpenBecome(0));
  auto page = Open();
  LogIn(*page);
  // Exactly one, because the wait above made sure that no earlier page was still counted.
  EXPECT_EQ(server_->OpenPages(), 1u);
  EXPECT_EQ(pagesSeen_, 1u);
  const fs::path pidFile = Marker("close-pid");
  page->Call("long", "ExecuteCommand",
             Execute(fmt::format("echo $$ > {}; exec sleep 30", pidFile.string())));
  // The page is dropped only once the remote command is known to run; otherwise there might be
  // nothing to cancel.
  pid_t pid = AwaitPid(pidFile);
  ASSERT_GT(pid, 0);
  page->Drop();
  // The limit of 15 seconds is well below the 30 seconds of the sleep, so a command that simply
  // ran to its end cannot pass for a cancelled one.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!ProcessGone(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ProcessGone(pid)) << "the remote command outlived its page";
  EXPECT_TRUE(PagesOpenBecome(0));
  // The callback has reported the closing too, and its last count agrees with OpenPages().
  EXPECT_EQ(pagesSeen_, 0u);
}

TEST_F(PageServerTest, ADeepOrHugeMessageIsRefusedAndTheProgramGoesOn) {
  ASSERT_TRUE(PagesOpenBecome(0));
  auto page = Open();
  const size_t depth = 200000;
  page->Send(R"({"id":"deep","name":"Login","args":)" + std::string(depth, '[') +
             std::string(depth, ']') + "}");
  Reply deep = page->Await("");
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.failure(),
            json({{"kind", "invalid_input"},
                  {"text",
                   "the message is not JSON: parse error at byte 67: nested deeper than "
                   "32 levels"}}));
  // The same connection goes on, and so does a login on it.
  Reply refused = page->Run("g-1", "Greet", json::array({"x"}));
  EXPECT_EQ(refused.failure()["text"], "log in first");
  LogIn(*page);

  // One frame over the limit ends that connection with the close code that says so, and only it.
  auto other = Open();
  other->Call("big", "Greet", json::array({std::string(9 * 1024 * 1024, 'x')}));
  EXPECT_EQ(other->AnswersUntilClosed(), 0);
  EXPECT_EQ(other->CloseReason().code, websocket::close_code::too_big);
  Reply greet = page->Run("g-2", "Greet", json::array({"Ann"}));
  EXPECT_TRUE(greet.ok) << greet.payload;
  EXPECT_TRUE(Open()->Run("g-3", "Greet", json::array({"x"})).failure()["kind"] ==
              "authentication");
}

TEST_F(PageServerTest, FailedLoginsWaitLongerEachTimeAndThePageIsClosedAfterFive) {
  ASSERT_TRUE(PagesOpenBecome(0));
  auto page = Open();
  std::vector<std::chrono::milliseconds> took;
  for (int i = 1; i <= 5; ++i) {
    auto started = std::chrono::steady_clock::now();
    page->Call(fmt::format("l-{}", i), "Login", json::array({kUser, "wrong"}));
    if (i == 1) {
      // One login at a time per page: a second while the first is checked is refused.
      Reply busy = page->Run("l-1b", "Login", json::array({kUser, *password_}));
      EXPECT_EQ(busy.failure(),
                json({{"kind", "invalid_input"}, {"text", "a login of this page is under way"}}));
    }
    if (i < 5) {
      Reply r = page->Await(fmt::format("l-{}", i));
      EXPECT_EQ(r.failure()["kind"], "authentication") << i;
      took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started));
    }
  }
  // The fifth failure is answered, then the connection ends.
  EXPECT_EQ(page->AnswersUntilClosed(), 1);
  EXPECT_EQ(page->CloseReason().code, websocket::close_code::policy_error);
  ASSERT_EQ(took.size(), 4u);
  // Each wait is twice the one before: 0, 250, 500, 1000 ms (the check itself comes on top).
  EXPECT_LT(took[0], 250ms);
  EXPECT_GE(took[1], 250ms);
  EXPECT_GE(took[2], 500ms);
  EXPECT_GE(took[3], 1000ms);
  // A fresh page logs in at once with the right password.
  LogIn(*Open());
}

TEST_F(PageServerTest, ALoginFloodFromManyPagesStaysWithinTwoChecksOfMemory) {
  ASSERT_TRUE(PagesOpenBecome(0));
  ResetPeakMemory();
  const long before = PeakMemoryKb();
  std::vector<std::unique_ptr<Page>> pages;
  for (int p = 0; p < 16; ++p) pages.push_back(Open());
  // Pages that have not logged in are capped: one more is turned away before it opens.
  auto turnedAway = Upgrade(Port(), Host(), "http://" + Host(), Protocols());
  EXPECT_EQ(turnedAway.result(), http::status::service_unavailable);
  for (auto& page : pages) {
    for (int k = 0; k < 4; ++k)
      page->Call(fmt::format("f-{}", k), "Login", json::array({kUser, "guess"}));
  }
  // A page's next login waits for its first to end: refused at once while that one is under
  // way, or, when the first ended before the next was read, checked (and refused) in its turn.
  int underWay = 0;
  for (auto& page : pages) {
    EXPECT_EQ(page->Await("f-0", 60s).failure()["kind"], "authentication");
    for (int k = 1; k < 4; ++k) {
      const json failure = page->Await(fmt::format("f-{}", k), 60s).failure();
      if (failure["text"] == "a login of this page is under way") {
        ++underWay;
      } else {
        EXPECT_EQ(failure["kind"], "authentication") << failure.dump();
      }
    }
  }
  EXPECT_GT(underWay, 0) << "no page's second login was refused while its first was under way";
  const long grewMb = (PeakMemoryKb() - before) / 1024;
  // Two checks of 64 MiB at once, and room for the rest; unbounded, the flood takes gigabytes.
  EXPECT_LT(grewMb, 2 * 64 + 96) << "peak memory grew by " << grewMb << " MiB";
  pages.clear();
  ASSERT_TRUE(PagesOpenBecome(0));
  LogIn(*Open());
}

TEST_F(PageServerTest, APageThatDoesNotReadItsAnswersIsClosed) {
  auto page = std::make_unique<Page>(Port(), Host(), "http://" + Host(), Protocols(), 4096);
  ASSERT_FALSE(page->error) << page->error.message();
  LogIn(*page);
  const std::string name(1024 * 1024, 'n');
  int sent = 0;
  for (; sent < 100; ++sent) {
    if (!page->TrySend(
            json{{"id", fmt::format("g-{}", sent)}, {"name", "Greet"}, {"args", {name}}}.dump())) {
      break;
    }
  }
  std::this_thread::sleep_for(500ms);
  auto answered = page->AnswersUntilClosed();
  ASSERT_TRUE(answered.has_value()) << "the connection stayed open with every answer unread";
  EXPECT_LT(*answered, 100);
  // Nothing else is touched: another page logs in.
  LogIn(*Open());
}

TEST_F(PageServerTest, StartingRaisesTheDescriptorLimitToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1024) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
  DescriptorLimit lowered(512);
  auto other = PageServer::Start({});
  ASSERT_TRUE(other) << other.error().text();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, limit.rlim_max);
}

TEST_F(PageServerTest, AFloodOfIdleConnectionsLeavesARunningCallItsDescriptors) {
  ASSERT_TRUE(PagesOpenBecome(0));
  auto page = Open();
  LogIn(*page);
  const fs::path marker = Marker("flood");
  page->Call("long", "ExecuteCommand", Execute(fmt::format("sleep 2; cat {}", marker.string())));
  const size_t before = OpenDescriptors();
  // Room for what this test and the server need, far fewer than the flood.
  DescriptorLimit lowered(before + 300);
  Flood flood(Port(), 1500);
  EXPECT_EQ(flood.made, 1500);
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(OpenDescriptors(), before + 128 + 40);
  // While the flood holds: the running call opens a file and ends, a new call dials, a new page
  // opens and logs in.
  t::spit(marker, "still here\n");
  Reply ran = page->Await("long");
  ASSERT_TRUE(ran.ok) << ran.payload;
  EXPECT_NE(ran.payload.find("still here"), std::string::npos) << ran.payload;
  Reply dialled = page->Run("again", "ExecuteCommand", Execute("echo dialled"));
  ASSERT_TRUE(dialled.ok) << dialled.payload;
  EXPECT_NE(dialled.payload.find("dialled"), std::string::npos) << dialled.payload;
  LogIn(*Open());
}

TEST_F(PageServerTest, AcceptingWithNoDescriptorLeftWaitsInsteadOfSpinning) {
  ASSERT_TRUE(PagesOpenBecome(0));
  {
    DescriptorLimit lowered(OpenDescriptors() + 4);
    Flood flood(Port(), 100);
    std::this_thread::sleep_for(300ms);
    const auto started = CpuTime();
    std::this_thread::sleep_for(1s);
    const auto used = CpuTime() - started;
    EXPECT_LT(used, 300ms) << "the accept loop kept a core busy";
  }
  LogIn(*Open());
}

}  // namespace
