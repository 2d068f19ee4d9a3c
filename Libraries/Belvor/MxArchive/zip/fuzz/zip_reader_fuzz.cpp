// libFuzzer target for the ZIP reader: the input is an archive. It is opened, its end records
// found and its central directory scanned into the item tree; then the first file item (or, when
// the first input byte is odd, the last one) is extracted into memory through the verified copy.
//
// The reader must never crash, read or write outside its buffers, or allocate by a length the
// archive merely claims; toolkit exceptions are its normal way of refusing. The item count is
// capped by the archive options and the output by the sink, so a small input cannot ask for
// gigabytes; items of every declared size are decoded. Encrypted seeds use the password "pw".
#include <cstdint>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStream.h"
#include "core/fuzz/fuzz_sink.h"
#include "zip/ZipExtractArchive.h"

namespace {

using fuzzsupport::Sink;

// Answers every password request with the seeds' password.
struct Passwords : MxObjectImpl<MxPasswordListener> {
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t retry, MxBuffer& out, MxBuffer*) override {
    if (retry > 0) return 1;
    out.assign("pw", 2);
    return 0;
  }
};

struct Shared {
  Shared() {
    mxCreateSession(session, u"zip reader fuzz");
    mxCreateArchiveContext(context, session.get());
    context->setPasswordListener(passwords.get());
    mxCreateArchiveOptions(options, 0);
    options->setItemLimit(4096);
    // No size limit: items of any declared size are decoded, the sink's cap stops them.
  }
  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<MxArchiveOptionsCD> options;
  MxPtr<Passwords> passwords = MxPtr<Passwords>(new Passwords);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Shared shared;
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<uint8_t> copy(data, data + size);
  try {
    MxPtr<MxStream> input = mxCreateMemoryStream(copy.data(), static_cast<uint32_t>(copy.size()));
    MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
    reader->open(shared.session.get(), shared.options.get(), nullptr, nullptr);
    reader->setStream(input.get());
    if (!reader->readDirectory(shared.context.get())) return 0;
    const uint32_t files = reader->getItemCount(MxItemKind::Files, true);
    if (files == 0) return 0;
    MxArchiveItem* item = reader->getItem((data[0] & 1) ? files - 1 : 0, MxItemKind::Files);
    if (!item) return 0;
    MxPtr<Sink> sink(new Sink);
    reader->extractItemToStream(shared.context.get(), item, sink.get(), MxOpenFlags::Extract);
  } catch (const MxException&) {
    // A refusal is the reader's normal answer to a damaged archive.
  }
  return 0;
}
