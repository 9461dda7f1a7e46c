#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zorvat {

// Compact JSON as the replies and the audit records are written: no white space between tokens,
// strings escaped with the short forms \" \\ \b \t \n \f \r, every other control character as
// \u00xx (lower-case hex), and everything else, U+007F and non-ASCII included, as raw UTF-8.
//
// The caller writes keys and values in order; the writer adds the separators. A text that is not
// valid UTF-8 cannot be written as JSON: it makes `finish` fail instead of producing broken output.
class JsonWriter {
public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);

  [[nodiscard]] std::expected<std::string, std::string> finish() &&;

private:
  void separate();
  void append_string(std::string_view text);

  std::string out_;
  bool need_comma_ = false;
  bool invalid_utf8_ = false;
};

}  // namespace zorvat
