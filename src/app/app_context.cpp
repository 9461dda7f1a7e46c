/*
 * Serves the front-end files built into the helper. A key is hashed with the table's seed to find
 * its slot, and the slot's Brotli bytes are decoded anew on every request. A page also has its
 * nonce placeholders replaced and gets a content security policy: the configured one plus those
 * nonces and the matching script hashes. build_app_context bundles the fixed product constants
 * with the asset table, and shell_content hands the shell a serve callback over a copy of that
 * context.
 */
#include "app/app_context.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/random.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include "app/asset_hash.h"
#include "util/fatal.h"

namespace zorvat {
namespace {

// Decodes into a buffer of exactly decoded_size bytes; a Brotli failure or a shorter output ends
// the process through fatal.
Bytes decode(const AssetSlot& slot) {
  Bytes bytes(slot.decoded_size);
  std::size_t size = bytes.size();
  if (BrotliDecoderDecompress(slot.brotli.size(), slot.brotli.data(), &size, bytes.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != bytes.size()) {
    fatal(fmt::format("embedded asset {} does not decode", slot.key));
  }
  return bytes;
}

// 8 bytes from the system's entropy source, as an unsigned number in decimal.
std::string fresh_nonce() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted, so the loop asks again for the
  // rest; an EINTR failure adds nothing and retries.
  while (filled < sizeof value) {
    const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got < 0 && errno != EINTR) {
      fatal(fmt::format("getrandom failed: {}", std::strerror(errno)));
    }
    filled += got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  return std::to_string(value);
}

// Replaces every occurrence of `placeholder` with a nonce of its own and gives the nonces.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder) {
  std::vector<std::string> nonces;
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
    nonces.push_back(fresh_nonce());
    text.replace(at, placeholder.size(), nonces.back());
    // The search resumes after the inserted digits, so a page with two placeholders gets two
    // nonces, in order of appearance.
    at += nonces.back().size();
  }
  return nonces;
}

// Only spaces are trimmed, and tabs stay; an all-space piece becomes empty and page_policy drops
// it.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string page_policy(std::string_view csp, const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces, const std::vector<CspHash>& hashes) {
  std::vector<std::string> directives;
  // The `<=` lets the piece after the last ';' be read too; empty pieces, as from "a;;b" or a
  // trailing ';', are skipped.
  for (std::size_t start = 0; start <= csp.size();) {
    const std::size_t end = std::min(csp.find(';', start), csp.size());
    std::string directive(trim(csp.substr(start, end - start)));
    start = end + 1;
    if (directive.empty()) {
      continue;
    }
    // The name is the text up to the first space. Only script-src and style-src get extras: their
    // own nonces, then hashes of the matching kind. For example, "script-src 'self'" with nonce 42
    // becomes "script-src 'self' 'nonce-42'"; other directives pass unchanged.
    const std::string_view name = std::string_view(directive).substr(0, directive.find(' '));
    const bool script = name == "script-src";
    if (script || name == "style-src") {
      const auto kind = script ? CspDirective::ScriptSrc : CspDirective::StyleSrc;
      for (const auto& nonce : script ? script_nonces : style_nonces) {
        directive += fmt::format(" 'nonce-{}'", nonce);
      }
      for (const auto& hash : hashes) {
        if (hash.directive == kind) {
          directive += fmt::format(" {}", hash.source);
        }
      }
    }
    directives.push_back(std::move(directive));
  }
  return fmt::format("{}", fmt::join(directives, "; "));
}

// The type is chosen by suffix alone; anything not .html, .js or .css is served as
// application/octet-stream.
std::string_view mime_type_of(std::string_view key) {
  if (key.ends_with(".html")) {
    return "text/html";
  }
  if (key.ends_with(".js")) {
    return "text/javascript";
  }
  if (key.ends_with(".css")) {
    return "text/css";
  }
  return "application/octet-stream";
}

}  // namespace

const AssetSlot* EmbeddedAssets::find(std::string_view key) const {
  if (slots_.empty()) {
    return nullptr;
  }
  // Masks the seeded hash down to a slot index: with 8 slots the mask is 7, so only the low three
  // bits count.
  const AssetSlot& slot = slots_[asset_key_hash(key, seed_) & (slots_.size() - 1)];
  // An unknown key still lands on some slot, so the stored key must match; the empty check keeps a
  // free slot from answering the empty key.
  return !slot.key.empty() && slot.key == key ? &slot : nullptr;
}

std::optional<Bytes> EmbeddedAssets::get(std::string_view key) const {
  if (const AssetSlot* slot = find(key)) {
    return decode(*slot);
  }
  return std::nullopt;
}

// Decodes every occupied slot, so each call pays for decompressing the whole folder.
std::vector<std::pair<std::string_view, Bytes>> EmbeddedAssets::entries() const {
  std::vector<std::pair<std::string_view, Bytes>> all;
  for (const auto& slot : slots_) {
    if (!slot.key.empty()) {
      all.emplace_back(slot.key, decode(slot));
    }
  }
  return all;
}

std::vector<CspHash> EmbeddedAssets::csp_hashes(std::string_view key) const {
  std::vector<CspHash> hashes;
  for (const auto source : script_hashes_) {
    hashes.push_back({CspDirective::ScriptSrc, source});
  }
  // Page hashes are added only for a slot marked as a page; the global hashes come first either
  // way.
  if (const AssetSlot* slot = find(key); slot != nullptr && slot->page) {
    for (const auto source : slot->page_script_hashes) {
      hashes.push_back({CspDirective::ScriptSrc, source});
    }
  }
  return hashes;
}

AppContext build_app_context(const EmbeddedAssets& assets) {
  return {
      .product_name = PRODUCT_TITLE,
      .version = APP_VERSION,
      .identifier = APP_IDENTIFIER,
      .package_name = PACKAGE_NAME,
      .csp = APP_CSP,
      .assets = assets,
      .default_window_icon = DEFAULT_WINDOW_ICON,
      .bundle_icons = BUNDLE_ICONS,
      .external_binaries = EXTERNAL_BINARIES,
  };
}

std::optional<shell::ServedAsset> serve_asset(const AppContext& context, std::string_view key) {
  auto bytes = context.assets.get(key);
  if (!bytes) {
    return std::nullopt;
  }
  // Every asset starts with no policy; only the .html path below sets one.
  shell::ServedAsset served{.body = std::move(*bytes), .mime_type = mime_type_of(key), .content_security_policy = {}};
  if (!key.ends_with(".html")) {
    return served;
  }
  std::string text(as_text(served.body));
  // Script placeholders are filled before style ones, and both nonce lists go into this response's
  // policy alone, so each request gets new values.
  const auto script_nonces = fill_nonces(text, SCRIPT_NONCE_PLACEHOLDER);
  const auto style_nonces = fill_nonces(text, STYLE_NONCE_PLACEHOLDER);
  served.content_security_policy =
      page_policy(context.csp, script_nonces, style_nonces, context.assets.csp_hashes(key));
  served.body.assign(text.begin(), text.end());
  return served;
}

// The lambda captures the context by value, so the callback holds its own AppContext copy.
shell::Content shell_content(const AppContext& context) {
  return {
      .serve = [context](std::string_view key) { return serve_asset(context, key); },
      .window_icon = context.default_window_icon,
  };
}

}  // namespace zorvat
