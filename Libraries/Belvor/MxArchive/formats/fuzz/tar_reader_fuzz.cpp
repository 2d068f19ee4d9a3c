// Fuzz target of the TAR reader as a whole: the directory walk over every dialect's headers
// (long names, PAX records, base-256 sizes), each listed file extracted into a capped sink,
// then the sequential walk of the same bytes.
#include "formats/TarExtractArchive.h"
#include "single_member_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzsupport::Shared shared(u"tar reader fuzz");
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<uint8_t> copy(data, data + size);
  try {
    MxPtr<MxStream> input = mxCreateMemoryStream(copy.data(), static_cast<uint32_t>(copy.size()));
    MxPtr<TarExtractArchive> reader = createTarExtractArchive();
    reader->open(shared.session.get(), nullptr, nullptr, nullptr);
    reader->setStream(input.get());
    if (!reader->readDirectory(shared.context.get())) return 0;
    MxPtr<MxIterator> it;
    reader->createIterator(it, MxItemKind::Files, true, 0, 0);
    for (uint32_t n = 0; it && it->hasNext() && n < 64; ++n) {
      MxArchiveItem* item = it->next();
      MxPtr<fuzzsupport::Sink> sink(new fuzzsupport::Sink);
      try {
        reader->extractItemToStream(shared.context.get(), item, sink.get(), MxOpenFlags::Extract);
      } catch (const MxException&) {
      }
    }
    reader->enumerateItems(shared.context.get(), &fuzzsupport::toSink, nullptr, MxOpenFlags::Extract);
  } catch (const MxException&) {
  }
  return 0;
}
