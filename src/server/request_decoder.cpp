/*
 * Decodes a request with a Boost.JSON basic_parser driven by RequestCollector, a handler that sees
 * the parse as a stream of events and keeps only the top-level values a request needs. The
 * collector tracks nesting depth itself and notes whether the top value is an object or an array.
 * It counts each known member of an object, records whether all of that member's values were
 * strings, and stores string text; nested content is skipped once its depth is checked. After a
 * complete parse with only white space left over, request() builds the variant from the object or
 * the array. A refusal in any callback sets a syntax error, which stops the parse.
 */
#include "server/request_decoder.h"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <string>
#include <vector>

namespace zorvat {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// The members of the request object that any variant reads.
enum class Member : std::uint8_t { Action, Id, Data, CertThumbprint, Other };

// The state of one known member: how often it appeared at the top level, whether every appearance
// was a string, and the text of its first value.
struct MemberValue {
  int count = 0;
  bool all_strings = true;
  std::string text;  // the first value, when it is a string
};

// Collects what decoding needs from the parser's events: the top-level members of an object or the
// elements of an array. Nested values are only checked for depth; their content is skipped.
class RequestCollector {
public:
  // The largest size_t means the handler puts no size limit on objects, arrays, keys or strings;
  // only depth is bounded here.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return open(Shape::Object, ec); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code& ec) { return open(Shape::Array, ec); }
  bool on_array_end(std::size_t, error_code&) { return close(); }

  // Key and string text can arrive in parts. Only parts at depth 1 are gathered, which are the
  // top-level keys and values, so nested text is never stored.
  bool on_key_part(json::string_view part, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(part.data(), part.size());
    }
    return true;
  }
  bool on_key(json::string_view part, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(part.data(), part.size());
      // Each top-level key sets the member that the next value belongs to; an unknown key maps to
      // Other, so its value is only checked.
      current_ = member_of(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, error_code&) {
    if (depth_ == 1) {
      string_.append(part.data(), part.size());
    }
    return true;
  }
  bool on_string(json::string_view part, std::size_t, error_code& ec) {
    if (depth_ > 1) {
      return true;
    }
    string_.append(part.data(), part.size());
    // scalar() has already raised the member's count, so a count of 1 means this is the member's
    // first value and its text is kept. For example, {"id":"a","id":"b"} keeps "a" with a count of
    // 2, which single_text later rejects.
    const bool accepted = scalar(true, ec);
    if (accepted && top_ == Shape::Array) {
      elements_.push_back(std::move(string_));
    } else if (accepted && current_ != Member::Other) {
      MemberValue& value = members_[static_cast<std::size_t>(current_)];
      if (value.count == 1) {
        value.text = std::move(string_);
      }
    }
    // string_ is cleared whether it was moved from or not kept, so the next value starts from
    // empty.
    string_.clear();
    return accepted;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  // Numbers, booleans and null are non-string scalars: they fail the array form and mark an object
  // member as not all strings.
  bool on_int64(std::int64_t, json::string_view, error_code& ec) { return scalar(false, ec); }
  bool on_uint64(std::uint64_t, json::string_view, error_code& ec) { return scalar(false, ec); }
  bool on_double(double, json::string_view, error_code& ec) { return scalar(false, ec); }
  bool on_bool(bool, error_code& ec) { return scalar(false, ec); }
  bool on_null(error_code& ec) { return scalar(false, ec); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

  [[nodiscard]] std::optional<Request> request() &&;

private:
  enum class Shape : std::uint8_t { None, Object, Array };

  static Member member_of(std::string_view key) {
    if (key == "action") return Member::Action;
    if (key == "id") return Member::Id;
    if (key == "data") return Member::Data;
    if (key == "cert_thumbprint") return Member::CertThumbprint;
    return Member::Other;
  }

  // Every refusal is reported as a syntax error, and decode_request only checks whether ec is set.
  static bool refuse(error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  // A container opened at depth 1 counts as a non-string value of the current member, or fails the
  // array form. Depth rises after that check, so the request object is level 1: a container opened
  // at depth 127 reaches 128 and is refused.
  bool open(Shape shape, error_code& ec) {
    if (depth_ == 0) {
      top_ = shape;
    } else if (depth_ == 1 && !record_value(false)) {
      return refuse(ec);
    }
    if (++depth_ > MAX_REQUEST_DEPTH) {
      return refuse(ec);
    }
    return true;
  }

  // Closing only lowers the depth; top_ keeps the shape of the top value for request().
  bool close() {
    --depth_;
    return true;
  }

  // A value that is not an object or an array.
  bool scalar(bool is_string, error_code& ec) {
    // Depth 0 means the whole request is a bare scalar with no container around it.
    if (depth_ == 0) {
      return refuse(ec);  // the request is a bare string, number, boolean or null
    }
    if (depth_ == 1 && !record_value(is_string)) {
      return refuse(ec);
    }
    return true;
  }

  // A value at the top level of the request. In the array form every element must be a text.
  bool record_value(bool is_string) {
    // In the array form members_ stays untouched and only string elements pass.
    if (top_ == Shape::Array) {
      return is_string;
    }
    // Values of Other members pass without being counted, and so do values that come before any
    // key sets current_.
    if (current_ != Member::Other) {
      MemberValue& value = members_[static_cast<std::size_t>(current_)];
      ++value.count;
      value.all_strings = value.all_strings && is_string;
    }
    return true;
  }

  // Takes the member's text when it stands exactly once and is a string.
  std::optional<std::string> single_text(Member member) {
    MemberValue& value = members_[static_cast<std::size_t>(member)];
    if (value.count != 1 || !value.all_strings) {
      return std::nullopt;
    }
    // The text is moved out, and from_object reads each member at most once.
    return std::move(value.text);
  }

  std::optional<Request> from_object();
  std::optional<Request> from_array();

  std::size_t depth_ = 0;
  Shape top_ = Shape::None;
  Member current_ = Member::Other;
  std::string key_;
  std::string string_;
  std::array<MemberValue, 4> members_;
  std::vector<std::string> elements_;
};

// A bare scalar is refused at depth 0, so after a complete parse top_ is either Object or Array.
std::optional<Request> RequestCollector::request() && {
  return top_ == Shape::Object ? from_object() : from_array();
}

std::optional<Request> RequestCollector::from_object() {
  const auto action = single_text(Member::Action);
  const auto id = single_text(Member::Id);
  if (!action || !id) {
    return std::nullopt;
  }
  // ping and list-certs need only id, so data and cert_thumbprint are not checked for them, even
  // when repeated or not strings.
  if (*action == "ping") {
    return Request{Request::Ping{*id}};
  }
  if (*action == "list-certs") {
    return Request{Request::ListCerts{*id}};
  }
  if (*action != "sign") {
    return std::nullopt;
  }
  // sign also needs data and cert_thumbprint, each appearing once and as a string.
  auto data = single_text(Member::Data);
  auto thumbprint = single_text(Member::CertThumbprint);
  if (!data || !thumbprint) {
    return std::nullopt;
  }
  return Request{Request::Sign{*id, std::move(*data), std::move(*thumbprint)}};
}

std::optional<Request> RequestCollector::from_array() {
  // The action fixes the number of elements: two for ping and list-certs, four for sign, as in
  // ["sign","7","AAA=","ab12"].
  if (elements_.empty()) {
    return std::nullopt;
  }
  const std::string& action = elements_[0];
  if (elements_.size() == 2 && action == "ping") {
    return Request{Request::Ping{std::move(elements_[1])}};
  }
  if (elements_.size() == 2 && action == "list-certs") {
    return Request{Request::ListCerts{std::move(elements_[1])}};
  }
  if (elements_.size() == 4 && action == "sign") {
    return Request{Request::Sign{std::move(elements_[1]), std::move(elements_[2]), std::move(elements_[3])}};
  }
  return std::nullopt;
}

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<Request> decode_request(std::string_view text) {
  json::parse_options options;
  options.max_depth = MAX_REQUEST_DEPTH + 1;  // the collector enforces the exact limit
  json::basic_parser<RequestCollector> parser(options);

  error_code ec;
  // With more set to false the input is taken as complete. The parser can stop after the first
  // value, leaving used short of the text's end.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) {
    return std::nullopt;
  }
  // Only JSON white space may follow the value, so a trailing word or a second value gives no
  // request.
  for (const char c : text.substr(used)) {
    if (!is_json_whitespace(c)) {
      return std::nullopt;
    }
  }
  return std::move(parser.handler()).request();
}

}  // namespace zorvat
