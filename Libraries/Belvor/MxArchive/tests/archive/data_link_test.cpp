// Data links: names, saved forms with their refusals, and the data they open.
#include <gtest/gtest.h>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxSession.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "archive/DataLink.h"

using ziptest::Bytes;

// Checks file, moniker and stream links: the names they show, the bytes they save and the streams
// they open. File and moniker links are measured by saving to a null buffer, then saved for real
// and loaded back. The loader is also given damaged input, to see which status each kind of damage
// reports.
TEST(DataLink, SavedFormsAndNames) {
  MxPtr<MxDataLink> file;
  mxCreateDataLinkFile(file, u"D:\\a.txt");
  // Three header bytes, then the 8 characters of the path at two bytes each.
  EXPECT_EQ(mxSaveDataLink(file.get(), nullptr, 0), 3u + 16u);
  Bytes saved(19);
  ASSERT_EQ(mxSaveDataLink(file.get(), saved.data(), 19), 19u);
  // Byte 0 is the kind and bytes 1 and 2 the text length in bytes, low byte first: 0x10 is 16. The
  // UTF-16 text follows without a terminator.
  EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 5), Bytes({1, 0x10, 0, 'D', 0}));
  EXPECT_EQ(statusOf([&] { mxSaveDataLink(file.get(), saved.data(), 18); }), MxStatus::InvalidArgument);

  MxPtr<MxDataLink> loaded;
  EXPECT_EQ(mxLoadDataLink(loaded, saved.data(), 19), 19u);
  MxString name;
  EXPECT_EQ(MxString::compare(loaded->getName(name), u"D:\\a.txt"), 0);
  EXPECT_EQ(loaded->getKind(), MxDataLinkKind::File);

  MxPtr<MxDataLink> moniker;
  mxCreateDataLinkMoniker(moniker, u"D:\\b.zip", u"docs/x.txt");
  EXPECT_EQ(MxString::compare(moniker->getName(name), u"D:\\b.zip@docs/x.txt"), 0);
  Bytes m(mxSaveDataLink(moniker.get(), nullptr, 0));
  // Two length fields make a five-byte header. The paths take 8 and 10 characters; the @ in the
  // displayed name is not stored.
  EXPECT_EQ(m.size(), 5u + 16u + 20u);
  mxSaveDataLink(moniker.get(), m.data(), static_cast<uint32_t>(m.size()));
  EXPECT_EQ(mxLoadDataLink(loaded, m.data(), static_cast<uint32_t>(m.size())), m.size());
  EXPECT_EQ(MxString::compare(loaded->getName(name), u"D:\\b.zip@docs/x.txt"), 0);

  const Bytes unknown = {3, 0, 0};
  EXPECT_EQ(statusOf([&] { mxLoadDataLink(loaded, unknown.data(), 3); }), MxStatus::ConversionFailed);
  Bytes cut = saved;
  // Claims 64 bytes of text where 16 follow the header.
  cut[1] = 0x40;  // a length past the data
  EXPECT_EQ(statusOf([&] { mxLoadDataLink(loaded, cut.data(), 19); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { mxLoadDataLink(loaded, nullptr, 0); }), MxStatus::NullObject);

  // A stream link has no saved form and hands out its stream.
  auto s = ziptest::makeStream(Bytes{1, 2, 3});
  MxPtr<MxDataLink> stream;
  mxCreateDataLinkStream(stream, s.get());
  EXPECT_EQ(mxSaveDataLink(stream.get(), nullptr, 0), 0u);
  MxPtr<MxStream> opened;
  // A stream link opens without a context, whereas a moniker refuses a null one.
  stream->openStream(opened, nullptr, 0);
  EXPECT_EQ(opened.get(), static_cast<MxStream*>(s.get()));
}

TEST(DataLink, MonikerWithoutTheArchiveOrItem) {
  MxPtr<MxSession> session;
  mxCreateSession(session, u"link test");
  MxPtr<MxArchiveContext> context;
  mxCreateArchiveContext(context, session.get());
  MxPtr<MxDataLink> moniker;
  // Creating the link succeeds although the archive does not exist; the failure comes only when it
  // is opened.
  mxCreateDataLinkMoniker(moniker, u"/nonexistent/b.zip", u"docs/x.txt");
  MxPtr<MxStream> out;
  EXPECT_EQ(statusOf([&] { moniker->openStream(out, context.get(), 14); }), 302u);
  EXPECT_EQ(statusOf([&] { moniker->openStream(out, nullptr, 14); }), MxStatus::InvalidArgument);
}
