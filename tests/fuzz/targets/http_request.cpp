// A request to the served page as far as the program's own code reads it: the HTTP parser
// (Beast's) hands over the target and the headers, and the program picks the file and checks
// the WebSocket's subprotocols and token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "served/page_server.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec && ec != http::error::need_more) return 0;
  if (!parser.is_header_done()) return 0;
  const auto& req = parser.get();
  std::string_view target(req.target().data(), req.target().size());
  (void)tesk::app::pageFileKey(target.substr(0, target.find('?')));
  std::vector<std::string_view> values;
  auto range = req.equal_range(http::field::sec_websocket_protocol);
  for (auto it = range.first; it != range.second; ++it) {
    values.emplace_back(it->value().data(), it->value().size());
  }
  (void)tesk::app::offersPageSubprotocols(values, std::string(64, 'a'));
  (void)tesk::app::offersPageSubprotocols(values, "");
  return 0;
}
