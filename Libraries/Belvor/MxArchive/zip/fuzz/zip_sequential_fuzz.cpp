// libFuzzer target for the front-to-back ZIP scans: the input is fed as a stream that cannot
// seek, so the reader extracts it item by item as local headers pass by (every item is
// extracted into a counting sink; the first input byte decides whether odd items are skipped);
// then the same bytes are listed from their local headers by the local-header reader, with
// and without passing over each item's data.
//
// Neither scan may crash, read or write outside its buffers, or allocate by a length the input
// merely claims; toolkit exceptions are their normal way of refusing.
#include <cstdint>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStream.h"
#include "core/StreamBase.h"
#include "core/fuzz/fuzz_sink.h"
#include "zip/ZipExtractArchive.h"
#include "zip/ZipLocalExtractArchive.h"

namespace {

using fuzzsupport::Pipe;
using fuzzsupport::Sink;

struct Shared {
  Shared() {
    mxCreateSession(session, u"zip sequential fuzz");
    mxCreateArchiveContext(context, session.get());
    mxCreateArchiveOptions(options, 0);
    options->setItemLimit(4096);
    // No size limit: items of any declared size are decoded, the sink's cap stops them.
  }
  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<MxArchiveOptionsCD> options;
};

struct Choice {
  bool skipOdd;
  uint32_t seen = 0;
};

int32_t answer(MxObject*, MxArchiveItem*, uint32_t phase, MxPtr<MxStream>* output, uint32_t,
               void* user) {
  auto* choice = static_cast<Choice*>(user);
  if (phase == 0) return (choice->skipOdd && (choice->seen++ & 1)) ? 1 : 0;
  if (phase == 1) *output = MxPtr<MxStream>(new Sink);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Shared shared;
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<uint8_t> copy(data, data + size);
  try {
    MxPtr<MxStream> pipe(new Pipe(copy.data(), copy.size()));
    MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
    reader->open(shared.session.get(), shared.options.get(), nullptr, nullptr);
    reader->setStream(pipe.get());
    Choice choice{(data[0] & 1) != 0};
    reader->enumerateItems(shared.context.get(), &answer, &choice, MxOpenFlags::Extract);
  } catch (const MxException&) {
  }
  for (uint32_t mode : {0u, ZipLocalExtractArchive::kSkipData}) {
    try {
      MxPtr<MxStream> input = mxCreateMemoryStream(copy.data(), static_cast<uint32_t>(copy.size()));
      MxPtr<ZipLocalExtractArchive> reader = createZipLocalExtractArchive(mode);
      reader->open(shared.session.get(), shared.options.get(), nullptr, nullptr);
      reader->setStream(input.get());
      if (reader->readDirectory(shared.context.get()) && mode == 0) {
        const uint32_t files = reader->getItemCount(MxItemKind::Files, true);
        if (files != 0) {
          MxArchiveItem* item = reader->getItem(files - 1, MxItemKind::Files);
          MxPtr<Sink> sink(new Sink);
          if (item) reader->extractItemToStream(shared.context.get(), item, sink.get(), MxOpenFlags::Extract);
        }
      }
    } catch (const MxException&) {
    }
  }
  return 0;
}
