#include "copy/preparedcopies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "addresslimit.h"
#include "ostplatform/utf.h"
#include "scratchdir.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::CopyPreparer;
using Ostrel::PreparedCopy;
using Ostrel::SourceIdentity;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t filesUnder(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// The list as the pair walks it: copies taken in order, some never asked for (the pair
// decided otherwise), one asked for twice, one listed twice, one asked for after a later
// one, one never listed. Every container taken is the one made for that copy's source;
// whatever was not taken is gone once the list is over.
TEST(CopyPreparer, CopiesTakenInTheirOrderGetTheirOwnContainers) {
  ostest::ScratchDir dir;
  const fs::path temp = dir.mkdir("temp");
  std::vector<std::pair<std::u16string, std::u16string>> list;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    dir.write("in/" + name, name + " content");
    list.emplace_back(dir.wide("in/" + name), dir.wide("out/" + name));
  }
  list.push_back(list[5]);  // listed twice: made once, for its first place
  CopyPreparer::Work work = [](const std::u16string& source, const std::u16string&, const std::u16string& target,
                               const std::u16string&, int, PreparedCopy& out) {
    std::ofstream(ostp::toNative(target)) << "made from " << ostp::toNative(source);
    out.identity = *SourceIdentity::of(source);
    return true;
  };
  CopyPreparer preparer(3, work);
  preparer.plan(list, dir.wide("temp"), 0);

  const auto take = [&](int i) { return preparer.take(list[i].first, list[i].second); };
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    if (i % 7 == 3) continue;  // never asked for
    preparer.settle();          // the workers are ahead of the copies
    std::unique_ptr<PreparedCopy> ready = take(i);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(slurp(ostp::toNative(ready->container)), "made from " + ostp::toNative(list[i].first));
    fs::remove(ostp::toNative(ready->container));
    // The window's containers (twice the workers), and dropped ones their workers still finish.
    EXPECT_LE(filesUnder(temp), 9u);
    if (i == 5) {
      EXPECT_EQ(take(5), nullptr);  // asked for again: already taken
    }
    if (i == 20) {
      EXPECT_EQ(take(10), nullptr);  // an earlier copy: its turn is over
    }
    if (i == 30) {
      EXPECT_EQ(take(40), nullptr);  // the second listing of f5
    }
  }
  EXPECT_EQ(preparer.take(dir.wide("in/other"), dir.wide("out/other")), nullptr);
  preparer.finish();
  EXPECT_EQ(filesUnder(temp), 0u);
  EXPECT_TRUE(fs::is_empty(temp));
}

// Once the last jobs of a list are done its workers end, and what the work kept in their
// threads goes with them; the next list starts workers again and gets its containers.
TEST(CopyPreparer, WorkersEndWithTheirListAndStartAgainForTheNext) {
  static std::atomic<int> made{0};
  static std::atomic<int> released{0};
  struct Kept {
    Kept() { ++made; }
    ~Kept() { ++released; }
  };
  ostest::ScratchDir dir;
  CopyPreparer::Work work = [](const std::u16string& source, const std::u16string&, const std::u16string& target,
                               const std::u16string&, int, PreparedCopy& out) {
    thread_local Kept kept;
    std::ofstream(ostp::toNative(target)) << "made from " << ostp::toNative(source);
    out.identity = *SourceIdentity::of(source);
    return true;
  };
  dir.mkdir("temp");
  CopyPreparer preparer(2, work);
  int madeBefore = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<std::u16string, std::u16string>> list;
    for (int i = 0; i < 8; ++i) {
      const std::string name = "r" + std::to_string(round) + "f" + std::to_string(i);
      dir.write("in/" + name, name);
      list.emplace_back(dir.wide("in/" + name), dir.wide("out/" + name));
    }
    preparer.plan(list, dir.wide("temp"), 0);
    for (const auto& [source, destination] : list) {
      preparer.settle();
      std::unique_ptr<PreparedCopy> ready = preparer.take(source, destination);
      ASSERT_NE(ready, nullptr);
      EXPECT_EQ(slurp(ostp::toNative(ready->container)), "made from " + ostp::toNative(source));
      fs::remove(ostp::toNative(ready->container));
    }
    EXPECT_GT(made.load(), madeBefore);
    EXPECT_EQ(released.load(), made.load());
    madeBefore = made.load();
    preparer.finish();
  }
}

// Where the system gives no more threads (no room for their stacks: an address-space limit,
// here set in a child; the stacks the C library kept from ended threads still serve a few),
// the list is planned with the workers that started, and the copies they do not reach make
// their own containers. Planning threw, and the pass ended there with nothing copied and
// nothing said.
TEST(CopyPreparer, WorkersTheSystemDoesNotGiveAreDoneWithout) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not keep to an address-space limit";
#else
  ostest::ScratchDir dir;
  dir.mkdir("temp");
  std::vector<std::pair<std::u16string, std::u16string>> list;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i);
    dir.write("in/" + name, name);
    list.emplace_back(dir.wide("in/" + name), dir.wide("out/" + name));
  }
  CopyPreparer::Work work = [](const std::u16string&, const std::u16string&, const std::u16string&,
                               const std::u16string&, int, PreparedCopy&) { return false; };
  const std::u16string temp = dir.wide("temp");
  // Less than one thread's stack above what the process holds.
  const ostp::test::ChildEnd end = ostp::test::runWithAddressRoom(4u << 20, false, [&] {
    try {
      CopyPreparer preparer(32, work);
      preparer.plan(list, temp, 0);
      for (const auto& [source, destination] : list) preparer.take(source, destination);
      preparer.finish();
    } catch (...) {
      return 3;
    }
    return 0;
  });
  ASSERT_TRUE(end.exited) << "signal " << end.status;
  EXPECT_EQ(end.status, 0) << "3: planning threw";
#endif
}

}  // namespace
