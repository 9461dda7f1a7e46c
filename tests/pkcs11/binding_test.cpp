/*
 * Tests Module and Session over fake PKCS#11 libraries that count calls and report whether they
 * are loaded. Module::open loads a library and fetches its function list through C_GetInterface
 * when exported, otherwise through C_GetFunctionList, and the library is unloaded once the last
 * shared holder lets go. call invokes one entry of the list and turns a refused return or a null
 * entry into a typed error. A Session keeps its module alive and closes its PKCS#11 session once.
 */
#include "pkcs11/binding.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_pkcs11.h"
#include "support/temp_dir.h"

namespace zorvat::pkcs11 {
namespace {

using testing::FakeModule;

TEST(Module, FetchesTheFunctionListThroughGetInterfaceWhenOffered) {
  const FakeModule with_interface("");
  const FakeModule v2_only("", FakeModule::Kind::FunctionListOnly);

  const auto first = Module::open(with_interface.path());
  const auto second = Module::open(v2_only.path());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();

  // When both entry points are offered, only the interface one is used.
  EXPECT_EQ(with_interface.calls("C_GetInterface"), 1u);
  EXPECT_EQ(with_interface.calls("C_GetFunctionList"), 0u);
  EXPECT_EQ(v2_only.calls("C_GetFunctionList"), 1u);
  EXPECT_EQ((*first)->path(), with_interface.path().string());
}

TEST(Module, ClosesTheLibraryWhenTheLastHolderLetsGo) {
  const FakeModule fake("");
  {
    auto opened = Module::open(fake.path());
    ASSERT_TRUE(opened);
    std::shared_ptr<const Module> copy = *opened;
    // Resetting the returned pointer leaves copy as the only holder, so the library must stay
    // loaded while copy lives.
    opened->reset();
    EXPECT_TRUE(fake.loaded());
    ASSERT_TRUE(call<&CK_FUNCTION_LIST::C_Initialize>(*copy, nullptr));
  }
  // Releasing the last holder unloads the library, and no C_Finalize is expected even though
  // C_Initialize was called.
  EXPECT_FALSE(fake.loaded());
  EXPECT_EQ(fake.calls("C_Finalize"), 0u);
}

TEST(Module, RefusesWhatIsNoPkcs11LibraryAndReleasesIt) {
  const testing::TempDir dir;
  const auto text_file = dir.path() / "libtext.so";
  std::ofstream(text_file) << "not a library\n";
  const FakeModule interface_refused("rv.C_GetInterface=0x6");
  const FakeModule list_refused("rv.C_GetFunctionList=0x5", FakeModule::Kind::FunctionListOnly);
  const FakeModule list_null("function_list=null", FakeModule::Kind::FunctionListOnly);

  const struct {
    std::string path;
    std::string text_start;
  } cases[] = {
      {(dir.path() / "absent.so").string(), "could not load the library: "},
      {text_file.string(), "could not load the library: "},
      {testing::not_a_pkcs11_module_path, "no PKCS#11 entry point: "},
      // The symbol is found, without a loader error, at address zero: it must not be called.
      {ZORVAT_NULL_ENTRY_POINT_MODULE, "no PKCS#11 entry point: the symbol resolves to a null address"},
      {interface_refused.path().string(), "Function::GetInterface: PKCS11 error: CKR_FUNCTION_FAILED (0x6)"},
      {list_refused.path().string(), "Function::GetFunctionList: PKCS11 error: CKR_GENERAL_ERROR (0x5)"},
      {list_null.path().string(), "C_GetFunctionList returned no function list"},
  };
  // Every failing path must give an error whose text starts as listed.
  for (const auto& c : cases) {
    const auto opened = Module::open(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_TRUE(opened.error().text().starts_with(c.text_start)) << opened.error().text();
  }
  // Libraries refused after they loaded are not left loaded.
  EXPECT_FALSE(interface_refused.loaded());
  EXPECT_FALSE(list_refused.loaded());
  EXPECT_FALSE(list_null.loaded());
}

TEST(Module, CallGivesTypedErrorsForRefusedAndMissingEntries) {
  // The fake returns CKR_DEVICE_ERROR from C_GetSlotList and leaves C_FindObjectsInit empty in its
  // list.
  const FakeModule fake("rv.C_GetSlotList=0x30\nmissing=C_FindObjectsInit\n");
  const auto module = Module::open(fake.path());
  ASSERT_TRUE(module);
  CK_ULONG count = 0;

  const auto refused = call<&CK_FUNCTION_LIST::C_GetSlotList>(**module, CK_TRUE, nullptr, &count);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rv(), CKR_DEVICE_ERROR);
  EXPECT_EQ(refused.error().text(), "Function::GetSlotList: PKCS11 error: CKR_DEVICE_ERROR (0x30)");

  const auto missing = call<&CK_FUNCTION_LIST::C_FindObjectsInit>(**module, CK_SESSION_HANDLE{1}, nullptr, 0ul);
  ASSERT_FALSE(missing);
  // A null entry gives this fixed text instead of a PKCS#11 return code.
  EXPECT_EQ(missing.error().text(), "Calling a NULL function pointer");
}

TEST(Session, IsClosedOnceWhenItGoesAndHoldsItsModuleMeanwhile) {
  const FakeModule fake("slots=1,7\n");
  auto module = Module::open(fake.path());
  ASSERT_TRUE(module);
  // The weak pointer watches the module's lifetime without holding it.
  const std::weak_ptr<const Module> weak = *module;
  {
    std::optional<Session> session;
    {
      // The module is moved into the session, so the session becomes its only holder.
      auto opened = Session::open(std::move(*module), 7);
      ASSERT_TRUE(opened) << opened.error().text();
      session.emplace(std::move(*opened));
    }
    EXPECT_EQ(fake.open_sessions(), 1u);
    // The module outlives the caller's moved-from pointer because the session holds it.
    EXPECT_FALSE(weak.expired());
    CK_ULONG count = 0;
    EXPECT_TRUE(call<&CK_FUNCTION_LIST::C_GetSlotList>(session->module(), CK_TRUE, nullptr, &count));
    EXPECT_EQ(count, 2u);
    // Keeping the module past the session shows that closing the session happens exactly once and
    // does not depend on unloading.
    const auto keep_loaded = weak.lock();
    session.reset();
    EXPECT_EQ(fake.open_sessions(), 0u);
    EXPECT_EQ(fake.calls("C_CloseSession"), 1u);
  }
  // Once the last holder leaves the block, the module is gone and the library unloaded.
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(fake.loaded());
}

TEST(Session, OpenFailureIsTyped) {
  const FakeModule fake("rv.C_OpenSession=0xe0\n");
  auto module = Module::open(fake.path());
  ASSERT_TRUE(module);
  // Passing a copy keeps the caller's module; a failed open must leave no session open.
  const auto opened = Session::open(*module, 1);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "Function::OpenSession: PKCS11 error: CKR_TOKEN_NOT_PRESENT (0xe0)");
  EXPECT_EQ(fake.open_sessions(), 0u);
}

}  // namespace
}  // namespace zorvat::pkcs11
