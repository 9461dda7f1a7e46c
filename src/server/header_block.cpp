#include "server/header_block.h"

#include <boost/beast/core/string.hpp>

namespace zorvat {
namespace {

constexpr std::string_view line_end = "\r\n";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One field: its bytes from the name to the end of its last folded line, CR LF excluded, and
// where the next line starts.
struct Field {
  std::string_view text;
  std::size_t next = 0;

  [[nodiscard]] std::string_view name() const { return text.substr(0, text.find(':')); }
};

// The field that starts at `start`, or none at the empty line that ends the block (or at a block
// cut short).
std::optional<Field> field_at(std::string_view block, std::size_t start) {
  std::size_t end = block.find(line_end, start);
  if (end == std::string_view::npos || end == start) {
    return std::nullopt;
  }
  while (end + line_end.size() < block.size() && is_blank(block[end + line_end.size()])) {
    const std::size_t folded_end = block.find(line_end, end + line_end.size());
    if (folded_end == std::string_view::npos) {
      break;
    }
    end = folded_end;
  }
  return Field{block.substr(start, end - start), end + line_end.size()};
}

// Where the first field starts: after the request line.
std::size_t first_field_start(std::string_view block) {
  const std::size_t request_line_end = block.find(line_end);
  return request_line_end == std::string_view::npos ? block.size() : request_line_end + line_end.size();
}

bool is_named(const Field& field, std::string_view name) { return boost::beast::iequals(field.name(), name); }

}  // namespace

std::optional<std::string_view> raw_field_value(std::string_view header_block, std::string_view name) {
  for (auto field = field_at(header_block, first_field_start(header_block)); field;
       field = field_at(header_block, field->next)) {
    if (!is_named(*field, name) || field->name().size() == field->text.size()) {
      continue;
    }
    std::string_view value = field->text.substr(field->name().size() + 1);
    while (!value.empty() && is_blank(value.front())) {
      value.remove_prefix(1);
    }
    return value;
  }
  return std::nullopt;
}

std::string without_field(std::string_view header_block, std::string_view name) {
  std::size_t start = first_field_start(header_block);
  std::string kept(header_block.substr(0, start));
  for (auto field = field_at(header_block, start); field; field = field_at(header_block, start)) {
    if (!is_named(*field, name)) {
      kept += header_block.substr(start, field->next - start);
    }
    start = field->next;
  }
  kept += header_block.substr(start);
  return kept;
}

}  // namespace zorvat
