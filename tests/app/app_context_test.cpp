/*
 * Tests the embedded page assets and the application context built from them. Asset bodies are
 * compared byte for byte with the source-tree files, read through source_file. The page's policy
 * header is checked against a script hash computed here with script_hash_source and against a
 * nonce pulled out of each served header. The context's product data and its 32 by 32 RGBA icon
 * are checked value by value.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "util/base64.h"
#include "util/openssl.h"

namespace zorvat {
namespace {

std::string source_file(const std::string& path) {
  // A missing file yields an empty string, so the test fails at the comparison rather than at the
  // read.
  std::ifstream in(std::string(ZORVAT_SOURCE_DIR) + "/" + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string script_hash_source(std::string_view bytes) {
  // This is the hash-source form: 8 characters of prefix, 44 of Base64 for the 32-byte digest and
  // a closing quote, 53 in all.
  return "'sha256-" + base64_encode(sha256(as_bytes(bytes))) + "'";
}

TEST(EmbeddedAssets, HoldExactlyTheTwoPageFilesUnderTheirKeys) {
  const auto html = EMBEDDED_ASSETS.get("/index.html");
  const auto script = EMBEDDED_ASSETS.get("/pin-dialog.js");
  ASSERT_TRUE(html && script);
  EXPECT_EQ(as_text(*html), source_file("pin-dialog/index.html"));
  EXPECT_EQ(as_text(*script), source_file("pin-dialog/pin-dialog.js"));

  // Lookups are exact: no missing slash, query, case change, shortened name, trailing slash or dot
  // segment reaches a file.
  for (const std::string_view key : {"index.html", "/index.html?token=a", "/INDEX.HTML", "/", "", "/index.htm",
                                     "/pin-dialog.js/", "/../pin-dialog/index.html"}) {
    EXPECT_FALSE(EMBEDDED_ASSETS.get(key)) << key;
  }
  const auto entries = EMBEDDED_ASSETS.entries();
  ASSERT_EQ(entries.size(), 2u);
}

TEST(EmbeddedAssets, HashSourcesAreTheScriptHashThenThePagesOwnEmptyList) {
  const auto expected = script_hash_source(source_file("pin-dialog/pin-dialog.js"));
  ASSERT_EQ(expected.size(), 53u);
  // Every key, even one with no asset, gets exactly the script's hash source.
  for (const std::string_view key : {"/index.html", "/pin-dialog.js", "/nothing"}) {
    const auto hashes = EMBEDDED_ASSETS.csp_hashes(key);
    ASSERT_EQ(hashes.size(), 1u) << key;
    EXPECT_EQ(hashes[0].directive, CspDirective::ScriptSrc);
    EXPECT_EQ(hashes[0].source, expected);
  }
}

TEST(ServeAsset, EachLoadOfThePageGetsItsOwnNonceInHeaderAndStyle) {
  const auto context = build_app_context(EMBEDDED_ASSETS);
  const auto script = serve_asset(context, "/pin-dialog.js");
  ASSERT_TRUE(script);
  // Only the page carries a policy header; the script is served without one.
  EXPECT_FALSE(script->content_security_policy);
  EXPECT_EQ(script->mime_type, "text/javascript");
  const std::string hash = script_hash_source(as_text(script->body));

  // The text between `open` and the next `close` after it.
  const auto between = [](std::string_view text, std::string_view open, std::string_view close) {
    const auto start = text.find(open);
    if (start == std::string_view::npos) {
      return std::string();
    }
    const auto from = start + open.size();
    // If no close follows the open, find returns npos and the substring runs to the end. For
    // 'nonce-123' the result is 123.
    return std::string(text.substr(from, text.find(close, from) - from));
  };
  std::vector<std::string> nonces;
  // Loads the page twice to show that the nonce changes between loads.
  for (int load = 0; load < 2; ++load) {
    const auto page = serve_asset(context, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html");
    ASSERT_TRUE(page->content_security_policy);
    const std::string& header = *page->content_security_policy;
    const std::string nonce = between(header, "'nonce-", "'");
    ASSERT_FALSE(nonce.empty()) << header;
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NO_THROW((void)std::stoull(nonce));  // an unsigned 64-bit number
    // The policy admits the script only by its hash, and it admits styles by the same nonce that
    // is written into the page's style tag.
    EXPECT_EQ(header, "default-src 'self'; script-src 'self' " + hash + "; style-src 'self' 'unsafe-inline' 'nonce-" +
                          nonce + "'");
    const std::string text(as_text(page->body));
    EXPECT_EQ(between(text, "<style nonce=\"", "\""), nonce);
    // The placeholder must be fully replaced in the served body.
    EXPECT_EQ(text.find(STYLE_NONCE_PLACEHOLDER), std::string::npos);
    nonces.push_back(nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_FALSE(serve_asset(context, "/missing.html"));
}

TEST(AppContextValues, CarryTheProductDataAndTheDefaultIcon) {
  const auto context = build_app_context(EMBEDDED_ASSETS);
  EXPECT_EQ(context.product_name, "Zorvat İmza Aracı");
  EXPECT_EQ(context.version, "0.1.0");
  EXPECT_EQ(context.package_name, "zorvat-qes-helper");
  EXPECT_EQ(context.csp.size(), 71u);
  EXPECT_EQ(context.bundle_icons.front(), "icons/32x32.png");
  EXPECT_EQ(context.external_binaries.front(), "binaries/inkord");

  const auto& icon = context.default_window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 × 32 pixels × 4 channels gives 4096 bytes. Pixel (x, y) starts at (y*32 + x)*4, so (16, 16)
  // starts at 2112.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  const auto pixel = [&](int x, int y) {
    const auto at = static_cast<std::size_t>((y * 32 + x) * 4);
    return std::array<int, 4>{icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
  };
  for (const auto& corner : {pixel(0, 0), pixel(31, 0), pixel(0, 31), pixel(31, 31)}) {
    // Each corner must be fully transparent.
    EXPECT_EQ(corner[3], 0);
  }
  EXPECT_EQ(pixel(6, 16), (std::array<int, 4>{27, 132, 255, 255}));    // the disc
  EXPECT_EQ(pixel(16, 16), (std::array<int, 4>{255, 255, 255, 255}));  // the bar in its middle
  EXPECT_EQ(pixel(16, 2)[3], 255);                                     // the bar stops short of the edge
  // The red channel there is the disc's 27, not the bar's 255.
  EXPECT_EQ(pixel(16, 2)[0], 27);
}

}  // namespace
}  // namespace zorvat
