/*
 * Tests module loading: load_module tries C_Initialize flag sets in order, falls back to a legacy
 * C_Initialize(NULL_PTR) through a separate library load, and load_first_module walks candidate
 * paths. Helper functions build the expected log lines in the loader's wording, so each test
 * compares the whole captured sequence in order. Fakes are configured by settings text, and a
 * SoftHSM2 module serves as the real library, loaded twice to reach the legacy path.
 */
#include "pkcs11/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/fake_pkcs11.h"
#include "support/log_capture.h"
#include "support/softhsm_token.h"
#include "support/temp_dir.h"
#include "util/quoted.h"

namespace zorvat {
namespace {

using testing::FakeModule;
using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The refusal the fake gives to a flag set it does not accept, unless a case sets another return
// value.
const std::string cant_lock = "Function::Initialize: PKCS11 error: CKR_CANT_LOCK (0xa)";
// The refusal a second C_Initialize gets while the library is still initialised in the process.
const std::string already_initialized = "Function::Initialize: PKCS11 error: CKR_CRYPTOKI_ALREADY_INITIALIZED (0x191)";

// flags is the name of the flag set as logged, and the path appears quoted.
std::string rejected(std::string_view flags, const std::filesystem::path& path, std::string_view error) {
  return fmt::format("DEBUG PKCS#11 C_Initialize rejected flags={} for {}: {}", flags, zorvat::quoted(path.string()),
                     error);
}

std::string accepted(std::string_view flags, const std::filesystem::path& path) {
  return fmt::format("DEBUG PKCS#11 C_Initialize accepted flags={} for {}", flags, zorvat::quoted(path.string()));
}

std::string all_flags_failed(const std::filesystem::path& path) {
  return fmt::format(
      "WARN PKCS#11 C_Initialize failed with all flag combinations for {}; trying the legacy path "
      "(C_Initialize(NULL_PTR) through a separate library load, for older AKİS and TÜRKTRUST middleware)",
      zorvat::quoted(path.string()));
}

std::string legacy_accepted(const std::filesystem::path& path) {
  return fmt::format("INFO PKCS#11 C_Initialize(NULL_PTR) accepted for {} (legacy path)",
                     zorvat::quoted(path.string()));
}

std::string legacy_failed(const std::filesystem::path& path, std::string_view text) {
  return fmt::format("WARN PKCS#11 legacy C_Initialize(NULL_PTR) failed too for {}: {}",
                     zorvat::quoted(path.string()), text);
}

// The four refusals of a middleware that rejects every flag set with the same error.
std::vector<std::string> four_rejections(const std::filesystem::path& path, std::string_view error) {
  // The order the loader tries: no flags, OS locking, no OS threads, then both.
  return {rejected("none", path, error), rejected("CKF_OS_LOCKING_OK", path, error),
          rejected("CKF_LIBRARY_CANT_CREATE_OS_THREADS", path, error),
          rejected("CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK", path, error)};
}

// Takes lines by value and appends to that copy, so the caller's vectors stay untouched.
std::vector<std::string> concat(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// The bytes column counts UTF-8 bytes, so each escaped non-ASCII letter adds two bytes, which the
// counts pin down.
TEST(ModuleCandidates, AreTheVendorsInstallPathsInOrder) {
  const struct {
    std::string_view path;
    std::size_t bytes;
    std::string_view vendor;
  } expected[] = {
      {"/usr/local/lib/libakisp11.dylib", 31, "Akis"},
      {"/Library/AK\xC4\xB0S/lib/libakisp11.dylib", 35, "Akis"},
      {"/Library/AK\xC4\xB0S/akisp11.dylib", 28, "Akis"},
      {"/Library/E-Tu\xC4\x9Fra/eimzap11.dylib", 32, "Etugra"},
      {"/usr/local/lib/libIDPrimePKCS11.dylib", 37, "Etugra"},
      {"/Library/Frameworks/eToken.framework/Versions/Current/libIDPrimePKCS11.dylib", 76, "Etugra"},
      {"/usr/local/lib/libeTPkcs11.dylib", 32, "Etugra"},
      {"/Applications/ArcSigner.app/Contents/Resources/libakisp11.dylib", 63, "Akis"},
  };
  ASSERT_EQ(MODULE_CANDIDATES.size(), std::size(expected));
  for (std::size_t i = 0; i < MODULE_CANDIDATES.size(); ++i) {
    EXPECT_EQ(MODULE_CANDIDATES[i].path, expected[i].path) << i;
    EXPECT_EQ(MODULE_CANDIDATES[i].path.size(), expected[i].bytes) << i;
    EXPECT_EQ(fmt_debug(MODULE_CANDIDATES[i].vendor), expected[i].vendor) << i;
  }
}

TEST(TokenVendor, DebugNamesFollowTheVariantOrder) {
  const std::string_view names[] = {"Akis", "Etugra", "Turktrust", "Eguven", "EgmSm", "Unknown"};
  // Casting 0 to 5 relies on the enumerators being numbered from zero in this order.
  for (std::uint8_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(fmt_debug(static_cast<TokenVendor>(i)), names[i]);
  }
}

// Flag values 0, 2, 1 and 3 are, by the PKCS#11 constants, no flags, CKF_OS_LOCKING_OK,
// CKF_LIBRARY_CANT_CREATE_OS_THREADS and both. The fake accepts only the given one, so every
// earlier set is logged as rejected.
TEST(LoadModule, TriesTheFlagSetsInOrderUntilOneIsAccepted) {
  const struct {
    std::string_view accepted_flags;
    std::vector<std::string_view> rejected_names;
    std::string_view accepted_name;
  } cases[] = {
      {"0", {}, "none"},
      {"2", {"none"}, "CKF_OS_LOCKING_OK"},
      {"1", {"none", "CKF_OS_LOCKING_OK"}, "CKF_LIBRARY_CANT_CREATE_OS_THREADS"},
      {"3",
       {"none", "CKF_OS_LOCKING_OK", "CKF_LIBRARY_CANT_CREATE_OS_THREADS"},
       "CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK"},
  };
  for (const auto& c : cases) {
    const FakeModule fake(fmt::format("initialize_flags={}\n", c.accepted_flags));
    const LogCapture cap;
    const auto module = load_module(fake.path());
    ASSERT_TRUE(module) << to_string(module.error());
    std::vector<std::string> expected;
    for (const auto name : c.rejected_names) {
      expected.push_back(rejected(name, fake.path(), cant_lock));
    }
    expected.push_back(accepted(c.accepted_name, fake.path()));
    EXPECT_THAT(cap.lines(), ElementsAreArray(expected)) << c.accepted_flags;
    for (const auto& entry : cap.entries()) {
      EXPECT_EQ(entry.target, log::pkcs11_loader_target);
    }
    // One C_Initialize per try: each rejection plus the accepted call.
    EXPECT_EQ(fake.calls("C_Initialize"), c.rejected_names.size() + 1);
  }
}

TEST(LoadModule, TakesTheLegacyPathWhenEveryFlagSetIsRefused) {
  // An empty list of accepted flags makes the fake refuse every flag set, forcing the legacy path.
  const FakeModule fake("initialize_flags=\n");
  {
    const LogCapture cap;
    const auto module = load_module(fake.path());
    ASSERT_TRUE(module) << to_string(module.error());
    EXPECT_THAT(cap.lines(), ElementsAreArray(concat(four_rejections(fake.path(), cant_lock),
                                                     {all_flags_failed(fake.path()), legacy_accepted(fake.path())})));
  }
  // The legacy handle is kept on purpose: the initialised library stays loaded.
  EXPECT_TRUE(fake.loaded());
}

// While the first module lives, the library stays initialised. Every flag set of the second load
// is refused as already initialised, and the legacy path succeeds.
TEST(LoadModule, SecondLoadWhileTheFirstLivesFindsTheLibraryInitialised) {
  const FakeModule fake("");
  const auto first = load_module(fake.path());
  ASSERT_TRUE(first);
  const LogCapture cap;
  const auto second = load_module(fake.path());
  ASSERT_TRUE(second) << to_string(second.error());
  EXPECT_THAT(cap.lines(), ElementsAreArray(concat(four_rejections(fake.path(), already_initialized),
                                                   {all_flags_failed(fake.path()), legacy_accepted(fake.path())})));
}

// Each case fails the legacy path in a different way. The returned error is the last flag-set
// refusal; the legacy text appears only in the warning. The library must be unloaded afterwards.
TEST(LoadModule, LegacyFailureReportsTheLastFlagErrorAndReleasesEverything) {
  const struct {
    std::string settings;
    std::string flag_error;
    std::string legacy_text;  // "{}" stands for the module's path
    FakeModule::Kind kind = FakeModule::Kind::WithGetInterface;
  } cases[] = {
      {"initialize_flags=\ninitialize_null_rv=0x30\n", cant_lock, "C_Initialize(NULL) rv=0x00000030"},
      {"initialize_flags=\ninitialize_refused_rv=0x7\ninitialize_null_rv=0x80000001\n",
       "Function::Initialize: PKCS11 error: CKR_ARGUMENTS_BAD (0x7)", "C_Initialize(NULL) rv=0x80000001"},
      {"missing=C_Initialize\n", "Calling a NULL function pointer", "C_Initialize pointer is NULL in function list"},
      // C_GetInterface serves the first load, C_GetFunctionList only the legacy one.
      {"initialize_flags=\nfunction_list=null\n", cant_lock, "C_GetFunctionList returned NULL ptr"},
      {"initialize_flags=\nrv.C_GetFunctionList=0x5\n", cant_lock, "C_GetFunctionList rv=0x00000005"},
      {"initialize_flags=\n", cant_lock, "dlsym C_GetFunctionList: {}: undefined symbol: C_GetFunctionList",
       FakeModule::Kind::InterfaceOnly},
  };
  for (const auto& c : cases) {
    const FakeModule fake(c.settings, c.kind);
    const LogCapture cap;
    const auto module = load_module(fake.path());
    ASSERT_FALSE(module) << c.settings;
    EXPECT_EQ(to_string(module.error()), fmt::format("module load failed: {}: {}", fake.path().string(), c.flag_error));
    EXPECT_THAT(cap.lines(), ElementsAreArray(concat(four_rejections(fake.path(), c.flag_error),
                                                     {all_flags_failed(fake.path()),
                                                      legacy_failed(fake.path(), fmt::format(fmt::runtime(c.legacy_text),
                                                                                   fake.path().string()))})))
        << c.settings;
    // Nothing is left loaded after a failed load, unlike the successful legacy case, which keeps
    // its handle.
    EXPECT_FALSE(fake.loaded()) << c.settings;
  }
}

// A text file, and a library without PKCS#11 entry points, both fail as ModuleLoad carrying the
// path, before any C_Initialize line is logged.
TEST(LoadModule, OpenFailureIsAModuleLoadError) {
  const testing::TempDir dir;
  const auto text_file = dir.path() / "libtext.so";
  std::ofstream(text_file) << "not a library\n";
  for (const std::string& path : {text_file.string(), std::string(testing::not_a_pkcs11_module_path)}) {
    const LogCapture cap;
    const auto module = load_module(path);
    ASSERT_FALSE(module);
    ASSERT_TRUE(module.error().is<Pkcs11Error::ModuleLoad>());
    EXPECT_EQ(std::get<Pkcs11Error::ModuleLoad>(module.error().value).path, path);
    const auto text = to_string(module.error());
    EXPECT_TRUE(text.starts_with("module load failed: " + path + ": ")) << text;
    EXPECT_THAT(cap.lines(), ::testing::IsEmpty());
  }
}

// A missing file and a dangling symlink both count as absent. They produce one summary warning,
// not one per candidate, under the worker target.
TEST(LoadFirstModule, WarnsOnceWhenNoCandidateExists) {
  const testing::TempDir dir;
  std::filesystem::create_symlink(dir.path() / "gone.so", dir.path() / "dangling.so");
  const std::string absent = (dir.path() / "absent.so").string();
  const std::string dangling = (dir.path() / "dangling.so").string();
  const ModuleCandidate candidates[] = {{absent, TokenVendor::Akis}, {dangling, TokenVendor::Etugra}};
  const LogCapture cap;
  EXPECT_FALSE(load_first_module(candidates));
  EXPECT_THAT(cap.lines(), ElementsAre("WARN no PKCS#11 middleware found on this system"));
  EXPECT_EQ(cap.entries().at(0).target, log::pkcs11_worker_target);
}

// A present but broken candidate gets its own warning, and absent ones stay silent. The first that
// loads wins and ends the walk, so the last row is never tried.
TEST(LoadFirstModule, SkipsFailingAndMissingCandidatesAndLoadsTheNext) {
  const testing::TempDir dir;
  const auto broken = dir.path() / "libakisp11.dylib";
  std::ofstream(broken) << "not a library\n";
  const FakeModule etugra("", FakeModule::Kind::WithGetInterface, "libIDPrimePKCS11.dylib");
  const std::string absent = (dir.path() / "absent.dylib").string();
  const std::string broken_path = broken.string();
  const std::string etugra_path = etugra.path().string();
  // Rows 1 and 5 of the real table exist; the others do not.
  const ModuleCandidate candidates[] = {
      {broken_path, TokenVendor::Akis},  {absent, TokenVendor::Akis},      {absent, TokenVendor::Akis},
      {absent, TokenVendor::Etugra},     {etugra_path, TokenVendor::Etugra}, {absent, TokenVendor::Etugra},
  };
  // The filter keeps only the worker target, so the loader's per-flag-set debug lines are left out
  // of lines.
  const LogCapture cap("zorvat_qes_helper::pkcs11_worker=trace,off");
  const auto loaded = load_first_module(candidates);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->vendor, TokenVendor::Etugra);
  EXPECT_EQ(loaded->path, etugra_path);
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(
      fmt::format("WARN failed to load {}: module load failed: {}: ", zorvat::quoted(broken_path), broken_path)))
      << lines[0];
  EXPECT_EQ(lines[1],
            fmt::format("INFO PKCS#11 module loaded on worker thread: Etugra from {}", zorvat::quoted(etugra_path)));
}

// Both candidates fail. Each failure's load error text appears in its warning, and both libraries
// are released.
TEST(LoadFirstModule, GivesNoneWithOneWarningPerFailingCandidate) {
  const FakeModule first("initialize_flags=\ninitialize_null_rv=0x30\n", FakeModule::Kind::WithGetInterface, "a.so");
  const FakeModule second("missing=C_Initialize\n", FakeModule::Kind::FunctionListOnly, "b.so");
  const std::string first_path = first.path().string();
  const std::string second_path = second.path().string();
  const ModuleCandidate candidates[] = {{first_path, TokenVendor::Akis}, {second_path, TokenVendor::Etugra}};
  const LogCapture cap("zorvat_qes_helper::pkcs11_worker=trace,off");
  EXPECT_FALSE(load_first_module(candidates));
  EXPECT_THAT(cap.lines(),
              ElementsAre(fmt::format("WARN failed to load {}: module load failed: {}: {}", zorvat::quoted(first_path),
                                      first_path, cant_lock),
                          fmt::format("WARN failed to load {}: module load failed: {}: Calling a NULL function pointer",
                                      zorvat::quoted(second_path), second_path)));
  EXPECT_FALSE(first.loaded());
  EXPECT_FALSE(second.loaded());
}

// The first load initialises SoftHSM and stays alive. The second is therefore refused with every
// flag set and takes the legacy path.
TEST(LoadFirstModule, LoadsSoftHsmAndTakesTheLegacyPathTheSecondTime) {
  testing::SoftHsmToken token;
  const ModuleCandidate candidates[] = {{testing::softhsm_module_path, TokenVendor::Akis}};
  const std::filesystem::path path = testing::softhsm_module_path;
  const auto loaded_line =
      fmt::format("INFO PKCS#11 module loaded on worker thread: Akis from {}", zorvat::quoted(path.string()));

  const LogCapture first_cap;
  const auto first = load_first_module(candidates);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, path.string());
  EXPECT_THAT(first_cap.lines(), ElementsAre(accepted("none", path), loaded_line));

  const LogCapture second_cap;
  const auto second = load_first_module(candidates);
  ASSERT_TRUE(second);
  EXPECT_THAT(second_cap.lines(),
              ElementsAreArray(concat(four_rejections(path, already_initialized),
                                      {all_flags_failed(path), legacy_accepted(path), loaded_line})));

  // The context of the legacy load works like any other: the certificate on the token is found
  // and read without login.
  const auto certificate = token.add_certificate({.subject = "/CN=Ayşe Yılmaz/O=Test"});
  using F = CK_FUNCTION_LIST;
  CK_ULONG count = 0;
  // Slot listing in two calls: a null list asks only for the count, then a list of that size is
  // filled.
  ASSERT_TRUE(pkcs11::call<&F::C_GetSlotList>(*second->context, CK_TRUE, nullptr, &count));
  std::vector<CK_SLOT_ID> slots(count);
  ASSERT_TRUE(pkcs11::call<&F::C_GetSlotList>(*second->context, CK_TRUE, slots.data(), &count));
  std::vector<Bytes> values;
  for (const CK_SLOT_ID slot : slots) {
    auto session = pkcs11::Session::open(second->context, slot);
    if (!session) {
      continue;  // SoftHSM's spare slot holds an uninitialised token
    }
    CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    CK_ATTRIBUTE by_class{CKA_CLASS, &klass, sizeof klass};
    ASSERT_TRUE(pkcs11::call<&F::C_FindObjectsInit>(*second->context, session->handle(), &by_class, 1ul));
    CK_OBJECT_HANDLE handles[10];
    CK_ULONG found = 0;
    // Ten handles are room enough, since the token holds the one certificate added above.
    ASSERT_TRUE(pkcs11::call<&F::C_FindObjects>(*second->context, session->handle(), handles, 10ul, &found));
    ASSERT_TRUE(pkcs11::call<&F::C_FindObjectsFinal>(*second->context, session->handle()));
    for (CK_ULONG i = 0; i < found; ++i) {
      // Two reads per object: with pValue null the module reports only the length, then a buffer
      // of that size receives the value.
      CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
      const auto read = [&] {
        return pkcs11::call<&F::C_GetAttributeValue>(*second->context, session->handle(), handles[i], &value, 1ul);
      };
      ASSERT_TRUE(read());
      Bytes bytes(value.ulValueLen);
      value.pValue = bytes.data();
      ASSERT_TRUE(read());
      values.push_back(std::move(bytes));
    }
  }
  // Only the one certificate is found, read through the legacy context exactly as it was made.
  EXPECT_THAT(values, ElementsAre(certificate.der));
}

}  // namespace
}  // namespace zorvat
