/*
 * Checks the text that each error form renders. Every Pkcs11Error variant is checked through
 * to_string, and each CK_RV through describe_rv. It also checks pkcs11::check, which turns a
 * return value into a result whose error keeps both the function name and the code.
 */
#include "pkcs11/error.h"

#include <gtest/gtest.h>

namespace zorvat {
namespace {

TEST(Pkcs11Error, DisplaysTheTextOfEachVariant) {
  using E = Pkcs11Error;
  // Built once and reused as the payload of the Session case, so the outer prefix is checked over
  // an inner error shaped as a real refused call.
  const auto refused = pkcs11::Error::refused("GetSlotList", CKR_DEVICE_REMOVED);
  const struct {
    Pkcs11Error error;
    std::string_view text;
  } cases[] = {
      {{E::ModuleLoad{"/usr/local/lib/libakisp11.dylib", pkcs11::Error::refused("Initialize", CKR_CANT_LOCK)}},
       "module load failed: /usr/local/lib/libakisp11.dylib: Function::Initialize: PKCS11 error: CKR_CANT_LOCK (0xa)"},
      {{E::NoToken{}}, "no token present in any slot"},
      {{E::Session{refused}}, "PKCS#11 session error: Function::GetSlotList: PKCS11 error: CKR_DEVICE_REMOVED (0x32)"},
      {{E::Session{pkcs11::Error::missing_entry()}}, "PKCS#11 session error: Calling a NULL function pointer"},
      {{E::CertNotFound{"ab12"}}, "certificate not found: ab12"},
      {{E::KeyNotFound{"ab12"}}, "private key not found for cert thumbprint ab12"},
      {{E::DerParse{"inkord killed by signal"}}, "DER parse error: inkord killed by signal"},
      {{E::LoginFailed{}}, "login failed (wrong PIN or token blocked)"},
      {{E::PinRequired{}}, "PIN required but not provided"},
      {{E::WorkerUnavailable{}}, "PKCS#11 worker thread unavailable"},
  };
  // A wrapping variant's text is its own prefix followed by the inner error's full text, as the
  // ModuleLoad and Session rows show.
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
  }
}

TEST(BindingError, DescribesReturnValuesByName) {
  const struct {
    CK_RV rv;
    std::string_view text;
  } cases[] = {
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED (0x191)"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT (0xa0)"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR (0x5)"},
      {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED (0x200)"},
      {0x1234, "unknown return value 0x1234"},
      {CKR_VENDOR_DEFINED | 0x42, "vendor-defined return value 0x80000042"},
  };
  // Named codes print as their name plus hex. 0x1234 has no name and prints as unknown. A code
  // with the CKR_VENDOR_DEFINED bit set prints its full value, here 0x80000000 | 0x42 =
  // 0x80000042.
  for (const auto& c : cases) {
    EXPECT_EQ(pkcs11::describe_rv(c.rv), c.text);
  }
}

TEST(BindingError, CheckTurnsEveryReturnValueIntoAResult) {
  EXPECT_TRUE(pkcs11::check("FindObjects", CKR_OK));
  const auto refused = pkcs11::check("FindObjects", CKR_BUFFER_TOO_SMALL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rv(), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(refused.error().text(), "Function::FindObjects: PKCS11 error: CKR_BUFFER_TOO_SMALL (0x150)");
  // A missing function-table entry carries no return value at all, so rv() is empty rather than
  // some CK_RV.
  EXPECT_EQ(pkcs11::Error::missing_entry().rv(), std::nullopt);
}

}  // namespace
}  // namespace zorvat
