// Progress streams telling an archive context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "core/MemoryStream.h"
#include "core/ProgressStream.h"

namespace {

// A context with one listener's answers scripted, recording every notification.
class RecordingContext : public MxObjectImpl<MxObject>, public ContextNotify {
 public:
  // The void* must hold a RecordingContext address, because resolveRecording casts it back to
  // exactly that type and only then converts to the ContextNotify part.
  void* getInterface(uint32_t id) override { return id == MxClsid::ArchiveContext ? this : nullptr; }
  int32_t notifyBegin(MxObject*, MxObject*, int32_t op, const char16_t*, uint64_t total) override {
    log.push_back("begin " + std::to_string(op) + " " + std::to_string(total));
    return beginAnswer;
  }
  int32_t notifyProgress(MxObject*, MxObject*, int32_t, const char16_t*, uint64_t done, uint64_t total) override {
    log.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
    return progressAnswer;
  }
  int32_t notifyEnd(MxObject*, MxObject*, int32_t, const char16_t*, uint32_t status) override {
    log.push_back("end " + std::to_string(status));
    return 0;
  }
  MxObject* contextObject() override { return this; }
  std::vector<std::string> log;
  // The stream gets these back from the notifications, so a test can change an answer between
  // calls; 0 lets the item go on.
  int32_t beginAnswer = 0;
  int32_t progressAnswer = 0;
};

ContextNotify* resolveRecording(MxObject* object) {
  return static_cast<RecordingContext*>(object->getInterface(MxClsid::ArchiveContext));
}

TEST(ProgressStreamTest, BeginProgressAndEndComeInPairsPerItem) {
  // The resolver is shared state outside the test, so the previous one is kept and put back at the
  // end.
  const ContextResolver previous = setContextResolver(&resolveRecording);
  MxPtr<RecordingContext> context(new RecordingContext);
  {
    MxPtr<ProgressStream, MxStream> p = createProgressStreamFrom(context.get(), nullptr);
    // An item with no stream and a total of 0 still gets its begin and end, with no progress
    // between.
    p->open(nullptr, nullptr, 9, 0, u"empty");
    p->close();
    EXPECT_EQ(context->log, (std::vector<std::string>{"begin 9 0", "end 0"}));

    context->log.clear();
    std::string data = "0123456789";
    MxPtr<MxStream> memory = mxCreateMemoryStream(data.data(), 10);
    p->open(memory.get(), nullptr, 13, 10, u"item");
    // Six bytes at a time over ten gives 6, 4 and 0. Progress reports the running sum, 6 then 10,
    // and the empty read reports nothing.
    char buf[6];
    EXPECT_EQ(p->read(buf, 6), 6u);
    EXPECT_EQ(p->read(buf, 6), 4u);
    EXPECT_EQ(p->read(buf, 6), 0u);
    p->open(nullptr, nullptr, 9, 3, u"written");  // finishes the item before
    // There is no inner stream here, yet the bytes count as written and move the progress to 3/3.
    EXPECT_EQ(p->write("abc", 3), 3u);
    EXPECT_EQ(context->log, (std::vector<std::string>{"begin 13 10", "progress 6/10", "progress 10/10",
                                                      "end 0", "begin 9 3", "progress 3/3"}));
  }
  EXPECT_EQ(context->log.back(), "end 0");  // the last item ends with the stream
  setContextResolver(previous);
}

TEST(ProgressStreamTest, ACancelEndsTheItemWithStatusFour) {
  MxPtr<RecordingContext> context(new RecordingContext);
  MxPtr<ProgressStream, MxStream> p = createProgressStream(context.get(), nullptr);
  std::string data = "0123456789";
  MxPtr<MxStream> memory = mxCreateMemoryStream(data.data(), 10);
  p->open(memory.get(), nullptr, 13, 10, u"item");
  // Set after open, so the begin notification was still answered with 0 and only the first
  // progress report cancels.
  context->progressAnswer = 4;
  char buf[4];
  // The four bytes are reported before the answer is known, hence "progress 4/10" in the log. The
  // answer then becomes both the thrown status and the status of the end notification.
  EXPECT_EQ(statusOf([&] { p->read(buf, 4); }), 4u);
  EXPECT_EQ(context->log, (std::vector<std::string>{"begin 13 10", "progress 4/10", "end 4"}));
  EXPECT_FALSE(p->isOpen());
  // The cancel has closed the stream, so a further read fails before it can notify anyone.
  EXPECT_EQ(statusOf([&] { p->read(buf, 4); }), MxStatus::NotOpen);
  EXPECT_EQ(context->log.size(), 3u);  // finished once only
  // Without a context nothing is told and bytes still pass.
  MxPtr<ProgressStream, MxStream> quiet = createProgressStream(nullptr, nullptr);
  quiet->open(nullptr, nullptr, 9, 0, nullptr);
  EXPECT_EQ(quiet->write("ab", 2), 2u);
}

}  // namespace
