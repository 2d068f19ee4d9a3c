// One file into a container and back outside any pair: round trips with the right key, the
// wrong key refused, the messages on standard error, and the same file under another
// spelling never taken as a destination.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "copy/singlefile.h"
#include "handlerfixture.h"
#include "ostplatform/utf.h"
#include "scratchdir.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::singleDecrypt;
using Ostrel::singleEncrypt;

using ostest::haveTool;
using ostest::kKeyA;
using ostest::kKeyB;
using ostest::run;
using ostest::slurp;

class SingleFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.mkdir("tmp"); }
  std::u16string w(const std::string& rel) const { return dir.wide(rel); }
  bool enc(const std::string& from, const std::string& to, bool compress = false,
           const std::string& key = kKeyA) {
    return singleEncrypt(w(from), w(to), w("tmp"), "A", 3, key, compress);
  }
  bool dec(const std::string& from, const std::string& to, const std::string& asset = "A",
           const std::string& key = kKeyA) {
    return singleDecrypt(w(from), w(to), w("tmp"), asset, 3, key);
  }
  bool tmpEmpty() const { return fs::is_empty(dir.path() / "tmp"); }

  ostest::ScratchDir dir;
};

TEST_F(SingleFileTest, RoundTripsWithTheRightKeyOnly) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a compressible file\n";
  dir.write("plain.txt", text);
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    const std::string container = compress ? "c1.ostrel" : "c0.ostrel";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(enc("plain.txt", container, compress));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(tmpEmpty());
    // The right asset and key: the plain bytes, over an existing file too.
    dir.write("back.txt", "an older version");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(dec(container, "back.txt"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(dir.path() / "back.txt"), text);
    EXPECT_NE(err.find("singleDecrypt() 0 "), std::string::npos) << err;
    EXPECT_TRUE(tmpEmpty());
  }
  if (haveTool("python3")) {
    // Both containers as another reader sees them: stored, then deflated content, encrypted,
    // and a metadata member naming the one asset.
    const std::string py = run("python3 -c 'import sys,zipfile,json\n"
                               "for a in sys.argv[1:]:\n"
                               " z=zipfile.ZipFile(a)\n"
                               " m=json.loads(z.read(\"__OSTASSET_.json\"))\n"
                               " c=z.getinfo(\"Content\")\n"
                               " print(sorted(z.namelist()), [list(e) for e in m[\"assets\"]], c.compress_type, "
                               "c.flag_bits & 1)' " +
                               (dir.path() / "c0.ostrel").string() + " " + (dir.path() / "c1.ostrel").string());
    EXPECT_EQ(py,
              "['Content', '__OSTASSET_.json'] [['A:3']] 0 1\n"
              "['Content', '__OSTASSET_.json'] [['A:3']] 8 1\n");
  }
  // Another key, or another asset with the same key: false and nothing written.
  EXPECT_FALSE(dec("c1.ostrel", "wrong.txt", "A", kKeyB));
  EXPECT_FALSE(dec("c1.ostrel", "wrong.txt", "B", kKeyA));
  EXPECT_FALSE(fs::exists(dir.path() / "wrong.txt"));
}

TEST_F(SingleFileTest, RefusalsAndTheirMessages) {
  dir.write("plain.txt", "plain");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(enc("plain.txt", "c.ostrel"));
  ::testing::internal::GetCapturedStdout();
  const std::string cPath = (dir.path() / "c.ostrel").string();
  const struct {
    const char* what;
    bool decrypt;
    std::string from, to;
    std::string message;
  } cases[] = {
      {"missing source", false, "none.txt", "x.ostrel", "Source file is missing."},
      {"missing container", true, "none.ostrel", "x.txt", (dir.path() / "none.ostrel").string() + " doesn't exist."},
      {"same text", false, "plain.txt", "plain.txt", "Not sure what's up... source file = destination file."},
      {"same text", true, "c.ostrel", "c.ostrel", "Not sure what's up... source file = destination file."},
      {"./ spelling", false, "plain.txt", "./plain.txt", "Not sure what's up... source file = destination file."},
      {"./ spelling", true, "c.ostrel", "./c.ostrel", "Not sure what's up... source file = destination file."},
      {"link", false, "plain.txt", "link.txt", "Not sure what's up... source file = destination file."},
      {"link", true, "c.ostrel", "link.ostrel", "Not sure what's up... source file = destination file."},
  };
  fs::create_symlink(dir.path() / "plain.txt", dir.path() / "link.txt");
  fs::create_symlink(dir.path() / "c.ostrel", dir.path() / "link.ostrel");
  const std::string cBytes = slurp(cPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.decrypt ? " decrypt" : " encrypt"));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(c.decrypt ? dec(c.from, c.to) : enc(c.from, c.to));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    ::testing::internal::GetCapturedStdout();
    // The source is never written, and nothing is left behind.
    EXPECT_EQ(slurp(dir.path() / "plain.txt"), "plain");
    EXPECT_EQ(slurp(cPath), cBytes);
    EXPECT_TRUE(tmpEmpty());
  }

  // A destination another process holds open for writing.
  dir.write("busy.txt", "being edited");
  const int fd = ::open((dir.path() / "busy.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(dec("c.ostrel", "busy.txt"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Destination file locked. " + (dir.path() / "busy.txt").string());
  ::close(fd);
  EXPECT_EQ(slurp(dir.path() / "busy.txt"), "being edited");

  // Not a container: no archive password comes out of it.
  dir.write("junk.ostrel", "not a zip file at all");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(dec("junk.ostrel", "junk.txt"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dir.path() / "junk.txt"));
}

// The container is read back before it replaces the destination: one that does not give the
// file back, or a file that changed while it was read, leaves the destination as it was, and
// the message says why.
TEST_F(SingleFileTest, ContainerIsCheckedBeforeItTakesTheDestination) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "row " + std::to_string(i) + "\n";
  dir.write("plain.txt", text);
  dir.write("c.ostrel", "what the destination held");
  const struct {
    const char* name;
    std::function<void(const fs::path& container)> spoil;
    const char* message;
  } cases[] = {
      {"cut short", [](const fs::path& c) { fs::resize_file(c, fs::file_size(c) - 100); }, "could not be read back"},
      {"source grown", [&](const fs::path&) { std::ofstream(dir.path() / "plain.txt", std::ios::app) << "more"; },
       "it changed while it was read"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Ostrel::singleEncryptWritten = [&](const std::u16string& container) { k.spoil(ostp::toNative(container)); };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(enc("plain.txt", "c.ostrel", true));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find(k.message), std::string::npos) << err;
    EXPECT_EQ(slurp(dir.path() / "c.ostrel"), "what the destination held");
    EXPECT_TRUE(tmpEmpty());
  }
  Ostrel::singleEncryptWritten = nullptr;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(enc("plain.txt", "c.ostrel", true));
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(dec("c.ostrel", "back.txt"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(dir.path() / "back.txt"), text + "more");
}

}  // namespace
