#pragma once

#include <string_view>

namespace zorvat::inkord {

// Writes the text and one line feed to the file descriptor in full. A failed write is dropped: no
// output failure changes what the signer reports through its exit code.
void write_line(int fd, std::string_view text);

}  // namespace zorvat::inkord
