/*
 * Builds compact JSON in one string. Each method appends its token and sets need_comma_, and the
 * next token's separate() reads that flag, so begin_object, key("a"), string("b"), key("c"),
 * boolean(true), end_object yields {"a":"b","c":true}. Every key and string goes through
 * append_string, which escapes it and records any invalid UTF-8. finish then hands over either the
 * text or an error.
 */
#include "util/json_writer.h"

#include "util/utf8.h"

namespace zorvat {

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_string(name);
  out_ += ':';
  // The value follows the colon directly, so no comma goes before it.
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  append_string(text);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
  return *this;
}

std::expected<std::string, std::string> JsonWriter::finish() && {
  if (invalid_utf8_) {
    return std::unexpected("text is not valid UTF-8");
  }
  return std::move(out_);
}

void JsonWriter::separate() {
  if (need_comma_) {
    out_ += ',';
  }
}

void JsonWriter::append_string(std::string_view text) {
  constexpr char hex[] = "0123456789abcdef";
  // The flag is sticky: one bad text fails the whole document at finish, even though its bytes are
  // still appended now.
  invalid_utf8_ = invalid_utf8_ || !is_valid_utf8(text);
  out_ += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out_ += "\\u00";
          out_ += hex[(c >> 4) & 0x0f];
          out_ += hex[c & 0x0f];
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
}

}  // namespace zorvat
