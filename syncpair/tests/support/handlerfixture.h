#pragma once
// The real copy handler on real folders: "in" (inside), "out" (outside) and "tmp" under one
// scratch folder, asset A:1 set, a recording sleeper, the handler's log captured. Beside it the
// small file helpers the handler tests share.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"
#include "logcapture.h"
#include "recordingsleeper.h"
#include "scratchdir.h"

namespace ostest {

// Two asset keys (64 hex digits).
inline const std::string kKeyA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const std::string kKeyB = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";

std::string slurp(const std::filesystem::path& p);
// Writes the bytes, replacing the file; parent folders are made.
void spit(const std::filesystem::path& p, const std::string& bytes);
// n bytes that do not compress away, the same for the same seed.
std::string noise(size_t n, unsigned seed);
// Modification time in whole seconds since 1970.
void setMtime(const std::filesystem::path& p, int64_t seconds);
int64_t mtimeOf(const std::filesystem::path& p);
// The tool is on the PATH.
bool haveTool(const char* name);
// A shell command's standard output; status (if given) gets its wait status.
std::string run(const std::string& command, int* status = nullptr);

class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // The folders and the sleeper of the fixture, on another handler.
  void prepare(Ostrel::CryptoSyncCopyHandler& x);
  std::u16string in(const std::string& rel) const { return dir.wide("in/" + rel); }
  std::u16string out(const std::string& rel) const { return dir.wide("out/" + rel); }
  static std::filesystem::path at(const std::u16string& p);

  ScratchDir dir;
  LogCapture log{Ostrel::Log::copyHandler()};
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  Ostrel::CryptoSyncCopyHandler h;  // after dir: its private temp folder goes first
};

}  // namespace ostest
