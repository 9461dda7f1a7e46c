/*
 * Checks and repairs UTF-8 by walking the bytes one sequence at a time. next_sequence sorts the
 * sequence at a position into a whole valid character or a maximal invalid subsequence, and both
 * public functions advance by the length it reports. is_valid_utf8 stops at the first invalid
 * sequence. to_valid_utf8 copies valid sequences and writes one U+FFFD for each invalid one.
 */
#include "inkord/utf8.h"

#include <cstddef>

namespace zorvat::inkord {
namespace {

struct Sequence {
  std::size_t length;  // bytes of the character, or of the maximal invalid subsequence
  bool valid;
};

// The well-formed byte sequences of the Unicode standard (table 3-7): the second byte's range
// depends on the lead byte, every later byte is 80..BF.
Sequence next_sequence(std::string_view bytes, std::size_t pos) {
  // Precondition: pos < bytes.size(), which the loops of both callers keep.
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) {
    return {1, true};
  }
  std::size_t trailing = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    trailing = 1;
  } else if (lead == 0xe0) {
    trailing = 2;
    low = 0xa0;
  } else if (lead == 0xed) {
    trailing = 2;
    high = 0x9f;
  } else if (lead >= 0xe1 && lead <= 0xef) {
    trailing = 2;
  } else if (lead == 0xf0) {
    trailing = 3;
    low = 0x90;
  } else if (lead == 0xf4) {
    trailing = 3;
    high = 0x8f;
  } else if (lead >= 0xf1 && lead <= 0xf3) {
    trailing = 3;
  } else {
    // Leads 80..C1 and F5..FF are refused on their own and cover one byte.
    return {1, false};
  }
  // Only the second byte uses the narrowed range, and the bounds reset to 80..BF after it.
  // Example: E0 9F fails at k=1 (9F < A0) and reports length 1, so the next scan starts at 9F. A
  // truncated E2 82 at the end reports length 2 and gets a single replacement.
  for (std::size_t k = 1; k <= trailing; ++k) {
    if (pos + k >= bytes.size()) {
      return {k, false};
    }
    const auto byte = static_cast<unsigned char>(bytes[pos + k]);
    if (byte < low || byte > high) {
      return {k, false};
    }
    low = 0x80;
    high = 0xbf;
  }
  return {trailing + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence sequence = next_sequence(bytes, pos);
    if (!sequence.valid) {
      return false;
    }
    pos += sequence.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence sequence = next_sequence(bytes, pos);
    if (sequence.valid) {
      text.append(bytes.substr(pos, sequence.length));
    } else {
      // Each invalid sequence covers at least one byte, so pos always advances.
      text.append("\xEF\xBF\xBD");
    }
    pos += sequence.length;
  }
  return text;
}

}  // namespace zorvat::inkord
