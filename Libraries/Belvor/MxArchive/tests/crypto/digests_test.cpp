// Digests made by the hash factory and fed by hash streams, against python3's hashlib.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MxArchive/MxHash.h"

namespace {

std::string hex(MxHash* hash) {
  MxBuffer value;
  hash->getValue(value);
  std::string out;
  char two[3];
  for (uint32_t i = 0; i < value.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", value[i]);
    out += two;
  }
  return out;
}

// hashlib's digest of the bytes i * 7 mod 251 for i below n.
std::string hashlib(const char* name, size_t n) {
  const std::string command = std::string("/usr/bin/python3 -c 'import hashlib; print(hashlib.") + name +
                              "(bytes(i * 7 % 251 for i in range(" + std::to_string(n) + "))).hexdigest())'";
  FILE* pipe = popen(command.c_str(), "r");
  char line[256] = {};
  if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) return "";
  pclose(pipe);
  std::string out(line);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The digests come from the one process-wide crypto session, which other tests of this
// program must not meet: the checks run in a child process that answers with its exit code.
TEST(DigestTest, HashStreamsAgreeWithHashlibAndThreadsShareOneSession) {
  struct Case {
    uint32_t algorithm;
    const char* name;
    std::string expected;
  } cases[] = {{0x8003, "md5", ""}, {0x8004, "sha1", ""}, {0x800C, "sha256", ""},
               {0x800D, "sha384", ""}, {0x800E, "sha512", ""}};
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 % 251);
  for (Case& c : cases) {
    c.expected = hashlib(c.name, data.size());
    ASSERT_EQ(c.expected.empty(), false) << c.name;
  }
  auto check = [&] {
    int bad = 0;
    // Threads that make the first digests at once get them from one session.
    std::vector<std::thread> threads;
    std::vector<std::string> values(8);
    for (size_t t = 0; t < values.size(); ++t)
      threads.emplace_back([&values, t] {
        MxPtr<MxHash> md5 = mxCreateHash(0x8003);
        if (!md5) return;
        md5->update("abc", 3);
        values[t] = hex(md5.get());
      });
    for (std::thread& t : threads) t.join();
    for (const std::string& v : values)
      if (v != "900150983cd24fb0d6963f7d28e17f72") bad |= 1;
    for (const Case& c : cases) {
      MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, c.algorithm);
      sink->addHashById(MxHashAlg::Crc32);
      for (size_t at = 0; at < data.size(); at += 3001)
        sink->write(data.data() + at, static_cast<uint32_t>(std::min<size_t>(3001, data.size() - at)));
      MxPtr<MxHash> digest = sink->getHash(static_cast<uint16_t>(c.algorithm));
      if (!digest || hex(digest.get()) != c.expected) {
        std::fprintf(stderr, "%s differs\n", c.name);
        bad |= 2;
      }
    }
    if (mxCreateHash(0x6610)) bad |= 4;  // a cipher, not a digest
    std::exit(bad);
  };
  auto guarded = [&] {
    try {
      check();
    } catch (...) {
      std::fprintf(stderr, "no digest could be made\n");
      std::exit(8);
    }
  };
  EXPECT_EXIT(guarded(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
