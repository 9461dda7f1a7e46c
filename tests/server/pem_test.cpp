#include "server/pem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zorvat {
namespace {

struct Read {
  std::vector<std::string> labels;
  std::vector<Bytes> contents;
  std::string error;
};

Read read_all(std::string_view text) {
  Read read;
  for (;;) {
    auto section = next_pem_section(text);
    if (!section) {
      read.error = section.error();
      return read;
    }
    if (!*section) {
      return read;
    }
    read.labels.push_back((*section)->label);
    read.contents.push_back((*section)->der);
  }
}

TEST(Pem, ReadsSectionsInFileOrderAndSkipsTextOutside) {
  const Read read = read_all(
      "Bag Attributes: ignored\n"
      "-----BEGIN PRIVATE KEY-----\r\n"
      "Zm9v\r\n"
      "-----END PRIVATE KEY-----\r\n"
      "between\n"
      "  -----BEGIN CERTIFICATE-----  \n"
      "Zm9v\n"
      "YmFy\n"
      "-----END CERTIFICATE-----");
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.labels, (std::vector<std::string>{"PRIVATE KEY", "CERTIFICATE"}));
  ASSERT_EQ(read.contents.size(), 2u);
  EXPECT_EQ(as_text(read.contents[0]), "foo");
  EXPECT_EQ(as_text(read.contents[1]), "foobar");
}

TEST(Pem, EmptyTextHasNoSection) {
  for (const std::string_view text : {"", "\n\n", "no sections here\n"}) {
    const Read read = read_all(text);
    EXPECT_EQ(read.error, "");
    EXPECT_TRUE(read.labels.empty());
  }
}

TEST(Pem, MalformedSectionsAreErrorsWithTheirCause) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\nZm9v\n", R"(section end "-----END CERTIFICATE-----" missing)"},
      {"-----BEGIN CERTIFICATE-----\nZm9v\n-----END PRIVATE KEY-----\n",
       R"(section end "-----END CERTIFICATE-----" missing)"},
      {"-----BEGIN CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n",
       R"(section end "-----END CERTIFICATE-----" missing)"},
      {"-----BEGIN CERTIFICATE\nZm9v\n-----END CERTIFICATE-----\n", R"(malformed begin line "-----BEGIN CERTIFICATE")"},
      {"-----BEGIN -----\n-----END -----\n", R"(malformed begin line "-----BEGIN -----")"},
      {"-----BEGINCERTIFICATE-----\n", R"(malformed begin line "-----BEGINCERTIFICATE-----")"},
      {"-----BEGIN CERTIFICATE-----\nZm9v!\n-----END CERTIFICATE-----\n", "base64 decode error in CERTIFICATE section"},
      {"-----BEGIN CERTIFICATE-----\nZm9\n-----END CERTIFICATE-----\n", "base64 decode error in CERTIFICATE section"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.text).error, c.error) << c.text;
  }
}

TEST(Pem, SectionAfterAMalformedOneIsNeverReached) {
  const Read read = read_all(
      "-----BEGIN X509 CRL-----\n!!\n-----END X509 CRL-----\n"
      "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(read.error, "base64 decode error in X509 CRL section");
  EXPECT_TRUE(read.labels.empty());
}

TEST(Pem, RefusesMoreThan256MiBOfBase64) {
  constexpr std::size_t limit = 256u << 20;
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----\nAAAA\n";
  constexpr std::string_view end = "\n-----END CERTIFICATE-----\n";
  // Memory from calloc is untouched zero pages, so a quarter gigabyte costs next to nothing here,
  // where filling it would take seconds; the size is refused before any character is decoded.
  const std::size_t size = begin.size() + limit + end.size();
  const std::unique_ptr<char, decltype(&std::free)> text(static_cast<char*>(std::calloc(size, 1)), &std::free);
  ASSERT_TRUE(text);
  begin.copy(text.get(), begin.size());
  end.copy(text.get() + size - end.size(), end.size());
  EXPECT_EQ(read_all({text.get(), size}).error, "CERTIFICATE section larger than 256 MiB");
}

TEST(Pem, EncodesIn64CharacterLinesWithLineFeeds) {
  Bytes der(100);
  for (std::size_t i = 0; i < der.size(); ++i) {
    der[i] = static_cast<std::uint8_t>(i * 7);
  }
  const std::string text = pem_encode("CERTIFICATE", der);
  EXPECT_EQ(text,
            "-----BEGIN CERTIFICATE-----\n"
            "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00O0JJ\n"
            "UFdeZWxzeoGIj5adpKuyucDHztXc4+rx+P8GDRQbIikwNz5FTFNaYWhvdn2Ei5KZ\n"
            "oKeutQ==\n"
            "-----END CERTIFICATE-----\n");
  std::string_view rest = text;
  const auto section = next_pem_section(rest);
  ASSERT_TRUE(section && *section);
  EXPECT_EQ((*section)->der, der);
  EXPECT_EQ(pem_encode("PRIVATE KEY", {}), "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n");
}

}  // namespace
}  // namespace zorvat
