/*
 * Decompresses a whole method-98 stream in one copyTo call. The parameter word at the front
 * supplies order, memory size and restoration method, so create needs none of them. The decoder
 * then runs between two byte adapters, and its result is turned into an exception only after the
 * output and the counts are settled.
 */
#include "codec/PPMdExtractStream.h"

#include <memory>
#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/MyPPMDStream.h"
#include "codec/PpmdModel.h"
#include "core/MxThrow.h"

PPMdExtractStream::PPMdExtractStream() : CompressStream(false) {}

MxPtr<MxCompressStream> PPMdExtractStream::create(MxStream* stream) {
  if (stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) PPMdExtractStream;
  if (object == nullptr) return {};
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

void* PPMdExtractStream::getInterface(uint32_t id) {
  if (id == MxClsid::PPMdExtractStream) return static_cast<MxCompressStream*>(this);
  return CompressStream::getInterface(id);
}

uint32_t PPMdExtractStream::getMethodID() { return 98; }

void PPMdExtractStream::copyTo(MxStream* destination, uint64_t, uint64_t* bytesRead, uint64_t* bytesWritten) {
  if (destination == nullptr) MX_THROW(MxStatus::InvalidArgument);
  MxStream* stream = streamOrThrow();
  MxPtr<MxStream> keepDestination(destination);
  MyPPMDStream in(stream);
  MyPPMDStream out(destination);
  uint8_t head[2];
  // This return skips finish, so the counts and the caller's results are left untouched.
  if (in.readBlock(head, 2) < 2) return;  // no parameter word: nothing to decode
  const unsigned word = head[0] | head[1] << 8;
  // The word 0x00F7 gives order 7 + 1 = 8, memory 15 + 1 = 16 MB and restoration method 0.
  order_ = static_cast<uint16_t>((word & 0x0F) + 1);
  memoryMB_ = static_cast<uint16_t>(((word >> 4) & 0xFF) + 1);
  const unsigned restoration = word >> 12;
  const auto finish = [&] {
    // This counts the bytes the decoder took, not those the adapter read ahead in blocks.
    compressedCount_ = in.count();
    uncompressedCount_ = out.count();
    if (bytesRead) *bytesRead = in.count();
    if (bytesWritten) *bytesWritten = out.count();
  };
  // Order 1 and the restoration methods beyond cutting off are not in the format's range.
  if (order_ < PpmdMinOrder || restoration > PpmdCutOff) {
    finish();
    MX_THROW(MxStatus::WrongData);
  }
  std::unique_ptr<PpmdAllocator, void (*)(PpmdAllocator*)> allocator(ppmdAllocatorCreate(memoryMB_),
                                                                     ppmdAllocatorFree);
  if (!allocator) MX_THROW(MxStatus::NoMemory);
  const PpmdDecodeResult result = ppmdDecode(allocator.get(), in, out, order_, restoration);
  allocator.reset();
  // Flushing and counting come before the result is checked, so what was decoded ahead of an error
  // still reaches the destination and is reported.
  out.flush();
  finish();
  if (result == PpmdDecodeResult::TooShort) MX_THROW(MxStatus::DataEndsEarly);
  if (result == PpmdDecodeResult::BadData) MX_THROW(MxStatus::WrongData);
}
