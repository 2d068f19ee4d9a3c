#pragma once
// What the fuzz targets of the one-member readers share: the input is a whole file, opened by
// the reader, its member listed, extracted into memory, then walked again by enumeration.
// Toolkit exceptions are the reader's normal refusal; anything else is a fault.
#include <cstdint>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStream.h"
#include "core/fuzz/fuzz_sink.h"

namespace fuzzsupport {

inline int32_t toSink(MxObject*, MxArchiveItem*, uint32_t phase, MxPtr<MxStream>* output, uint32_t, void*) {
  if (phase == 1) *output = MxPtr<MxStream>(new Sink);
  return 0;
}

struct Shared {
  explicit Shared(const char16_t* name) {
    mxCreateSession(session, name);
    mxCreateArchiveContext(context, session.get());
  }
  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
};

template <class Reader, class Make>
int runOne(Shared& shared, Make make, const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<uint8_t> copy(data, data + size);
  try {
    MxPtr<MxStream> input = mxCreateMemoryStream(copy.data(), static_cast<uint32_t>(copy.size()));
    MxPtr<Reader> reader = make();
    reader->open(shared.session.get(), nullptr, nullptr, nullptr);
    reader->setStream(input.get());
    if (!reader->readDirectory(shared.context.get())) return 0;
    if (MxArchiveItem* item = reader->getItem(0, MxItemKind::Files)) {
      MxPtr<Sink> sink(new Sink);
      try {
        reader->extractItemToStream(shared.context.get(), item, sink.get(), MxOpenFlags::Extract);
      } catch (const MxException&) {
      }
    }
    reader->enumerateItems(shared.context.get(), &toSink, nullptr, MxOpenFlags::Extract);
  } catch (const MxException&) {
  }
  return 0;
}

}  // namespace fuzzsupport
