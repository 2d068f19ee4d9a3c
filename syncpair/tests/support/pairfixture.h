#pragma once
// A sync pair on real temporary folders: "in" (source), "out" (destination), "temp" and
// "state" under one scratch folder, with the plain copy handler and a recording sleeper.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plaincopyhandler.h"
#include "recordingsleeper.h"
#include "scratchdir.h"
#include "state/syncpair.h"

namespace ostest {

// The whole content of a file.
std::string readBytes(const std::filesystem::path& p);
// The keys of a change list, in order.
std::vector<std::u16string> keysOf(const Ostrel::SyncList& list);

class PairFixture : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::unique_ptr<Ostrel::SyncPair> pair;
  PlainCopyHandler* handler = nullptr;  // owned by pair
  std::shared_ptr<RecordingSleeper> sleeper;
  std::u16string in, out, temp, state;

  // Builds the pair; outsideSuffix as for PlainCopyHandler.
  void makePair(const std::u16string& outsideSuffix = {});
  void SetUp() override { makePair(); }

  // Absolute wide paths of children of the two roots.
  std::u16string inPath(std::string_view rel) const;
  std::u16string outPath(std::string_view rel) const;
  // Sets a path's modification time (seconds since 1970).
  static void setMtime(const std::u16string& path, int64_t seconds);
};

}  // namespace ostest
