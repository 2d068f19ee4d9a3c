/*
 * Compresses a whole source stream in one copyFrom call. create brings order and memory size into
 * range, which copyFrom relies on when it packs both into the parameter word; the coder then pulls
 * plain bytes through one adapter and pushes coded bytes through another.
 */
#include "codec/PPMdCompressStream.h"

#include <memory>
#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/MyPPMDStream.h"
#include "codec/PpmdModel.h"
#include "core/MxThrow.h"

PPMdCompressStream::PPMdCompressStream(uint8_t order, uint16_t memoryMB)
    : CompressStream(true), order_(order), memoryMB_(memoryMB) {}

MxPtr<MxCompressStream> PPMdCompressStream::create(MxStream* stream, uint8_t order, uint16_t memoryMB) {
  if (stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (order < PpmdMinOrder) order = PpmdMinOrder;
  if (order > PpmdMaxOrder) order = PpmdMaxOrder;
  if (memoryMB == 0) memoryMB = 16;
  if (memoryMB > PpmdMaxMemoryMB) memoryMB = PpmdMaxMemoryMB;
  auto* object = new (std::nothrow) PPMdCompressStream(order, memoryMB);
  if (object == nullptr) return {};
  MxPtr<MxCompressStream> out(static_cast<CompressStream*>(object));
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

void* PPMdCompressStream::getInterface(uint32_t id) {
  if (id == MxClsid::PPMdCompressStream) return static_cast<MxCompressStream*>(this);
  // The cast selects the base for this id, so the caller must take the pointer as exactly that
  // interface.
  if (id == MxIid::CompressStreamCopyFrom) return static_cast<MxCompressStreamCopyFrom*>(this);
  return CompressStream::getInterface(id);
}

uint32_t PPMdCompressStream::write(const void*, uint32_t) { MX_THROW(MxStatus::NotWritable); }

uint32_t PPMdCompressStream::getMethodID() { return 98; }

void PPMdCompressStream::copyFrom(MxStream* source, uint64_t, uint64_t* bytesRead, uint64_t* bytesWritten) {
  if (source == nullptr) MX_THROW(MxStatus::InvalidArgument);
  MxStream* stream = streamOrThrow();
  MxPtr<MxStream> keepSource(source);
  std::unique_ptr<PpmdAllocator, void (*)(PpmdAllocator*)> allocator(ppmdAllocatorCreate(memoryMB_),
                                                                     ppmdAllocatorFree);
  if (!allocator) MX_THROW(MxStatus::NoMemory);
  MyPPMDStream in(source);
  MyPPMDStream out(stream);
  // Order 8 with 16 MB gives 7 | 15 << 4 = 0x00F7, written as F7 00. The largest values, 16 and
  // 256, give 0x0FFF, so the top four bits stay 0.
  const unsigned word = (order_ - 1u) | (memoryMB_ - 1u) << 4;  // restoration method 0: restart
  out.writeByte(static_cast<uint8_t>(word));
  out.writeByte(static_cast<uint8_t>(word >> 8));
  ppmdEncode(allocator.get(), out, in, order_, PpmdRestart);
  allocator.reset();
  // The last partial block is still in the adapter; without this it would be lost.
  out.flush();
  // The count includes the two parameter bytes. If anything above throws, the counts and the
  // caller's results stay as they were.
  compressedCount_ = out.count();
  uncompressedCount_ = in.count();
  if (bytesRead) *bytesRead = in.count();
  if (bytesWritten) *bytesWritten = out.count();
}
