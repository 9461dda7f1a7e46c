#pragma once

#include <filesystem>
#include <string>

namespace zorvat::platform {

// The file: URI of an absolute path, every byte of each path segment outside the RFC 3986
// unreserved set percent-encoded.
[[nodiscard]] std::string file_uri(const std::filesystem::path& path);

// Asks the file manager to show `file` selected in its folder: org.freedesktop.FileManager1's
// ShowItems on the session bus, sent by a dbus-send child that is neither waited for nor left as a
// zombie. Its output goes nowhere, so a missing bus or file manager leaves no trace.
void show_in_file_manager(const std::filesystem::path& file);

}  // namespace zorvat::platform
