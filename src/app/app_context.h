#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/app_version.h"
#include "util/bytes.h"

namespace zorvat {

inline constexpr std::string_view PRODUCT_TITLE = "Zorvat İmza Aracı";
inline constexpr std::string_view APP_IDENTIFIER = "com.zorvat.qes-helper";
inline constexpr std::string_view PACKAGE_NAME = "zorvat-qes-helper";
inline constexpr std::string_view APP_CSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Each occurrence in a served page is replaced by a fresh nonce, which also goes into the policy.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__ZORVAT_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__ZORVAT_STYLE_NONCE__";

inline constexpr std::array<std::string_view, 5> BUNDLE_ICONS = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};
inline constexpr std::array<std::string_view, 1> EXTERNAL_BINARIES = {"binaries/inkord"};

// One slot of the generated perfect-hash table of embedded files.
struct AssetSlot {
  std::string_view key;  // "/" + path in the front-end folder; empty in a free slot
  std::span<const std::uint8_t> brotli;
  std::size_t decoded_size = 0;
  bool page = false;  // an HTML file: it has a hash list of its own
  std::span<const std::string_view> page_script_hashes;
};

enum class CspDirective { ScriptSrc, StyleSrc };

struct CspHash {
  CspDirective directive;
  std::string_view source;  // e.g. 'sha256-...'
};

// The front-end folder, compressed at build time and decoded afresh at every lookup. Read-only;
// safe from any thread.
class EmbeddedAssets {
public:
  constexpr EmbeddedAssets(std::span<const AssetSlot> slots, std::uint64_t seed,
                           std::span<const std::string_view> script_hashes)
      : slots_(slots), seed_(seed), script_hashes_(script_hashes) {}

  // Exact key match.
  [[nodiscard]] std::optional<Bytes> get(std::string_view key) const;
  [[nodiscard]] std::vector<std::pair<std::string_view, Bytes>> entries() const;
  // The global hash sources, then those of the page `key` (none for a key without a list).
  [[nodiscard]] std::vector<CspHash> csp_hashes(std::string_view key) const;

private:
  [[nodiscard]] const AssetSlot* find(std::string_view key) const;

  std::span<const AssetSlot> slots_;
  std::uint64_t seed_;
  std::span<const std::string_view> script_hashes_;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // rows from the top, 8 bits per channel
  int width = 0;
  int height = 0;
};

// Generated at build time from pin-dialog/ and icons/32x32.png.
extern const EmbeddedAssets EMBEDDED_ASSETS;
extern const WindowIcon DEFAULT_WINDOW_ICON;

// The fixed description of the helper that the shell is built with.
struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view csp;
  EmbeddedAssets assets;
  WindowIcon default_window_icon;
  std::span<const std::string_view> bundle_icons;
  std::span<const std::string_view> external_binaries;
};

[[nodiscard]] AppContext build_app_context(const EmbeddedAssets& assets);

struct ServedAsset {
  Bytes body;
  std::string_view mime_type;
  std::optional<std::string> content_security_policy;  // pages only
};

// What the shell serves for `key`: the decoded bytes, and for a page (a key ending in ".html") the
// text with fresh nonces in place of the placeholders and the policy that admits them.
[[nodiscard]] std::optional<ServedAsset> serve_asset(const AppContext& context, std::string_view key);

}  // namespace zorvat
