/*
 * Reads PEM sections one at a time off the front of a text and writes them back. next_pem_section
 * skips lines until one starts with the begin prefix and checks that line's label. It then gathers
 * trimmed base64 lines until the matching end line and decodes them. The caller's view is advanced
 * past every line it reads, so repeated calls walk the text section by section. pem_encode writes
 * the reverse form with lines of 64 characters.
 */
#include "server/pem.h"

#include <fmt/format.h>

#include "util/base64.h"
#include "util/quoted.h"

namespace zorvat {
namespace {

constexpr std::string_view begin_prefix = "-----BEGIN";
constexpr std::string_view end_prefix = "-----END";
constexpr std::string_view dashes = "-----";
constexpr std::size_t max_base64_size = 256 * 1024 * 1024;
constexpr std::size_t line_width = 64;

std::string_view trim(std::string_view line) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = line.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  // first is a non-space position here, so find_last_not_of finds one at or after it and the
  // length is at least 1.
  return line.substr(first, line.find_last_not_of(space) - first + 1);
}

std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  // A text without a line feed is taken whole, which leaves the view empty for the next call.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return trim(line);
}

// "-----BEGIN " label "-----" with a label of at least one character.
std::optional<std::string_view> begin_label(std::string_view line) {
  if (!line.starts_with("-----BEGIN ") || !line.ends_with(dashes)) {
    return std::nullopt;
  }
  // The offset skips the prefix and its space. The label keeps the trailing dashes until the size
  // check shows at least one character before them: "-----BEGIN CERTIFICATE-----" gives
  // "CERTIFICATE", and "-----BEGIN -----" gives none.
  const auto label = line.substr(begin_prefix.size() + 1);
  if (label.size() <= dashes.size()) {
    return std::nullopt;
  }
  return label.substr(0, label.size() - dashes.size());
}

}  // namespace

std::expected<std::optional<PemSection>, std::string> next_pem_section(std::string_view& text) {
  std::string_view line;
  do {
    if (text.empty()) {
      return std::nullopt;
    }
    line = take_line(text);
  } while (!line.starts_with(begin_prefix));

  const auto label = begin_label(line);
  if (!label) {
    return std::unexpected(fmt::format("malformed begin line {}", quoted(line.substr(0, 80))));
  }
  const std::string end_line = fmt::format("-----END {}-----", *label);

  std::string base64;
  while (!text.empty()) {
    line = take_line(text);
    if (line == end_line) {
      auto der = base64_decode(base64);
      if (!der) {
        return std::unexpected(fmt::format("base64 decode error in {} section", *label));
      }
      return PemSection{std::string(*label), std::move(*der)};
    }
    // A begin or end line other than the expected one means this section has no end, so the loop
    // stops and the missing-end error follows.
    if (line.starts_with(begin_prefix) || line.starts_with(end_prefix)) {
      break;
    }
    if (base64.size() + line.size() > max_base64_size) {
      return std::unexpected(fmt::format("{} section larger than 256 MiB", *label));
    }
    base64 += line;
  }
  return std::unexpected(fmt::format("section end {} missing", quoted(end_line)));
}

std::string pem_encode(std::string_view label, ByteView der) {
  const std::string base64 = base64_encode(der);
  std::string text = fmt::format("-----BEGIN {}-----\n", label);
  // For example, 100 base64 characters give a line of 64 and a line of 36; empty content gives no
  // line between begin and end.
  for (std::size_t at = 0; at < base64.size(); at += line_width) {
    text += std::string_view(base64).substr(at, line_width);
    text += '\n';
  }
  text += fmt::format("-----END {}-----\n", label);
  return text;
}

}  // namespace zorvat
