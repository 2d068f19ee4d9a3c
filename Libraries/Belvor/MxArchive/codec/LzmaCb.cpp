#include "codec/LzmaCb.h"

#include <cstdlib>
#include <memory>

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

namespace {

void* sdkAlloc(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void sdkFree(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {sdkAlloc, sdkFree};

// The coder's sequential input over a read callback.
struct CCBInStream {
  ISeqInStream vt;
  CodecReadCallback read;
  void* context;

  static SRes Read(void* p, void* buffer, size_t* size) {
    auto* self = static_cast<CCBInStream*>(p);
    const size_t want = *size > 0x10000 ? 0x10000 : *size;
    *size = self->read(static_cast<uint8_t*>(buffer), static_cast<uint32_t>(want), self->context);
    return SZ_OK;
  }
};

// The coder's sequential output over a write callback; the whole size counts as written.
struct CCBOutStream {
  ISeqOutStream vt;
  CodecWriteCallback write;
  void* context;

  static size_t Write(void* p, const void* buffer, size_t size) {
    auto* self = static_cast<CCBOutStream*>(p);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (size_t done = 0; done < size;) {
      const uint32_t n = static_cast<uint32_t>(size - done > 0x40000000 ? 0x40000000 : size - done);
      self->write(bytes + done, n, self->context);
      done += n;
    }
    return size;
  }
};

struct EncoderDeleter {
  void operator()(void* p) const { LzmaEnc_Destroy(p, &g_alloc, &g_alloc); }
};

// Reads exactly n bytes unless the input ends first; the count read.
uint32_t readFully(CodecReadCallback read, void* context, uint8_t* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    const uint32_t r = read(buffer + got, n - got, context);
    if (r == 0) break;
    got += r;
  }
  return got;
}

// With the known size written, the decoder reads on only as far as the end of the data: an end
// marker that follows, or the last bytes of the range coder. The item's data are then used up
// however they were cut into reads (a marker left in the last read went for data beyond the
// size). Whatever else follows is left where it is, for the caller to find.
int finishAtSize(CLzmaDec& decoder, CodecReadCallback read, void* context, uint8_t* input, uint32_t capacity,
                 uint32_t inPos, uint32_t inSize, bool inputEnded) {
  for (;;) {
    if (inPos == inSize && !inputEnded) {
      inSize = read(input, capacity, context);
      inPos = 0;
      if (inSize == 0) inputEnded = true;
    }
    SizeT inLength = inSize - inPos;
    ELzmaStatus status;
    const SRes result =
        LzmaDec_DecodeToDic(&decoder, decoder.dicPos, input + inPos, &inLength, LZMA_FINISH_END, &status);
    inPos += static_cast<uint32_t>(inLength);
    if (result != SZ_OK || status != LZMA_STATUS_NEEDS_MORE_INPUT || inputEnded) return 0;
  }
}

}  // namespace

int lzmaEncodeCb(CodecReadCallback read, CodecWriteCallback write, void* readContext, void* writeContext,
                 uint16_t level, uint16_t options, uint32_t dictionarySize) {
  CCBInStream in{{CCBInStream::Read}, read, readContext};
  CCBOutStream out{{CCBOutStream::Write}, write, writeContext};

  const uint8_t header[4] = {4, 57, LZMA_PROPS_SIZE, 0};
  CCBOutStream::Write(&out, header, sizeof(header));

  std::unique_ptr<void, EncoderDeleter> encoder(LzmaEnc_Create(&g_alloc));
  if (!encoder) return 8;
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.dictSize = dictionarySize;
  props.pb = 2;
  props.lc = dictionarySize > 0xC00000 ? 4 : 3;
  props.lp = 0;
  props.algo = level & 1;
  props.fb = 128;
  props.btMode = 1;
  props.numHashBytes = 4;
  props.writeEndMark = (options & 1) ? 0 : 1;
  props.numThreads = 1;
  if (LzmaEnc_SetProps(encoder.get(), &props) != SZ_OK) return 2;

  uint8_t properties[LZMA_PROPS_SIZE];
  SizeT propertiesSize = sizeof(properties);
  if (LzmaEnc_WriteProperties(encoder.get(), properties, &propertiesSize) != SZ_OK) return 2;
  CCBOutStream::Write(&out, properties, propertiesSize);

  const SRes result = LzmaEnc_Encode(encoder.get(), &out.vt, &in.vt, nullptr, &g_alloc, &g_alloc);
  if (result == SZ_OK) return 0;
  if (result == SZ_ERROR_MEM) return 8;
  if (result == SZ_ERROR_PARAM) return 2;
  return 3;
}

int lzmaDecodeCb(CodecReadCallback read, CodecWriteCallback write, void* readContext, void* writeContext,
                 uint64_t size, uint32_t* unused) {
  if (unused) *unused = 0;
  uint8_t header[4];
  if (readFully(read, readContext, header, 4) < 4 || header[2] != LZMA_PROPS_SIZE || header[3] != 0) return 7;
  uint8_t properties[LZMA_PROPS_SIZE];
  if (readFully(read, readContext, properties, LZMA_PROPS_SIZE) < LZMA_PROPS_SIZE) return 7;

  CLzmaProps decoded;
  if (LzmaProps_Decode(&decoded, properties, LZMA_PROPS_SIZE) != SZ_OK) return 2;
  // The dictionary comes from the item: it is capped before anything is allocated. With a known
  // size no distance can reach beyond the output, so the window need not exceed it.
  const bool known = size != LzmaUnknownSize;
  uint64_t window = decoded.dicSize;
  if (known && size < window) window = size < 4096 ? 4096 : size;
  if (window > LzmaMaxDecoderDictionary) return 2;

  CLzmaDec decoder;
  LzmaDec_Construct(&decoder);
  if (LzmaDec_AllocateProbs(&decoder, properties, LZMA_PROPS_SIZE, &g_alloc) != SZ_OK) return 2;
  struct ProbsGuard {
    CLzmaDec* d;
    ~ProbsGuard() { LzmaDec_FreeProbs(d, &g_alloc); }
  } probsGuard{&decoder};
  std::unique_ptr<uint8_t[]> dictionary(new (std::nothrow) uint8_t[window]);
  constexpr uint32_t InSize = 0x10000;
  std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[InSize]);
  if (!dictionary || !input) return 2;
  decoder.dic = dictionary.get();
  decoder.dicBufSize = static_cast<SizeT>(window);
  LzmaDec_Init(&decoder);

  uint64_t produced = 0;
  uint32_t inPos = 0, inSize = 0;
  bool inputEnded = false;
  for (;;) {
    if (known && produced == size)
      return finishAtSize(decoder, read, readContext, input.get(), InSize, inPos, inSize, inputEnded);
    if (inPos == inSize && !inputEnded) {
      inSize = read(input.get(), InSize, readContext);
      inPos = 0;
      if (inSize == 0) inputEnded = true;
    }
    if (decoder.dicPos == decoder.dicBufSize) decoder.dicPos = 0;
    SizeT limit = decoder.dicBufSize;
    if (known && size - produced < limit - decoder.dicPos) limit = decoder.dicPos + static_cast<SizeT>(size - produced);
    const SizeT start = decoder.dicPos;
    SizeT inLength = inSize - inPos;
    ELzmaStatus status;
    const SRes result = LzmaDec_DecodeToDic(&decoder, limit, input.get() + inPos, &inLength, LZMA_FINISH_ANY, &status);
    inPos += static_cast<uint32_t>(inLength);
    const SizeT got = decoder.dicPos - start;
    if (got > 0) write(decoder.dic + start, static_cast<uint32_t>(got), writeContext);
    produced += got;
    if (result != SZ_OK) return 3;
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
      if (unused) *unused = inSize - inPos;
      return known && produced != size ? 7 : 0;
    }
    if (inLength == 0 && got == 0 && inputEnded) return 7;
  }
}
