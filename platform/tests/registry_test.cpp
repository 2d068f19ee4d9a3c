/*
 * Runs the registry functions against a JSON file in a temporary folder. The fixture names that
 * file in OST_REGISTRY_FILE before a test and clears the variable afterwards, so the calls in
 * between all work on it. One test writes, reads and deletes keys; the other passes malformed
 * paths and then damages the file.
 */
#include "ostplatform/registry.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ostplatform/winerror.h"
#include "tempdir.h"

namespace {

using ostp::RegistryRoot;

class Registry : public ::testing::Test {
 protected:
  // The conf folder is not made here, so the first successful regSetString has to create it as
  // well as the file.
  void SetUp() override { ::setenv("OST_REGISTRY_FILE", file().c_str(), 1); }
  void TearDown() override { ::unsetenv("OST_REGISTRY_FILE"); }
  std::string file() const { return (dir_.path() / "conf" / "registry.json").string(); }
  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ostp::test::TempDir dir_;
};

TEST_F(Registry, ValuesLiveInKeysThatTheirParentsHold) {
  const auto root = RegistryRoot::ClassesRoot;
  EXPECT_EQ(ostp::registryFile(), file());
  ASSERT_EQ(ostp::regSetString(root, u"CLSID\\{AB}\\Inproc", u"", u"/lib/m\u00e9.so"), 0u);
  // The same key in another letter case: both values must end up in one key, or the reads below
  // would miss one.
  ASSERT_EQ(ostp::regSetString(root, u"clsid\\{ab}\\INPROC", u"Model", u"Apartment"), 0u);
  ASSERT_EQ(ostp::regSetString(root, u"CLSID\\{CD}", u"", u"other"), 0u);

  std::u16string v;
  EXPECT_EQ(ostp::regGetString(root, u"Clsid\\{aB}\\inproc", u"", v), 0u);
  EXPECT_EQ(v, u"/lib/m\u00e9.so");
  EXPECT_EQ(ostp::regGetString(root, u"CLSID\\{AB}\\Inproc", u"Model", v), 0u);
  EXPECT_EQ(v, u"Apartment");
  EXPECT_EQ(ostp::regGetString(root, u"CLSID\\{AB}\\Inproc", u"Missing", v), ostp::kErrorFileNotFound);
  EXPECT_EQ(ostp::regGetString(RegistryRoot::CurrentUser, u"CLSID\\{AB}\\Inproc", u"", v), ostp::kErrorFileNotFound);
  EXPECT_TRUE(ostp::regKeyExists(root, u"CLSID\\{AB}"));
  EXPECT_TRUE(ostp::regKeyExists(root, u"CLSID"));
  // The file holds doubled backslashes because JSON escapes them. The spelling is that of the
  // first write, not the later lower-case one.
  EXPECT_NE(content().find("HKEY_CLASSES_ROOT\\\\CLSID\\\\{AB}\\\\Inproc"), std::string::npos) << content();

  EXPECT_EQ(ostp::regDeleteTree(root, u"CLSID\\{ab}"), 0u);
  EXPECT_FALSE(ostp::regKeyExists(root, u"CLSID\\{AB}"));
  EXPECT_FALSE(ostp::regKeyExists(root, u"CLSID\\{AB}\\Inproc"));
  EXPECT_TRUE(ostp::regKeyExists(root, u"CLSID")) << "the parent stays";
  EXPECT_TRUE(ostp::regKeyExists(root, u"CLSID\\{CD}")) << "a sibling stays";
  EXPECT_EQ(ostp::regDeleteTree(root, u"CLSID\\{AB}"), ostp::kErrorFileNotFound);
}

TEST_F(Registry, BadPathsAndADamagedFileAreRefusedWithoutLosingIt) {
  // Empty, leading, trailing and doubled separators each leave a part of the path without a name.
  for (const char16_t* bad : {u"", u"\\a", u"a\\", u"a\\\\b"})
    EXPECT_EQ(ostp::regSetString(RegistryRoot::ClassesRoot, bad, u"", u"x"), ostp::kErrorInvalidParameter);
  ASSERT_EQ(ostp::regSetString(RegistryRoot::ClassesRoot, u"a", u"", u"x"), 0u);
  {
    std::ofstream(file(), std::ios::trunc) << "{ not json";
  }
  EXPECT_EQ(ostp::regSetString(RegistryRoot::ClassesRoot, u"b", u"", u"y"), ostp::kErrorBadDb);
  EXPECT_EQ(ostp::regDeleteTree(RegistryRoot::ClassesRoot, u"a"), ostp::kErrorBadDb);
  // A write that started afresh after the parse error would have replaced these bytes.
  EXPECT_EQ(content(), "{ not json");
}

}  // namespace
