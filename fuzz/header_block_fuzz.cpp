// Any bytes a page can send as the header block of its upgrade request, cut after the first empty
// line as the server reads it: the reader always ends; the origin it finds lies inside the block;
// and the block it hands the HTTP parser has no origin field left, for the reader and for the
// parser alike, so that no origin byte reaches the parser.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/header_block.h"

namespace {

namespace http = boost::beast::http;

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view block(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view block_end = "\r\n\r\n";
  const bool ended = block.find(block_end) != std::string_view::npos;
  if (ended) {
    block = block.substr(0, block.find(block_end) + block_end.size());
  }

  const auto origin = zorvat::raw_field_value(block, "origin");
  if (origin) {
    require(origin->data() >= block.data() && origin->data() + origin->size() <= block.data() + block.size());
    require(origin->empty() || (origin->front() != ' ' && origin->front() != '\t'));
  }

  const std::string kept = zorvat::without_field(block, "origin");
  require(origin ? kept.size() < block.size() : kept.size() <= block.size());
  require(!zorvat::raw_field_value(kept, "origin"));
  require(zorvat::without_field(kept, "origin") == kept);

  if (ended) {
    http::request_parser<http::empty_body> parser;
    boost::system::error_code error;
    parser.put(boost::asio::buffer(kept), error);
    require(error || !parser.is_header_done() || parser.get().count(http::field::origin) == 0);
  }
  return 0;
}
