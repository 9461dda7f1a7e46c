/*
 * Tests list_certificates against a scripted fake module and, at the end, against a real SoftHSM2
 * token. Each fake case writes certificate DER into temporary files, names them in the fake's
 * settings text, loads the module and lists through list_with. On every path, list_with also
 * checks that log lines carry the certificate target, that no session is left open and that
 * C_Login is never called. The cases cover slot order, slot-list failures and growth, per-slot and
 * per-object failures that are logged and skipped, batches of ten handles, and bounds on the value
 * length a module reports.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "pkcs11/certs.h"
#include "pkcs11/loader.h"
#include "support/fake_pkcs11.h"
#include "support/log_capture.h"
#include "support/openssl_certificate.h"
#include "support/softhsm_token.h"
#include "support/temp_dir.h"

namespace zorvat {
namespace {

using ::testing::ElementsAre;
using testing::FakeModule;
using ::testing::IsEmpty;
using testing::LogCapture;

using NameEntries = std::vector<testing::NameEntry>;

// Issuer shared by the fake cases. Its name is rendered with the last entry first, as the expected
// "CN=Test CA,C=TR" shows.
const NameEntries test_ca = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "TR"}, {"2.5.4.3", V_ASN1_UTF8STRING, "Test CA"}};

// Builds a DER certificate whose subject is a single common name and whose issuer is test_ca; the
// serial defaults to 1.
Bytes certificate_for(std::string_view common_name, long serial = 1) {
  return testing::make_certificate(
      {.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, std::string(common_name)}}, .issuer = test_ca, .serial = serial});
}

// Computed with OpenSSL apart from the code under test, so each listed thumbprint is checked
// against a separate SHA-256.
std::string thumbprint_of(const Bytes& der) { return testing::openssl_sha256_hex(der); }

// Certificate values written to files for the fake module's settings.
class Values {
public:
  // The settings line of a certificate object on `slot` holding `bytes`.
  std::string object(unsigned long slot, ByteView bytes, std::string_view flag = "") {
    // Each call writes a newly numbered file, so several objects in one test never overwrite each
    // other's values.
    const auto file = dir_.path() / fmt::format("value{}.der", ++files_);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return fmt::format("certificate={}:{}{}{}\n", slot, file.string(), flag.empty() ? "" : ":", flag);
  }

private:
  // Owns the files named in the settings. Each test creates its Values before the FakeModule, so
  // the files exist when the fake is built.
  testing::TempDir dir_;
  int files_ = 0;
};

// What list_with hands back: the loaded module, the listing result and the captured log lines as
// formatted text.
struct Listing {
  std::shared_ptr<const pkcs11::Module> module;  // keeps the fake loaded for its call counters
  std::expected<std::vector<CertRecord>, Pkcs11Error> result;
  std::vector<std::string> lines;
};

// Lists through the fake and checks what holds on every path: the lines go to the listing's
// target, no session stays open, nothing logs in.
Listing list_with(const FakeModule& fake) {
  auto module = load_module(fake.path().string());
  EXPECT_TRUE(module);
  // A failed load is returned as the listing's error, so the caller's ASSERT on the result fails
  // too; EXPECT_TRUE has already recorded the cause.
  if (!module) {
    return {nullptr, std::unexpected(module.error()), {}};
  }
  // Capture starts after loading, so lines holds only what the listing itself logged and never the
  // loader's lines.
  const LogCapture capture;
  auto result = list_certificates(*module);
  for (const auto& entry : capture.entries()) {
    EXPECT_EQ(entry.target, log::pkcs11_certs_target) << entry.message;
  }
  // Checked after the listing returns, on success and on failure alike: every session it opened
  // must be closed by then.
  EXPECT_EQ(fake.open_sessions(), 0u);
  EXPECT_EQ(fake.calls("C_Login"), 0u);
  // The module is moved out rather than dropped, so the fake stays loaded for the caller's
  // call-count checks.
  return {std::move(*module), std::move(result), capture.lines()};
}

std::vector<std::string> subjects(const std::vector<CertRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) {
    out.push_back(record.subject);
  }
  return out;
}

// The exact debug line for one found certificate. The subject is a bare CN because certificate_for
// builds nothing else.
std::string found_line(const Bytes& der, std::string_view common_name) {
  return fmt::format("DEBUG found cert: subject=CN={} thumbprint={}", common_name, thumbprint_of(der));
}

// Slots are read in the order the module lists them (4, then 2), not sorted. The same certificate
// on two slots yields two records with equal thumbprints.
TEST(ListCertificates, ReadsEverySlotInOrderAndKeepsDuplicates) {
  Values values;
  const Bytes ayse = certificate_for("Ayşe");
  const Bytes mehmet = certificate_for("Mehmet", 2);
  const FakeModule fake("slots=4,2\n" + values.object(2, ayse) + values.object(4, mehmet) + values.object(4, ayse));
  const auto listing = list_with(fake);
  ASSERT_TRUE(listing.result);
  const auto& records = *listing.result;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(subjects(records), ElementsAre("CN=Mehmet", "CN=Ayşe", "CN=Ayşe"));
  // Handles follow the order of the certificate lines across all slots: slot 2's certificate is
  // handle 1, and slot 4's are 2 and 3.
  EXPECT_EQ(records[0].slot, 4u);
  EXPECT_EQ(records[0].handle, 2u);
  EXPECT_EQ(records[1].slot, 4u);
  EXPECT_EQ(records[1].handle, 3u);
  EXPECT_EQ(records[2].slot, 2u);
  EXPECT_EQ(records[2].handle, 1u);
  EXPECT_EQ(records[1].thumbprint, records[2].thumbprint);
  EXPECT_EQ(records[2].der, ayse);
  // The issuer comes out last entry first, the reverse of the order test_ca lists them.
  EXPECT_EQ(records[2].issuer, "CN=Test CA,C=TR");
  EXPECT_THAT(listing.lines, ElementsAre("DEBUG scanning slot 4 for certificates", found_line(mehmet, "Mehmet"),
                                         found_line(ayse, "Ayşe"), "DEBUG scanning slot 2 for certificates",
                                         found_line(ayse, "Ayşe")));
}

// Any failure while reading the slot list ends the listing with a Session error before a session
// opens. Going by the expected call counts, the .1 and .2 suffixes pick the first call (the count)
// or the second (the list) to fail.
TEST(ListCertificates, SlotListFailuresEndTheListing) {
  const struct {
    std::string_view settings;
    std::string_view error;
    unsigned long slot_list_calls;
  } cases[] = {
      {"rv.C_GetSlotList.1=0x30\n",
       "PKCS#11 session error: Function::GetSlotList: PKCS11 error: CKR_DEVICE_ERROR (0x30)", 1},
      {"rv.C_GetSlotList.2=0x6\n",
       "PKCS#11 session error: Function::GetSlotList: PKCS11 error: CKR_FUNCTION_FAILED (0x6)", 2},
      {"missing=C_GetSlotList\n", "PKCS#11 session error: Calling a NULL function pointer", 0},
      // The list is read a second time even when the count said there was nothing.
      {"slots=\n", "no token present in any slot", 2},
  };
  for (const auto& c : cases) {
    const FakeModule fake(c.settings);
    const auto listing = list_with(fake);
    ASSERT_FALSE(listing.result) << c.settings;
    EXPECT_EQ(to_string(listing.result.error()), c.error);
    EXPECT_THAT(listing.lines, IsEmpty()) << c.settings;
    EXPECT_EQ(fake.calls("C_GetSlotList"), c.slot_list_calls) << c.settings;
    // No slot is scanned, so no session is opened and nothing is logged.
    EXPECT_EQ(fake.calls("C_OpenSession"), 0u);
  }
}

// When the second call finds more slots than the count allowed, the listing asks again. Both cases
// expect three C_GetSlotList calls: the count, the list that found more, and the retry with room.
TEST(ListCertificates, AsksAgainWhenTheSlotListGrewBetweenTheCalls) {
  Values values;
  const Bytes der = certificate_for("Yeni");
  const std::string object = values.object(7, der);
  const std::string scanning_7 = "DEBUG scanning slot 7 for certificates";
  const struct {
    std::string_view slots;
    std::vector<std::string> lines;
  } cases[] = {
      {"slots=1\ngrown_slots=1,7\n", {"DEBUG scanning slot 1 for certificates", scanning_7, found_line(der, "Yeni")}},
      // The second call still passes a list, though an empty one: a null list would only ask for
      // the count again, and the token plugged in meanwhile would go unseen.
      {"slots=\ngrown_slots=7\n", {scanning_7, found_line(der, "Yeni")}},
  };
  for (const auto& c : cases) {
    const FakeModule fake(std::string(c.slots) + object);
    const auto listing = list_with(fake);
    ASSERT_TRUE(listing.result) << c.slots << to_string(listing.result.error());
    EXPECT_THAT(subjects(*listing.result), ElementsAre("CN=Yeni"));
    EXPECT_EQ(fake.calls("C_GetSlotList"), 3u) << c.slots;
    EXPECT_EQ(listing.lines, c.lines) << c.slots;
  }
}

// A slot with no certificates still runs one find pass and finalises the search. The result is an
// empty list, not an error.
TEST(ListCertificates, AnEmptyTokenGivesAnEmptyList) {
  const FakeModule fake("slots=3\n");
  const auto listing = list_with(fake);
  ASSERT_TRUE(listing.result);
  EXPECT_THAT(*listing.result, IsEmpty());
  EXPECT_EQ(fake.calls("C_FindObjects"), 1u);
  EXPECT_EQ(fake.calls("C_FindObjectsFinal"), 1u);
}

// Eleven certificates on slot 1 force a second find batch, because a batch holds ten. Each case
// fails slot 1 at a different step, and slot 2 must still be listed.
TEST(ListCertificates, FailingSlotsAreSkippedAndTheNextIsRead) {
  Values values;
  const Bytes kept = certificate_for("Kalan");
  std::string eleven_on_slot_1;
  for (int i = 0; i < 11; ++i) {
    eleven_on_slot_1 += values.object(1, certificate_for("Kayıp"));
  }
  const std::string slot_2 = values.object(2, kept);
  const struct {
    std::string settings;
    std::string warning;
    unsigned long find_final_calls;
  } cases[] = {
      {"rv.C_OpenSession.1=0xe0\n",
       "WARN could not open session on slot 1: Function::OpenSession: PKCS11 error: CKR_TOKEN_NOT_PRESENT (0xe0)", 1},
      {"rv.C_FindObjectsInit.1=0x30\n",
       "WARN find_objects failed on slot 1: Function::FindObjectsInit: PKCS11 error: CKR_DEVICE_ERROR (0x30)", 1},
      // The first batch brought ten handles; the failure of the second drops them too.
      {"rv.C_FindObjects.2=0x30\n",
       "WARN find_objects failed on slot 1: Function::FindObjects: PKCS11 error: CKR_DEVICE_ERROR (0x30)", 2},
  };
  for (const auto& c : cases) {
    const FakeModule fake("slots=1,2\n" + c.settings + eleven_on_slot_1 + slot_2);
    const auto listing = list_with(fake);
    ASSERT_TRUE(listing.result) << c.settings;
    EXPECT_THAT(subjects(*listing.result), ElementsAre("CN=Kalan")) << c.settings;
    EXPECT_THAT(listing.lines, ElementsAre("DEBUG scanning slot 1 for certificates", c.warning,
                                           "DEBUG scanning slot 2 for certificates", found_line(kept, "Kalan")));
    // Finalising still happens after a failed FindObjects, but not after a failed Init or when no
    // session opened. In those two cases the single call is slot 2's own.
    EXPECT_EQ(fake.calls("C_FindObjectsFinal"), c.find_final_calls) << c.settings;
    // Only slot 2's certificate is read, once for its length and once for its value. Slot 1's ten
    // handles from the first batch are never read.
    EXPECT_EQ(fake.calls("C_GetAttributeValue"), 2u) << c.settings;
  }
}

// A null entry in the function table fails its step the way a refused call does. The slot or
// handle is skipped with a warning carrying the missing-entry text.
TEST(ListCertificates, MissingEntriesAreFailuresOfTheirStep) {
  Values values;
  const std::string one = values.object(1, certificate_for("Bir"));
  const struct {
    std::string_view missing;
    std::string_view warning;
  } cases[] = {
      {"C_OpenSession", "WARN could not open session on slot 1: Calling a NULL function pointer"},
      {"C_FindObjectsInit", "WARN find_objects failed on slot 1: Calling a NULL function pointer"},
      {"C_FindObjects", "WARN find_objects failed on slot 1: Calling a NULL function pointer"},
      {"C_GetAttributeValue", "WARN get_attributes failed for handle 1 on slot 1: Calling a NULL function pointer"},
  };
  for (const auto& c : cases) {
    const FakeModule fake(fmt::format("missing={}\n{}", c.missing, one));
    const auto listing = list_with(fake);
    ASSERT_TRUE(listing.result) << c.missing;
    EXPECT_THAT(*listing.result, IsEmpty()) << c.missing;
    EXPECT_THAT(listing.lines, ElementsAre("DEBUG scanning slot 1 for certificates", c.warning));
  }
  // Without C_CloseSession the listing still completes; nothing reports the close.
  const FakeModule fake("missing=C_CloseSession\n" + one);
  // list_with is not used here: with no C_CloseSession the session cannot be closed, so its
  // open-session check would fail.
  const auto module = load_module(fake.path().string());
  ASSERT_TRUE(module);
  const auto records = list_certificates(*module);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);
}

// With exactly ten objects the first batch comes back full, so the listing cannot tell the search
// is over and asks once more, getting zero.
TEST(ListCertificates, ExactlyTenHandlesTakeASecondEmptyBatch) {
  Values values;
  std::string ten;
  for (long i = 0; i < 10; ++i) {
    ten += values.object(1, certificate_for(fmt::format("Kişi {}", i), i + 1));
  }
  const FakeModule fake(ten);
  const auto listing = list_with(fake);
  ASSERT_TRUE(listing.result);
  EXPECT_EQ(listing.result->size(), 10u);
  EXPECT_EQ(fake.calls("C_FindObjects"), 2u);
  // Handles run 1 to 10 in settings order, and the last one is kept, not lost at the batch
  // boundary.
  EXPECT_EQ(listing.result->back().handle, 10u);
}

// Each case makes handle 1 unreadable in a different way. Handle 2, a good certificate, must still
// be listed after the warning.
TEST(ListCertificates, UnreadableObjectsAreSkippedWithTheirWarning) {
  Values values;
  const Bytes good = certificate_for("İyi");
  Bytes trailing = good;
  trailing.push_back(0x00);
  const struct {
    std::string object;
    std::string extra;
    std::string warning;
  } cases[] = {
      {values.object(1, good, "sensitive"), "", "WARN certificate handle 1 on slot 1 had no Value attribute"},
      {values.object(1, good, "absent"), "", "WARN certificate handle 1 on slot 1 had no Value attribute"},
      {values.object(1, good), "rv.C_GetAttributeValue.1=0x82\n",
       "WARN get_attributes failed for handle 1 on slot 1: Function::GetAttributeValue: PKCS11 error: "
       "CKR_OBJECT_HANDLE_INVALID (0x82)"},
      {values.object(1, good), "rv.C_GetAttributeValue.2=0x150\n",
       "WARN get_attributes failed for handle 1 on slot 1: Function::GetAttributeValue: PKCS11 error: "
       "CKR_BUFFER_TOO_SMALL (0x150)"},
      {values.object(1, {}), "",
       "WARN skipping unparseable certificate on slot 1: value runs past the end of its input"},
      {values.object(1, trailing), "",
       "WARN skipping unparseable certificate on slot 1: bytes after the end of a value"},
      {values.object(1, as_bytes("attribute certificate")), "",
       "WARN skipping unparseable certificate on slot 1: unexpected tag"},
  };
  // Appended after each case's object, so it always gets handle 2.
  const std::string next = values.object(1, good);
  // Sensitive and absent values give the same warning. A .1 suffix fails the length query and a .2
  // suffix fails the value read; both are reported as get_attributes failures.
  for (const auto& c : cases) {
    const FakeModule fake(c.extra + c.object + next);
    const auto listing = list_with(fake);
    ASSERT_TRUE(listing.result) << c.warning;
    ASSERT_EQ(listing.result->size(), 1u) << c.warning;
    EXPECT_EQ(listing.result->front().handle, 2u);
    EXPECT_THAT(listing.lines,
                ElementsAre("DEBUG scanning slot 1 for certificates", c.warning, found_line(good, "İyi")));
  }
}

// The fake reports a length past the bytes it has. The record must still equal the certificate
// exactly, so the copy is bounded by the buffer, not by the reported length.
TEST(ListCertificates, ALengthReportedBeyondTheBufferNeverReachesPastIt) {
  Values values;
  const Bytes der = certificate_for("Taşan");
  const FakeModule fake("value_overreport=4096\n" + values.object(1, der));
  const auto listing = list_with(fake);
  ASSERT_TRUE(listing.result);
  ASSERT_EQ(listing.result->size(), 1u);
  EXPECT_EQ(listing.result->front().der, der);
}

// A module may report any length for a value; none is allowed to take the listing down.
TEST(ListCertificates, AnAbsurdValueLengthIsAFailedRead) {
  // A reported length of 0 still leads to the second read with an empty buffer, which the module
  // then refuses as too small.
  Values values;
  const Bytes der = certificate_for("Uzun");
  const std::string object = values.object(1, der);
  const std::string refused = "WARN get_attributes failed for handle 1 on slot 1: reported value length {} exceeds "
                              "the 1048576 bytes one certificate may take";
  // The bound is inclusive: 1048576 is listed and 1048577 is refused. Lengths print in decimal, so
  // 0x7fffffffffffffff appears as 9223372036854775807.
  const struct {
    std::string_view length;
    std::string warning;  // none when the certificate is listed
    unsigned long attribute_calls;
  } cases[] = {
      // The second pass still gets a buffer, an empty one, which cannot hold the value.
      {"0",
       "WARN get_attributes failed for handle 1 on slot 1: Function::GetAttributeValue: PKCS11 error: "
       "CKR_BUFFER_TOO_SMALL (0x150)",
       2},
      {"1048576", "", 2},
      {"1048577", fmt::format(fmt::runtime(refused), "1048577"), 1},
      {"0xfffffffffffffffe", fmt::format(fmt::runtime(refused), "18446744073709551614"), 1},
      {"0x7fffffffffffffff", fmt::format(fmt::runtime(refused), "9223372036854775807"), 1},
  };
  for (const auto& c : cases) {
    const FakeModule fake(fmt::format("value_length={}\n{}", c.length, object));
    const auto listing = list_with(fake);
    ASSERT_TRUE(listing.result) << c.length;
    if (c.warning.empty()) {
      EXPECT_THAT(subjects(*listing.result), ElementsAre("CN=Uzun")) << c.length;
      EXPECT_EQ(listing.result->front().der, der);
    } else {
      EXPECT_THAT(*listing.result, IsEmpty()) << c.length;
      EXPECT_THAT(listing.lines, ElementsAre("DEBUG scanning slot 1 for certificates", c.warning));
    }
    // A refused length stops after the first, length-only read, so attribute_calls is 1. Accepted
    // lengths make the second read.
    EXPECT_EQ(fake.calls("C_GetAttributeValue"), c.attribute_calls) << c.length;
  }
}

// The real thing: SoftHSM2 with certificates of every kind of name a Turkish qualified token
// carries, imported with pkcs11-tool and listed through the module.
TEST(ListCertificates, ListsEveryCertificateOnASoftHsmToken) {
  // Imports three hand-built certificates, one made by the token helper, and one with a trailing
  // byte, then lists them through the real module without logging in.
  testing::SoftHsmToken token;
  // A BMPString value given as raw bytes, two per character, so the CN below is not UTF-8.
  const std::string bmp_ali("\x00\x41\x00\x6c\x00\x69", 6);
  const NameEntries kamu_sm = {
      {"2.5.4.6", V_ASN1_PRINTABLESTRING, "TR"},
      {"2.5.4.7", V_ASN1_UTF8STRING, "Gebze - Kocaeli"},
      {"2.5.4.10", V_ASN1_UTF8STRING, "Türkiye Bilimsel ve Teknolojik Araştırma Kurumu - TÜBİTAK"},
      {"2.5.4.3", V_ASN1_UTF8STRING, "Test Mali Mühür Elektronik Sertifika Hizmet Sağlayıcısı - Sürüm 1"}};
  // The fourth field, true, places an entry in the same RDN as the one before it; it is rendered
  // joined by '+'. A BMPString CN and a type without a short name both come out as a dotted OID
  // and #hex of their DER. A comma or a leading '#' is escaped with a backslash. Two-digit UTCTime
  // years below 50 count as 20xx and the rest as 19xx.
  const struct {
    testing::CertificateSpec spec;
    std::string_view subject;
    std::string_view issuer;
    std::string_view valid_from;
    std::string_view valid_to;
  } expected[] = {
      {{.subject = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "TR"},
                    {"2.5.4.5", V_ASN1_PRINTABLESTRING, "TCKN12345678901"},
                    {"2.5.4.42", V_ASN1_UTF8STRING, "ŞÜKRÜ İĞDE"},
                    {"2.5.4.4", V_ASN1_UTF8STRING, "ÇAĞLAYAN", true},
                    {"2.5.4.3", V_ASN1_UTF8STRING, "ŞÜKRÜ İĞDE ÇAĞLAYAN"}},
        .issuer = kamu_sm,
        .not_before = "240229000000Z",
        .not_after = "270228235959Z"},
       "CN=ŞÜKRÜ İĞDE ÇAĞLAYAN,SN=ÇAĞLAYAN+GIVENNAME=ŞÜKRÜ İĞDE,SERIALNUMBER=TCKN12345678901,C=TR",
       "CN=Test Mali Mühür Elektronik Sertifika Hizmet Sağlayıcısı - Sürüm 1,"
       "O=Türkiye Bilimsel ve Teknolojik Araştırma Kurumu - TÜBİTAK,L=Gebze - Kocaeli,C=TR",
       "2024-02-29T00:00:00Z",
       "2027-02-28T23:59:59Z"},
      {{.subject = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "TR"},
                    {"2.5.4.10", V_ASN1_UTF8STRING, "Örnek Yazılım A.Ş."},
                    {"2.5.4.97", V_ASN1_UTF8STRING, "VATTR-1234567890"},
                    {"2.5.4.3", V_ASN1_BMPSTRING, bmp_ali},
                    {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "ali@ornek.com.tr"}},
        .issuer = kamu_sm,
        .not_before = "20100101000000Z",
        .not_after = "20501231235959Z",
        .serial = 2},
       "EMAIL=ali@ornek.com.tr,2.5.4.3=#1e060041006c0069,2.5.4.97=#0c1056415454522d31323334353637383930,"
       "O=Örnek Yazılım A.Ş.,C=TR",
       "CN=Test Mali Mühür Elektronik Sertifika Hizmet Sağlayıcısı - Sürüm 1,"
       "O=Türkiye Bilimsel ve Teknolojik Araştırma Kurumu - TÜBİTAK,L=Gebze - Kocaeli,C=TR",
       "2010-01-01T00:00:00Z",
       "2050-12-31T23:59:59Z"},
      // Expired long ago and still listed.
      {{.subject = {{"2.5.4.3", V_ASN1_PRINTABLESTRING, "Eski, Sertifika"}, {"2.5.4.11", V_ASN1_TELETEXSTRING, "#1"}},
        .issuer = {{"2.5.4.3", V_ASN1_PRINTABLESTRING, "Old CA"}},
        .not_before = "700101000000Z",
        .not_after = "491231235959Z",
        .serial = 3},
       "OU=\\#1,CN=Eski\\, Sertifika",
       "CN=Old CA",
       "1970-01-01T00:00:00Z",
       "2049-12-31T23:59:59Z"},
  };
  std::vector<Bytes> ders;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    ders.push_back(testing::make_certificate(expected[i].spec));
    token.import_certificate(ders.back(), fmt::format("0{}", i + 1), fmt::format("cert {}", i + 1));
  }
  // Made by the token helper's own tooling rather than make_certificate; it is self-issued, as the
  // check below expects.
  const auto made = token.add_certificate({.subject = "/C=TR/O=Güneş A.Ş./CN=Ümit Öz", .id = "09"});
  Bytes trailing = ders[0];
  trailing.push_back(0x00);
  // The first certificate with one extra byte appended. It is expected as a skip warning rather
  // than a record, so the count is the expected rows plus the helper's one.
  token.import_certificate(trailing, "0a", "trailing");

  const auto module = load_module(testing::softhsm_module_path);
  ASSERT_TRUE(module) << to_string(module.error());
  const LogCapture capture;
  const auto records = list_certificates(*module);
  ASSERT_TRUE(records) << to_string(records.error());
  ASSERT_EQ(records->size(), std::size(expected) + 1);

  // SoftHSM keeps its own object order; each certificate is looked up by its thumbprint.
  const auto record_of = [&](const Bytes& der) -> const CertRecord* {
    const auto found = std::ranges::find(*records, thumbprint_of(der), &CertRecord::thumbprint);
    return found == records->end() ? nullptr : &*found;
  };
  // Every certificate sits on one token, so the first record's slot is the one all records must
  // share.
  const CK_SLOT_ID slot = records->front().slot;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto* record = record_of(ders[i]);
    ASSERT_NE(record, nullptr) << expected[i].subject;
    EXPECT_EQ(record->subject, expected[i].subject);
    EXPECT_EQ(record->issuer, expected[i].issuer);
    EXPECT_EQ(record->valid_from, expected[i].valid_from);
    EXPECT_EQ(record->valid_to, expected[i].valid_to);
    EXPECT_EQ(record->der, ders[i]);
    EXPECT_EQ(record->slot, slot);
  }
  const auto* openssl_made = record_of(made.der);
  ASSERT_NE(openssl_made, nullptr);
  EXPECT_EQ(openssl_made->subject, "CN=Ümit Öz,O=Güneş A.Ş.,C=TR");
  EXPECT_EQ(openssl_made->issuer, openssl_made->subject);

  std::vector<std::string> warnings;
  for (const auto& line : capture.lines()) {
    if (line.starts_with("WARN")) {
      warnings.push_back(line);
    }
  }
  // SoftHSM also offers a free slot whose token is not initialised yet: it is skipped, not fatal.
  EXPECT_THAT(warnings,
              ::testing::UnorderedElementsAre(
                  fmt::format("WARN skipping unparseable certificate on slot {}: bytes after the end of a value", slot),
                  ::testing::StartsWith("WARN could not open session on slot ")));
  EXPECT_TRUE(capture.contains(log::Level::Debug, fmt::format("scanning slot {} for certificates", slot)));
  EXPECT_TRUE(capture.contains(log::Level::Debug, fmt::format("found cert: subject={} thumbprint={}",
                                                              expected[1].subject, thumbprint_of(ders[1]))));

  // SoftHSM numbers sessions from 1: none of those the listing opened is still known.
  const auto session_known = [&](CK_SESSION_HANDLE handle) {
    CK_SESSION_INFO info{};
    // A handle the module still knows answers C_GetSessionInfo with CKR_OK.
    return (*module)->functions().C_GetSessionInfo(handle, &info) == CKR_OK;
  };
  for (CK_SESSION_HANDLE handle = 1; handle <= 16; ++handle) {
    EXPECT_FALSE(session_known(handle)) << handle;
  }
  // A fresh session must be known, which shows the check itself works and the false results above
  // are meaningful.
  const auto probe = pkcs11::Session::open(*module, slot);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(session_known(probe->handle()));
}

}  // namespace
}  // namespace zorvat
