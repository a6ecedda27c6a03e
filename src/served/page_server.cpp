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
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/path_dialogs.h"
#include "core/log.h"
#include "core/rules.h"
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
};

struct PageServer::Impl {
  PageServerOptions options;
  PathDialogs cancelledDialogs{""};
  std::string token;
  uint16_t port = 0;
  std::string hostIp, hostName;  // "127.0.0.1:PORT", "localhost:PORT"

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread ioThread;

  // I/O thread only.
  std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> connections;
  std::atomic<size_t> openPages{0};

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

  bool tokenMatches(std::string_view offered) const {
    if (offered.size() != token.size()) return false;
    return sodium_memcmp(offered.data(), token.data(), token.size()) == 0;
  }

  // Sec-WebSocket-Protocol may come as one comma-separated list or as several headers.
  template <class Fields>
  bool subprotocolsAllowed(const Fields& fields) const {
    bool version = false, tokenOk = false;
    auto range = fields.equal_range(http::field::sec_websocket_protocol);
    for (auto it = range.first; it != range.second; ++it) {
      std::string_view list(it->value().data(), it->value().size());
      while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = trimSpace(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item == kSubprotocol) {
          version = true;
        } else if (item.starts_with(kTokenPrefix) &&
                   tokenMatches(item.substr(kTokenPrefix.size()))) {
          tokenOk = true;
        }
      }
    }
    return version && tokenOk;
  }

  void track(const std::shared_ptr<Connection>& c) { connections.insert(c); }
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

  void doAccept();
};

namespace {

using Impl = PageServer::Impl;

class PageSession : public Connection, public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(Impl& server, beast::tcp_stream&& stream) : server_(server), ws_(std::move(stream)) {}

  ~PageSession() override {
    // Handed to the reaper when the connection closed; still here only when the server is torn
    // down with this connection never closed, and then nothing is left to wait for on the I/O
    // thread.
    if (backend_) backend_->dispatcher->Close();
  }

  void start(http::request<http::string_body> req) {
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
    if (ec) return closed();
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      send("", refusal("a message must be a text frame", FailureKind::InvalidInput));
      return read();
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    handle(text);
    read();
  }

  void handle(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    std::string id;
    if (j.is_object() && j.contains("id") && j["id"].is_string()) id = j["id"].get<std::string>();
    if (j.is_discarded() || !j.is_object()) {
      return send(id, refusal("the message is not a JSON object", FailureKind::InvalidInput));
    }
    if (!j.contains("id") || !j["id"].is_string()) {
      return send(id, refusal("the message has no text id", FailureKind::InvalidInput));
    }
    if (!j.contains("name") || !j["name"].is_string()) {
      return send(id, refusal("the message names no operation", FailureKind::InvalidInput));
    }
    if (!j.contains("args") || !j["args"].is_array()) {
      return send(id, refusal("the message's args is not an array", FailureKind::InvalidInput));
    }
    std::string name = j["name"].get<std::string>();
    if (!loggedIn_ && name != "Login") {
      return send(id, refusal("log in first", FailureKind::Authentication));
    }
    if (!backend_) return;
    const bool isLogin = name == "Login";
    std::weak_ptr<PageSession> self = weak_from_this();
    auto executor = ws_.get_executor();
    backend_->dispatcher->Dispatch(
        std::move(name), j["args"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        [self, executor, id, isLogin](Answer answer) {
          // From a worker thread: the answer goes out on the connection's own strand.
          net::post(executor, [self, id, isLogin, answer = std::move(answer)]() {
            auto session = self.lock();
            if (!session || session->done_) return;
            if (isLogin && answer.ok) session->loggedIn_ = true;
            session->send(id, answer);
          });
        },
        id);
  }

  void send(std::string_view id, const Answer& answer) {
    if (done_) return;
    outbox_.push_back(answerText(id, answer));
    if (outbox_.size() == 1) write();
  }

  void write() {
    ws_.async_write(net::buffer(outbox_.front()),
                    beast::bind_front_handler(&PageSession::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, size_t) {
    if (ec) return closed();
    outbox_.pop_front();
    if (!outbox_.empty()) write();
  }

  // The connection is over (closed by the page, failed, or shut down): its calls are cancelled
  // and its dispatcher goes to the reaper. Once only.
  void closed() {
    if (done_) return;
    done_ = true;
    outbox_.clear();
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
  std::unique_ptr<Backend> backend_;
  bool loggedIn_ = false;
  bool counted_ = false;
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
      return upgrade(std::move(req));
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res =
          plainResponse(http::status::method_not_allowed, req.version(), "method not allowed");
      res.set(http::field::allow, "GET, HEAD");
      return respond(std::move(res), req.keep_alive());
    }

    const PageFile* file = nullptr;
    std::string key;
    if (path == "/" || path == "/index.html") {
      key = "index.html";
    } else if (path.starts_with("/assets/") && path.size() > 8) {
      key = std::string(path.substr(1));
    }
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

void PageServer::Impl::doAccept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      auto session = std::make_shared<HttpSession>(*this, std::move(socket));
      track(session);
      session->start();
    }
    doAccept();
  });
}

Result<std::unique_ptr<PageServer>> PageServer::Start(PageServerOptions options) {
  if (sodium_init() < 0) return fail("cannot initialise libsodium");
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
