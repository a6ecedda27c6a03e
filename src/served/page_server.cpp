#include "served/page_server.h"

#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/path_dialogs.h"
#include "app/preferences.h"
#include "core/json.h"
#include "core/log.h"
#include "core/rules.h"
#include "platform/process.h"
#include "ssh/executor_pool.h"

namespace tesk::app {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kSubprotocol = "tesk.v1";
constexpr std::string_view kTokenPrefix = "tesk-token.";
constexpr size_t kMaxMessage = 8 * 1024 * 1024;
// A request is a line and a few headers; nothing the page sends over HTTP has a body.
constexpr size_t kMaxRequestBody = 64 * 1024;
// How long a connection may take to send a whole request (and stay idle between two).
constexpr auto kRequestTime = std::chrono::seconds(30);

// Anyone on this machine can open connections without the token; what they hold must stay a
// small, fixed share of the descriptors, so that the change running beside them can still dial
// its servers and open its files. At the cap, the oldest connection that has not become a page
// makes room for the new one: a page's own requests are short, a squatter's are idle.
constexpr size_t kMaxConnections = 128;
// Pages that have not logged in: each may try a login, and each login is a costly check.
constexpr size_t kMaxPagesNotLoggedIn = 16;
// Password checks running at once across all pages: each takes the memory its hash names
// (64 MiB for the interactive parameters), so this bounds what a flood of logins can claim.
constexpr size_t kMaxLoginChecks = 2;
// Failed logins a page may make before it is closed, and the wait before its next one, which
// doubles with each failure of that page; the failures of all pages add a wait of their own.
constexpr int kMaxLoginFailures = 5;
constexpr auto kFirstLoginDelay = std::chrono::milliseconds(250);
constexpr auto kMaxLoginDelay = std::chrono::seconds(8);
constexpr int kFreeFailuresAcrossPages = 20;
// Answers waiting for a page that does not read them: beyond this, the page is closed.
constexpr size_t kMaxOutboxBytes = 32 * 1024 * 1024;
// A failed accept (descriptors used up) is retried after this, doubling up to a second, instead
// of at once: the error would come back at once and keep a core busy.
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(20);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Beast of this Boost speaks boost::string_view.
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

template <class Body>
void secureHeaders(http::response<Body>& res) {
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", bsv(kContentSecurityPolicy));
}

http::response<http::string_body> plainResponse(http::status status, unsigned version,
                                                std::string text) {
  http::response<http::string_body> res{status, version};
  secureHeaders(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

// The one value of a header that must appear exactly once; nullopt when missing or repeated.
template <class Fields>
std::optional<std::string_view> single(const Fields& fields, http::field name) {
  if (fields.count(name) != 1) return std::nullopt;
  auto v = fields[name];
  return std::string_view(v.data(), v.size());
}

std::string answerText(std::string_view id, const Answer& answer) {
  nlohmann::ordered_json j = {
      {"id", id},
      {"ok", answer.ok},
      {"payload", answer.ok ? answer.payload : failureJson(answer)},
  };
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Answer refusal(std::string text, FailureKind kind) {
  Answer a;
  a.ok = false;
  a.payload = std::move(text);
  a.kind = kind;
  return a;
}

}  // namespace

std::string_view mimeTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::string pageFileKey(std::string_view path) {
  if (path == "/" || path == "/index.html") return "index.html";
  if (path.starts_with("/assets/") && path.size() > 8) return std::string(path.substr(1));
  return {};
}

bool offersPageSubprotocols(const std::vector<std::string_view>& values, std::string_view token) {
  const auto tokenMatches = [&](std::string_view offered) {
    if (token.empty() || offered.size() != token.size()) return false;
    return sodium_memcmp(offered.data(), token.data(), token.size()) == 0;
  };
  bool version = false, tokenOk = false;
  for (std::string_view list : values) {
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = trimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (item == kSubprotocol) {
        version = true;
      } else if (item.starts_with(kTokenPrefix) && tokenMatches(item.substr(kTokenPrefix.size()))) {
        tokenOk = true;
      }
    }
  }
  return version && tokenOk;
}

PageMessage readPageMessage(std::string_view text) {
  PageMessage m;
  // The one guarded parser: a document nested too deep is refused before anything walks it.
  auto parsed = parseJson(text);
  if (!parsed) {
    m.refusal = fmt::format("the message is not JSON: {}", parsed.error().text());
    return m;
  }
  const nlohmann::ordered_json& j = *parsed;
  if (!j.is_object()) {
    m.refusal = "the message is not a JSON object";
    return m;
  }
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) {
    m.refusal = "the message has no text id";
    return m;
  }
  m.id = id->get<std::string>();
  auto name = j.find("name");
  if (name == j.end() || !name->is_string()) {
    m.refusal = "the message names no operation";
    return m;
  }
  auto args = j.find("args");
  if (args == j.end() || !args->is_array()) {
    m.refusal = "the message's args is not an array";
    return m;
  }
  m.name = name->get<std::string>();
  m.argsJson = args->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return m;
}

// What one page's connection runs its calls on; destroyed off the I/O thread, since the
// dispatcher's destructor waits for the calls under way.
struct Backend {
  std::unique_ptr<Dispatcher> dispatcher;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // On the I/O thread: ends the connection and whatever it has under way.
  virtual void shutdown() = 0;
  // True for a connection that has not become a page: it may be closed to make room.
  virtual bool evictable() const = 0;
};

namespace {
class PageSession;
}  // namespace

struct PageServer::Impl {
  PageServerOptions options;
  PathDialogs cancelledDialogs{""};
  std::string token;
  uint16_t port = 0;
  std::string hostIp, hostName;  // "127.0.0.1:PORT", "localhost:PORT"

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread ioThread;

  // I/O thread only, oldest first.
  std::deque<std::weak_ptr<Connection>> connections;
  std::atomic<size_t> openPages{0};
  // I/O thread only: pages open that have not logged in, the password checks running, the
  // logins waiting for one, failed logins across pages since the last good one, and the accept's
  // back-off.
  size_t pagesNotLoggedIn = 0;
  size_t loginChecks = 0;
  std::deque<std::weak_ptr<PageSession>> loginsWaiting;
  int failuresAcrossPages = 0;
  std::chrono::milliseconds acceptBackoff{0};
  std::chrono::steady_clock::time_point lastAcceptError{};
  net::steady_timer acceptTimer{ioc};

  // Dispatchers of closed pages, destroyed one after another on their own thread.
  std::mutex reaperMu;
  std::condition_variable reaperWake;
  std::deque<std::unique_ptr<Backend>> toDestroy;
  bool reaperStopping = false;
  std::thread reaper;

  std::mutex stopMu;
  bool stopped = false;

  Dialogs* dialogs() { return options.dialogs ? options.dialogs : &cancelledDialogs; }

  void reap(std::unique_ptr<Backend> backend) {
    {
      std::lock_guard lock(reaperMu);
      toDestroy.push_back(std::move(backend));
    }
    reaperWake.notify_one();
  }

  void reaperLoop() {
    std::unique_lock lock(reaperMu);
    for (;;) {
      reaperWake.wait(lock, [&] { return reaperStopping || !toDestroy.empty(); });
      if (toDestroy.empty()) return;
      std::unique_ptr<Backend> next = std::move(toDestroy.front());
      toDestroy.pop_front();
      lock.unlock();
      next.reset();
      // A page that went away (logged out, closed) leaves no idle connection to the servers.
      ssh::closeIdleConnections();
      lock.lock();
    }
  }

  void pagesChanged(bool opened) {
    size_t n = opened ? ++openPages : --openPages;
    if (options.onPagesChanged) {
      try {
        options.onPagesChanged(n);
      } catch (...) {
        // The watcher's own failure must not end the server.
      }
    }
  }

  bool hostAllowed(std::string_view host) const { return host == hostIp || host == hostName; }

  // Sec-WebSocket-Protocol may come as one comma-separated list or as several headers.
  template <class Fields>
  bool subprotocolsAllowed(const Fields& fields) const {
    std::vector<std::string_view> values;
    auto range = fields.equal_range(http::field::sec_websocket_protocol);
    for (auto it = range.first; it != range.second; ++it) {
      values.emplace_back(it->value().data(), it->value().size());
    }
    return offersPageSubprotocols(values, token);
  }

  void track(const std::shared_ptr<Connection>& c) { connections.push_back(c); }
  void untrack(Connection* c) {
    for (auto it = connections.begin(); it != connections.end();) {
      auto locked = it->lock();
      if (!locked || locked.get() == c) {
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closes the oldest connection that is not a page; false when every one is a page.
  bool evictOldest() {
    std::shared_ptr<Connection> oldest;
    for (const auto& w : connections) {
      auto c = w.lock();
      if (c && c->evictable()) {
        oldest = std::move(c);
        break;
      }
    }
    if (!oldest) return false;
    oldest->shutdown();  // untracks it, which changes the list: not while walking it
    return true;
  }
  // Makes room for one more connection; false when there is none to make.
  bool roomForOneMore() {
    untrack(nullptr);
    return connections.size() < kMaxConnections || evictOldest();
  }

  // The wait every login starts with after this many failures of its own page.
  std::chrono::milliseconds loginDelay(int ownFailures) const {
    auto delay = std::chrono::milliseconds(0);
    auto grow = [](int n) {
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstLoginDelay);
      for (int i = 1; i < n && d < kMaxLoginDelay; ++i) d *= 2;
      return std::min<std::chrono::milliseconds>(d, kMaxLoginDelay);
    };
    if (ownFailures > 0) delay = grow(ownFailures);
    if (failuresAcrossPages > kFreeFailuresAcrossPages) {
      delay = std::max(delay, grow(failuresAcrossPages - kFreeFailuresAcrossPages));
    }
    return delay;
  }
  void startWaitingLogins();

  void doAccept();
};

namespace {

using Impl = PageServer::Impl;

class PageSession : public Connection, public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(Impl& server, beast::tcp_stream&& stream)
      : server_(server), ws_(std::move(stream)), loginTimer_(ws_.get_executor()) {}

  ~PageSession() override {
    // Handed to the reaper when the connection closed; still here only when the server is torn
    // down with this connection never closed, and then nothing is left to wait for on the I/O
    // thread.
    if (backend_) backend_->dispatcher->Close();
  }

  void start(http::request<http::string_body> req) {
    ++server_.pagesNotLoggedIn;
    waitingForLogin_ = true;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, bsv(kSubprotocol));
    }));
    ws_.read_message_max(kMaxMessage);
    ws_.async_accept(req, beast::bind_front_handler(&PageSession::onAccept, shared_from_this()));
  }

  void shutdown() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    closed();
  }

  bool evictable() const override { return false; }

  // On the I/O thread, when a password check is free for this page's login.
  void runLogin() {
    if (done_ || !backend_ || !pendingLogin_) {
      server_.startWaitingLogins();
      return;
    }
    ++server_.loginChecks;
    checking_ = true;
    auto [id, args] = std::move(*pendingLogin_);
    pendingLogin_.reset();
    std::weak_ptr<PageSession> self = weak_from_this();
    auto executor = ws_.get_executor();
    Impl* server = &server_;
    backend_->dispatcher->Dispatch(
        "Login", std::move(args),
        [self, executor, id, server](Answer answer) {
          net::post(executor, [self, id, server, answer = std::move(answer)]() {
            --server->loginChecks;
            auto session = self.lock();
            if (session) session->loginAnswered(id, answer);
            server->startWaitingLogins();
          });
        },
        id);
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return closed();
    backend_ = std::make_unique<Backend>();
    size_t workers =
        server_.options.workersPerPage ? server_.options.workersPerPage : Dispatcher::kWorkers;
    backend_->dispatcher = std::make_unique<Dispatcher>(server_.dialogs(), workers, "browser");
    counted_ = true;
    server_.pagesChanged(true);
    ws_.text(true);
    read();
  }

  void read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&PageSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) {
      // Too large a message: the stream has already answered with the close code that says so
      // (1009, too big); the frame can be neither read to its end nor skipped.
      if (ec == websocket::error::message_too_big) {
        TESK_LOG("page connection closed: a message larger than {} bytes", kMaxMessage);
      }
      return closed();
    }
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      send("", refusal("a message must be a text frame", FailureKind::InvalidInput));
      return read();
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    handle(text);
    if (!done_) read();
  }

  void handle(const std::string& text) {
    PageMessage m = readPageMessage(text);
    if (!m.refusal.empty()) {
      return send(m.id, refusal(std::move(m.refusal), FailureKind::InvalidInput));
    }
    const std::string id = std::move(m.id);
    std::string name = std::move(m.name);
    std::string args = std::move(m.argsJson);
    if (name == "Login") return login(id, std::move(args));
    // The login page is shown, and its choices kept, in the operator's language and theme. The
    // remembered form (addresses, user names) is read and written only once logged in: the
    // page's token alone must not learn the servers, nor plant an address that the operator's
    // passwords would then be sent to.
    if (!loggedIn_ && (name == "GetPreferences" || name == "SavePreferences")) {
      return send(id, lookBeforeLogin(name, args));
    }
    if (!loggedIn_) {
      return send(id, refusal("log in first", FailureKind::Authentication));
    }
    if (!backend_) return;
    std::weak_ptr<PageSession> self = weak_from_this();
    auto executor = ws_.get_executor();
    backend_->dispatcher->Dispatch(
        std::move(name), std::move(args),
        [self, executor, id](Answer answer) {
          // From a worker thread: the answer goes out on the connection's own strand.
          net::post(executor, [self, id, answer = std::move(answer)]() {
            auto session = self.lock();
            if (!session || session->done_) return;
            session->send(id, answer);
          });
        },
        id);
  }

  // One login at a time per page, after the wait its failures earned, when a check is free.
  void login(const std::string& id, std::string args) {
    if (!backend_) return;
    if (checking_ || pendingLogin_) {
      return send(id, refusal("a login of this page is under way", FailureKind::InvalidInput));
    }
    pendingLogin_.emplace(id, std::move(args));
    auto delay = server_.loginDelay(failures_);
    if (delay.count() == 0) return queueLogin();
    loginTimer_.expires_after(delay);
    loginTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->done_) self->queueLogin();
    });
  }

  void queueLogin() {
    server_.loginsWaiting.push_back(weak_from_this());
    server_.startWaitingLogins();
  }

  void loginAnswered(const std::string& id, const Answer& answer) {
    checking_ = false;
    if (done_) return;
    if (answer.ok) {
      if (!loggedIn_) {
        loggedIn_ = true;
        if (waitingForLogin_) {
          waitingForLogin_ = false;
          --server_.pagesNotLoggedIn;
        }
      }
      failures_ = 0;
      server_.failuresAcrossPages = 0;
      return send(id, answer);
    }
    if (answer.kind == FailureKind::Authentication) {
      ++failures_;
      ++server_.failuresAcrossPages;
    }
    send(id, answer);
    if (failures_ >= kMaxLoginFailures) {
      TESK_LOG("page connection closed after {} failed logins", failures_);
      closeAfterSending();
    }
  }

  // The preferences' language and theme, read or written before the login; the form is left
  // out of what is read, and the one kept stays as it is.
  static Answer lookBeforeLogin(const std::string& name, const std::string& args) {
    auto kept = readPreferences();
    if (!kept) return refusal(kept.error().text(), FailureKind::Other);
    if (name == "GetPreferences") {
      Preferences look = *kept;
      look.form.clear();
      return Answer{true, nlohmann::ordered_json(look).dump(), FailureKind::Other, {}};
    }
    auto given = parseJson(args);
    if (!given || !given->is_array() || given->size() != 1 || !(*given)[0].is_object()) {
      return refusal("SavePreferences takes one object", FailureKind::InvalidInput);
    }
    Preferences look = *kept;
    const auto& g = (*given)[0];
    if (auto it = g.find("language"); it != g.end() && it->is_string()) look.language = *it;
    if (auto it = g.find("theme"); it != g.end() && it->is_string()) look.theme = *it;
    if (auto st = writePreferences(look); !st)
      return refusal(st.error().text(), FailureKind::Other);
    return Answer{true, "null", FailureKind::Other, {}};
  }

  void send(std::string_view id, const Answer& answer) {
    if (done_ || closing_) return;
    std::string text = answerText(id, answer);
    if (outboxBytes_ + text.size() > kMaxOutboxBytes) {
      // The page does not read what it asked for: rather than hold its answers without end, it
      // goes; a page that reads opens again and logs in.
      TESK_LOG("page connection closed: {} bytes of answers left unread", outboxBytes_);
      return shutdown();
    }
    outboxBytes_ += text.size();
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) write();
  }

  // Ends the connection once what is queued has gone out.
  void closeAfterSending() {
    closing_ = true;
    if (outbox_.empty()) finish();
  }

  void finish() {
    ws_.async_close(
        websocket::close_reason(websocket::close_code::policy_error, "too many failed logins"),
        [self = shared_from_this()](beast::error_code) { self->shutdown(); });
  }

  void write() {
    ws_.async_write(net::buffer(outbox_.front()),
                    beast::bind_front_handler(&PageSession::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, size_t) {
    if (ec) return closed();
    if (done_) return;
    outboxBytes_ -= outbox_.front().size();
    outbox_.pop_front();
    if (!outbox_.empty()) return write();
    if (closing_) finish();
  }

  // The connection is over (closed by the page, failed, or shut down): its calls are cancelled
  // and its dispatcher goes to the reaper. Once only.
  void closed() {
    if (done_) return;
    done_ = true;
    outbox_.clear();
    outboxBytes_ = 0;
    pendingLogin_.reset();
    loginTimer_.cancel();
    if (waitingForLogin_) {
      waitingForLogin_ = false;
      --server_.pagesNotLoggedIn;
    }
    if (backend_) {
      size_t cancelled = backend_->dispatcher->Close();
      if (cancelled > 0)
        TESK_LOG("page connection closed: {} call(s) under way cancelled", cancelled);
      server_.reap(std::move(backend_));
    }
    if (counted_) server_.pagesChanged(false);
    server_.untrack(this);
  }

  Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  size_t outboxBytes_ = 0;
  std::unique_ptr<Backend> backend_;
  net::steady_timer loginTimer_;
  // The login waiting for its turn (id, arguments); a check of this page's running.
  std::optional<std::pair<std::string, std::string>> pendingLogin_;
  bool checking_ = false;
  int failures_ = 0;
  bool loggedIn_ = false;
  bool waitingForLogin_ = false;  // counted among the pages not logged in
  bool counted_ = false;
  bool closing_ = false;
  bool done_ = false;
};

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Impl& server, tcp::socket&& socket) : server_(server), stream_(std::move(socket)) {}

  void start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::read, shared_from_this()));
  }

  void shutdown() override {
    done_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    server_.untrack(this);
  }

  bool evictable() const override { return !done_; }

 private:
  void read() {
    if (done_) return;
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    stream_.expires_after(kRequestTime);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) return end();
    http::request<http::string_body> req = parser_->release();
    parser_.reset();

    auto host = single(req, http::field::host);
    if (!host || !server_.hostAllowed(*host)) {
      return respond(plainResponse(http::status::forbidden, req.version(), "forbidden host"),
                     false);
    }
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));

    if (path == "/ws" && websocket::is_upgrade(req)) {
      // Nothing says which check failed: the page that fails one has no business here.
      auto origin = single(req, http::field::origin);
      if (!origin || *origin != fmt::format("http://{}", *host) ||
          !server_.subprotocolsAllowed(req)) {
        return respond(plainResponse(http::status::forbidden, req.version(), "forbidden"), false);
      }
      if (server_.pagesNotLoggedIn >= kMaxPagesNotLoggedIn) {
        return respond(plainResponse(http::status::service_unavailable, req.version(),
                                     "too many pages waiting to log in"),
                       false);
      }
      return upgrade(std::move(req));
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res =
          plainResponse(http::status::method_not_allowed, req.version(), "method not allowed");
      res.set(http::field::allow, "GET, HEAD");
      return respond(std::move(res), req.keep_alive());
    }

    const PageFile* file = nullptr;
    const std::string key = pageFileKey(path);
    if (!key.empty()) {
      auto it = server_.options.files.find(key);
      if (it != server_.options.files.end()) file = &it->second;
    }
    if (file == nullptr) {
      return respond(plainResponse(http::status::not_found, req.version(), "not found"),
                     req.keep_alive());
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    secureHeaders(res);
    res.set(http::field::content_type, bsv(file->mime));
    if (req.method() == http::verb::head) {
      res.content_length(file->content.size());
    } else {
      res.body() = file->content;
      res.prepare_payload();
    }
    respond(std::move(res), req.keep_alive());
  }

  void upgrade(http::request<http::string_body> req) {
    done_ = true;
    server_.untrack(this);
    auto page = std::make_shared<PageSession>(server_, std::move(stream_));
    server_.track(page);
    page->start(std::move(req));
  }

  void respond(http::response<http::string_body>&& res, bool keepAlive) {
    res.keep_alive(keepAlive);
    auto held = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream_, *held,
                      [self = shared_from_this(), held](beast::error_code ec, size_t) {
                        self->onWrite(ec, held->need_eof());
                      });
  }

  void onWrite(beast::error_code ec, bool close) {
    if (ec || close) return end();
    read();
  }

  void end() {
    if (done_) return;
    done_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
    server_.untrack(this);
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool done_ = false;
};

}  // namespace

void PageServer::Impl::startWaitingLogins() {
  while (loginChecks < kMaxLoginChecks && !loginsWaiting.empty()) {
    auto next = loginsWaiting.front().lock();
    loginsWaiting.pop_front();
    if (next) next->runLogin();
  }
}

void PageServer::Impl::doAccept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: an idle connection gives one back, and the next try
      // waits, so the error does not spin.
      auto now = std::chrono::steady_clock::now();
      if (now - lastAcceptError > std::chrono::seconds(10)) {
        lastAcceptError = now;
        TESK_LOG("page server: accept failed: {}", ec.message());
      }
      evictOldest();
      acceptBackoff = std::min(acceptBackoff.count() == 0 ? kFirstAcceptBackoff : acceptBackoff * 2,
                               kMaxAcceptBackoff);
      acceptTimer.expires_after(acceptBackoff);
      acceptTimer.async_wait([this](beast::error_code timerEc) {
        if (!timerEc && acceptor.is_open()) doAccept();
      });
      return;
    }
    acceptBackoff = std::chrono::milliseconds(0);
    if (roomForOneMore()) {
      auto session = std::make_shared<HttpSession>(*this, std::move(socket));
      track(session);
      session->start();
    } else {
      beast::error_code ignored;
      socket.close(ignored);
    }
    doAccept();
  });
}

Result<std::unique_ptr<PageServer>> PageServer::Start(PageServerOptions options) {
  if (sodium_init() < 0) return fail("cannot initialise libsodium");
  // The connections' cap holds what others may take; the rest is for the change itself.
  if (auto raised = raiseDescriptorLimit(); !raised) {
    TESK_LOG("page server: {}", raised.error().text());
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);

  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  impl->token.assign(hex, sizeof raw * 2);
  sodium_memzero(hex, sizeof hex);

  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(fmt::format("cannot listen on 127.0.0.1:{}: {}", impl->options.port, ec.message()),
                ErrorKind::Io);
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->hostIp = fmt::format("127.0.0.1:{}", impl->port);
  impl->hostName = fmt::format("localhost:{}", impl->port);

  impl->reaper = std::thread([p = impl.get()] { p->reaperLoop(); });
  impl->doAccept();
  impl->ioThread = std::thread([p = impl.get()] {
    for (;;) {
      try {
        p->ioc.run();
        return;
      } catch (const std::exception& e) {
        TESK_LOG("page server: {}", e.what());
      }
    }
  });
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() { Stop(); }

uint16_t PageServer::Port() const { return impl_->port; }

std::string PageServer::Url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->token);
}

std::string PageServer::UrlLine() const { return "page: " + Url(); }

size_t PageServer::OpenPages() const { return impl_->openPages.load(); }

void PageServer::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stopMu);
    if (s.stopped) return;
    s.stopped = true;
  }
  // Everything the connections hold is touched on the I/O thread only.
  std::promise<void> closed;
  net::post(s.ioc, [&s, &closed] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.acceptTimer.cancel();
    std::vector<std::shared_ptr<Connection>> live;
    for (const auto& w : s.connections) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) c->shutdown();
    s.connections.clear();
    closed.set_value();
  });
  if (s.ioThread.joinable()) {
    closed.get_future().wait();
    s.ioc.stop();
    s.ioThread.join();
  }
  // Handlers still queued hold connections; destroying them hands any dispatcher left to the
  // reaper, which must still be running then.
  s.ioc.restart();
  s.ioc.poll();
  {
    std::lock_guard lock(s.reaperMu);
    s.reaperStopping = true;
  }
  s.reaperWake.notify_all();
  if (s.reaper.joinable()) s.reaper.join();
}

}  // namespace tesk::app
