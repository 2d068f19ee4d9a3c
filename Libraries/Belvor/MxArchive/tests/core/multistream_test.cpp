// The multi-volume stream base over numbered volume files "<base>.000", "<base>.001", ...
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MxTestStatus.h"
#include "core/FileStream.h"
#include "core/MemoryStream.h"
#include "core/MultiStream.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxStatus.h"
#include "ostplatform/utf.h"

namespace {

// The simplest subclass: volume n is the file "<base>.<nnn>", created when writing.
class NumberedVolumes : public MultiStream {
 public:
  NumberedVolumes(const std::u16string& base, uint16_t flags, uint64_t volumeSize,
                  int32_t knownVolumes)
      : base_(base) {
    // These fields belong to MultiStream, so they cannot stand in the initialiser list and are set
    // in the body. Nothing is opened here; a volume is first opened through selectVolume.
    flags_ = flags;
    volumeSizeLimit_ = volumeSize;
    volumeCount_ = knownVolumes;
    baseName_ = base.c_str();
  }

  // current_, currentIndex_ and volumeCount_ change only after a successful open, so a failed
  // selection leaves the earlier volume in place. False means there is no such volume; an
  // exception from opening passes through to the caller.
  bool selectVolume(int32_t index) override {
    if (index == MxSeek::CurrentDisk) index = currentIndex_;
    if (index < 0) return false;
    // Returning early keeps the open stream and its position. Going on while writing would open
    // the same file again with CreateAlways.
    if (current_ && index == currentIndex_) return true;
    // Pads to three digits: 2 gives ".002" and 1000 gives ".1000". The largest index needs eleven
    // characters and the terminator, so the buffer suffices.
    char ext[16];
    std::snprintf(ext, sizeof ext, ".%03d", index);
    const std::u16string suffix = ostp::fromNative(ext);
    MxPtr<MxStream> volume;
    if (flags_ & MxMultiFlags::Writing) {
      volume = openFileStream((base_ + suffix).c_str(), MxFileAccess::Read | MxFileAccess::Write,
                              0, MxFileAccess::CreateAlways, nullptr, nullptr, 0);
    } else {
      openVolumeFile(volume, nullptr, base_.c_str(), suffix.c_str());
    }
    if (!volume) return false;
    current_ = volume;
    currentIndex_ = index;
    // The count only grows: opening index 2 with one known volume raises it to 3, and going back
    // to index 0 leaves it at 3.
    if (index + 1 > volumeCount_) volumeCount_ = index + 1;
    return true;
  }

  const char16_t* lastPath() const { return lastPath_.str(); }

 private:
  std::u16string base_;
};

// Every test works in a directory of its own, so volumes left by one test cannot be picked up by
// another.
class MultiStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/mx_multi_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = ostp::fromNative(dir_ + "/set");
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void writeVolume(int n, const std::string& text) const {
    char name[32];
    std::snprintf(name, sizeof name, "/set.%03d", n);
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // stream under test opens it.
    std::ofstream(dir_ + name) << text;
  }
  std::string readVolume(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "/set.%03d", n);
    std::ifstream in(dir_ + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  MxPtr<NumberedVolumes> make(uint16_t flags, uint64_t size, int32_t known) {
    return MxPtr<NumberedVolumes>(new NumberedVolumes(base_, flags, size, known));
  }
  std::string dir_;
  std::u16string base_;
};

TEST_F(MultiStreamTest, WritesAcrossVolumesAndReadsBack) {
  MxPtr<NumberedVolumes> out = make(MxMultiFlags::Writing, 10, 1);
  const std::string data = "abcdefghijklmnopqrstuvwxy";
  // 25 bytes at 10 per volume split into 10 + 10 + 5, which leaves volume 2 current and the count
  // at 3.
  EXPECT_EQ(out->write(data.data(), 25), 25u);
  EXPECT_EQ(out->getDiskCount(), 3);
  EXPECT_EQ(out->getDisk(), 2);
  EXPECT_EQ(out->getStat(nullptr), 0x27Eu);
  out->close();
  EXPECT_EQ(readVolume(0), "abcdefghij");
  EXPECT_EQ(readVolume(1), "klmnopqrst");
  EXPECT_EQ(readVolume(2), "uvwxy");

  MxPtr<NumberedVolumes> in = make(0, ~0ull, 3);
  char buf[32] = {};
  EXPECT_EQ(in->read(buf, 32), 25u);
  EXPECT_EQ(std::string(buf, 25), data);
  EXPECT_EQ(in->getStat(nullptr), 0x03Au);
  // The third argument picks the volume and the result is the position inside it: the start of
  // volume 1 is 0, not 10.
  EXPECT_EQ(in->seek(0, MxSeek::Begin, 1), 0u);
  EXPECT_EQ(in->read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "klm");
  EXPECT_EQ(statusOf([&] { in->seek(0, MxSeek::Begin, 7); }), MxStatus::NoVolume);
}

TEST_F(MultiStreamTest, ReadRunsIntoTheNextVolumeUnlessTold) {
  writeVolume(0, "0123456789");
  writeVolume(1, "ABCDE");
  MxPtr<NumberedVolumes> in = make(0, ~0ull, 2);
  char buf[16];
  // Ten bytes come from volume 0 and two from volume 1, within a single call.
  EXPECT_EQ(in->read(buf, 12), 12u);
  EXPECT_EQ(std::string(buf, 12), "0123456789AB");
  EXPECT_EQ(in->getDisk(), 1);

  MxPtr<NumberedVolumes> one = make(MxMultiFlags::OneVolumeAtATime, ~0ull, 2);
  EXPECT_EQ(one->read(buf, 12), 10u);
  EXPECT_EQ(one->getDisk(), 0);

  // Only the known volumes are read unless reading may go past them.
  MxPtr<NumberedVolumes> known = make(0, ~0ull, 1);
  // Volume 1 exists on disk but lies beyond the known count of 1, so the read ends after ten
  // bytes.
  EXPECT_EQ(known->read(buf, 12), 10u);
  MxPtr<NumberedVolumes> past = make(MxMultiFlags::ReadPastKnown, ~0ull, 1);
  // 10 + 5 bytes arrive. Opening volume 1 raises the count to 2; the failed try for volume 2
  // leaves the count alone and shows only in the last path.
  EXPECT_EQ(past->read(buf, 16), 15u);
  EXPECT_EQ(past->getDiskCount(), 2);
  EXPECT_EQ(std::u16string(past->lastPath()), base_ + u".002");  // and looked for a third

  MxPtr<NumberedVolumes> none = make(0, ~0ull, 1);
  ::unlink((dir_ + "/set.000").c_str());
  // A missing first volume reads as the end of data, whereas a seek to a missing volume throws
  // NoVolume.
  EXPECT_EQ(none->read(buf, 4), 0u);
  EXPECT_FALSE(none->isOpen());
}

TEST_F(MultiStreamTest, StatReserveAndContext) {
  writeVolume(0, "0123456789");
  MxPtr<NumberedVolumes> in = make(0, ~0ull, 1);
  MxStat stat;
  EXPECT_EQ(in->getStat(&stat), 0x13Au);
  EXPECT_EQ(stat.getUsageMask(), 0x1);  // no volume open yet: only the name
  EXPECT_EQ(std::u16string(stat.getName().str()), base_);
  char c;
  in->read(&c, 1);
  MxStat opened;
  in->getStat(&opened);
  EXPECT_EQ(opened.getSize(), 10u);
  EXPECT_EQ(std::u16string(opened.getName().str()), base_);
  in.reset();  // the writer below wants the volume files to itself

  MxPtr<NumberedVolumes> out = make(MxMultiFlags::Writing, 10, 1);
  // More than a whole volume can never fit, so this is an argument error and not a plain false.
  EXPECT_EQ(statusOf([&] { out->reserve(11, 0); }), MxStatus::InvalidArgument);
  out->write("123456", 6);
  EXPECT_FALSE(out->reserve(5, 0));  // does not fit and may not move on
  // Six of ten bytes are used, so five more need a new volume. The reserved bytes count as passed,
  // hence position 5 in volume 1.
  EXPECT_TRUE(out->reserve(5, 0x1));
  EXPECT_EQ(out->getDisk(), 1);
  EXPECT_EQ(out->tell(), 5u);
  MxStat two;
  out->getStat(&two);
  EXPECT_EQ(two.getUsageMask() & 0x20, 0);
  EXPECT_EQ(two.getSize(), 0u);

  EXPECT_EQ(statusOf([&] { out->setContext(nullptr); }), MxStatus::InvalidArgument);
  MxPtr<MxStream> ctx = mxCreateMemoryStream(nullptr, 1);
  out->setContext(ctx.get());
  // Setting the same context again must not keep a second reference, or the addRef below would
  // return 4.
  out->setContext(ctx.get());
  EXPECT_EQ(ctx->addRef(), 3);  // ours, the stream's one reference, and this one
  ctx->release();
  EXPECT_NE(out->getInterface(58), nullptr);
  EXPECT_NE(out->getInterface(149), nullptr);
  EXPECT_NE(out->getInterface(32), nullptr);
}

TEST_F(MultiStreamTest, VolumeNamesAndSharedVolumes) {
  MxPtr<NumberedVolumes> s = make(0, ~0ull, 1);
  s->setVolumeName(3, u"disk 4");
  EXPECT_EQ(s->getVolumeName(1), nullptr);
  EXPECT_EQ(std::u16string(s->getVolumeName(3)), u"disk 4");
  EXPECT_EQ(s->getVolumeName(4), nullptr);
  s->setVolumeName(-1, u"ignored");
  // No volume has been opened yet, and the current disk stands for index 0.
  s->setVolumeName(MxSeek::CurrentDisk, u"first");
  EXPECT_EQ(std::u16string(s->getVolumeName(0)), u"first");
  s->clearVolumes();
  EXPECT_EQ(s->getVolumeName(0), nullptr);

  // A volume someone holds without sharing is reported, not taken for missing.
  writeVolume(0, "x");
  MxPtr<MxStream> holder = openFileStream((base_ + u".000").c_str(), MxFileAccess::Read, 0,
                                          MxFileAccess::OpenExisting, nullptr, nullptr, 0);
  char c;
  // The exception comes out of the open inside selectVolume. Returning false there would make the
  // read give 0, as for a missing file.
  EXPECT_EQ(statusOf([&] { s->read(&c, 1); }), 308u);
}

}  // namespace
