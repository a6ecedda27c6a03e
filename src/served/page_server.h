// The page served to a browser on this machine: its files over HTTP on 127.0.0.1 only, and its
// operations over one WebSocket per page, each page with its own Dispatcher behind a
// login of its own. A fresh random token, handed over in the page's address, is what lets a page
// open its WebSocket; the Host and Origin checks keep other sites and rebinding names out.
//
// HTTP: GET and HEAD only; "/" and "/index.html" give index.html, "/assets/<name>" the built
// assets, anything else 404; a Host other than 127.0.0.1:PORT or localhost:PORT gets 403.
// WebSocket: "GET /ws", Origin http://127.0.0.1:PORT or http://localhost:PORT matching the Host,
// subprotocols "tesk.v1" and "tesk-token.<token>". Text frames of JSON, at most 8 MiB:
//   page -> program {"id":"...","name":"<operation>","args":[...]}
//   program -> page {"id":"...","ok":true|false,"payload":"<the result's JSON text, or
//                    failureJson of the failure>"}
// Until a Login call of that connection has answered ok, every other call but GetPreferences and
// SavePreferences (the login page's language and theme) is refused at once with kind
// "authentication" and runs nothing. A message is read with the guarded parser (no
// deeper than kMaxJsonDepth); one that is not is answered as invalid input, and the connection
// goes on; a frame over 8 MiB ends its connection with close code 1009.
//
// What anyone on this machine may open is bounded, so the change running beside it keeps its
// descriptors and memory: at most 128 connections (the oldest not yet a page makes room), at most
// 16 pages not logged in (one more is answered 503), one login in flight per page and two
// password checks at once across pages, a wait before a page's next login that doubles with each
// of its failures (and grows with failures across pages), a page closed after five failures, and
// at most 32 MiB of answers a page has not read before it is closed. A failed accept (no
// descriptor left) is retried after a growing pause; starting raises the descriptor limit to the
// most the system allows.
//
// One I/O thread serves every connection; the calls run on each connection's dispatcher. Closing
// a connection cancels its calls under way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs.h"
#include "base/error.h"

namespace tesk::app {

struct PageFile {
  std::string content;
  std::string mime;  // the Content-Type it is served with
};

// Keyed by the path the browser asks for below the root, without the leading slash:
// "index.html", "assets/index-1a2b.js".
using PageFiles = std::map<std::string, PageFile>;

// The Content-Type for a file name, by its extension (application/octet-stream when unknown).
std::string_view mimeTypeFor(std::string_view name);

// One text message of a page as read from its WebSocket: the call it asks for, or the text it is
// refused with (kind invalid input) and the id that refusal is answered under. Pure, any thread.
struct PageMessage {
  std::string id;
  std::string name;
  std::string argsJson;  // the arguments' JSON array as text
  std::string refusal;   // empty when the message is a call
};
PageMessage readPageMessage(std::string_view text);

// The key of PageFiles a request's path (its target without the query) asks for: "index.html"
// for "/" and "/index.html", "assets/NAME" for "/assets/NAME", empty for anything else.
std::string pageFileKey(std::string_view path);
// Whether the values of a request's Sec-WebSocket-Protocol headers (each a comma-separated list)
// offer both "tesk.v1" and "tesk-token.<token>"; compared in constant time, never for an empty
// token.
bool offersPageSubprotocols(const std::vector<std::string_view>& values, std::string_view token);

struct PageServerOptions {
  // 0 picks a free port.
  uint16_t port = 0;
  PageFiles files;
  // The file dialogs every page's operations use; must outlive the server and be callable from any
  // thread. Null: every dialog answers as cancelled.
  Dialogs* dialogs = nullptr;
  // Called on the I/O thread each time a page's WebSocket opens or closes, with the number open.
  std::function<void(size_t)> onPagesChanged;
  // The Dispatcher's worker count for each page (tests may lower it).
  size_t workersPerPage = 0;
};

class PageServer {
 public:
  // Binds 127.0.0.1 and starts serving on a thread of its own.
  static Result<std::unique_ptr<PageServer>> Start(PageServerOptions options);
  // Stop()s.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  uint16_t Port() const;
  // http://127.0.0.1:PORT/#token=TOKEN: what opens the page. Holds the token: never log it.
  std::string Url() const;
  // The line the program prints: "page: " followed by Url().
  std::string UrlLine() const;
  // The pages whose WebSocket is open now.
  size_t OpenPages() const;

  // Closes the listening socket and every connection (cancelling their calls), then waits for
  // the calls to end. Idempotent; not from the I/O thread (not from onPagesChanged).
  void Stop();

  struct Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesk::app
