// Build-time generator of the helper's embedded assets: every file of the front-end folder,
// brotli-compressed with a 22-bit window, found through a perfect-hash table; the CSP hash source of
// each script; and the default window icon decoded to RGBA. Writes one C++ source file.
//
//   embed_assets <output.cpp> <front-end folder> <icon.png>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/asset_hash.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail("cannot read " + path.string());
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_TEXT, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-" + base64 of the SHA-256 of the bytes + "'".
std::string script_hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

// The pages carry no inline script, so their own hash lists stay empty; a page that gains one must
// not be served with a policy that silently blocks it.
void refuse_inline_scripts(const std::string& key, const std::string& html) {
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    const std::size_t end = html.find('>', at);
    if (end == std::string::npos || html.substr(at, end - at).find(" src=") == std::string::npos) {
      fail(key + " holds an inline script");
    }
  }
}

std::string byte_array(const std::string& name, const std::string& bytes) {
  std::ostringstream out;
  out << "constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  out << "\n};\n";
  return out.str();
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

std::string decode_icon(const fs::path& path, int& width, int& height) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pixbuf == nullptr) {
    fail("cannot decode " + path.string() + ": " + error->message);
  }
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    fail(path.string() + " is not 8-bit RGBA");
  }
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const auto* pixels = reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf));
  std::string rgba;
  for (int row = 0; row < height; ++row) {
    rgba.append(pixels + static_cast<std::ptrdiff_t>(row) * stride, static_cast<std::size_t>(width) * 4);
  }
  g_object_unref(pixbuf);
  return rgba;
}

struct Asset {
  std::string key;
  std::string bytes;
};

// The smallest power-of-two table and the first seed under which no two keys share a slot.
std::pair<std::size_t, std::uint64_t> perfect_hash(const std::vector<Asset>& assets) {
  std::size_t size = 1;
  while (size < assets.size()) {
    size *= 2;
  }
  for (;; size *= 2) {
    for (std::uint64_t seed = 0; seed < 100000; ++seed) {
      std::set<std::size_t> used;
      for (const auto& asset : assets) {
        used.insert(zorvat::asset_key_hash(asset.key, seed) & (size - 1));
      }
      if (used.size() == assets.size()) {
        return {size, seed};
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fail("usage: embed_assets <output.cpp> <front-end folder> <icon.png>");
  }
  const fs::path output = argv[1];
  const fs::path folder = argv[2];

  std::vector<Asset> assets;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      assets.push_back({"/" + fs::relative(entry.path(), folder).generic_string(), read_file(entry.path())});
    }
  }
  std::ranges::sort(assets, {}, &Asset::key);
  const auto [table_size, seed] = perfect_hash(assets);

  std::ostringstream out;
  out << "// Generated at build time by tools/embed_assets.cpp; do not edit.\n\n"
      << "#include \"app/app_context.h\"\n\nnamespace zorvat {\nnamespace {\n\n";

  std::vector<std::string> slots(table_size, "{}");
  std::vector<std::string> script_hashes;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& asset = assets[i];
    const std::string name = "asset_" + std::to_string(i);
    out << "// " << asset.key << "\n" << byte_array(name, brotli(asset.bytes)) << "\n";
    const bool page = asset.key.ends_with(".html");
    if (page) {
      refuse_inline_scripts(asset.key, asset.bytes);
    }
    if (asset.key.ends_with(".js")) {
      script_hashes.push_back(script_hash_source(asset.bytes));
    }
    // A stream, not a chain of `"{" + text`: g++ 12 at -O3 reports a false overlap in that chain.
    std::ostringstream slot;
    slot << "{" << cpp_string(asset.key) << ", " << name << ", " << asset.bytes.size() << ", "
         << (page ? "true" : "false") << ", {}}";
    slots[zorvat::asset_key_hash(asset.key, seed) & (table_size - 1)] = slot.str();
  }

  out << "constexpr std::string_view script_hashes[] = {\n";
  for (const auto& hash : script_hashes) {
    out << "    " << cpp_string(hash) << ",\n";
  }
  out << "};\n\nconstexpr AssetSlot slots[] = {\n";
  for (const auto& slot : slots) {
    out << "    " << slot << ",\n";
  }
  int width = 0;
  int height = 0;
  const std::string icon = decode_icon(argv[3], width, height);
  out << "};\n\n"
      << byte_array("icon_rgba", icon) << "\n}  // namespace\n\n"
      << "const EmbeddedAssets EMBEDDED_ASSETS(slots, " << seed << "u, script_hashes);\n"
      << "const shell::WindowIcon DEFAULT_WINDOW_ICON{icon_rgba, " << width << ", " << height << "};\n\n"
      << "}  // namespace zorvat\n";

  const fs::path partial = output.string() + ".partial";
  std::ofstream(partial, std::ios::binary) << out.str();
  fs::rename(partial, output);
  return 0;
}
