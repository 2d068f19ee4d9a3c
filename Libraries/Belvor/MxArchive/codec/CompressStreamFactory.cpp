// mxCreateCompressStreamEx and mxCreateCompressStream: which codec class serves a method.
#include "MxArchive/MxCompressStream.h"
#include "MxArchive/MxStatus.h"
#include "codec/BZip2CompressStream.h"
#include "codec/BZip2ExtractStream.h"
#include "codec/CompressLZWExtractStream.h"
#include "codec/CompressStream.h"
#include "codec/DeflateCompressStream.h"
#include "codec/DeflateExtractStream.h"
#include "codec/LZMACompressStream.h"
#include "codec/LZMAExtractStream.h"
#include "codec/LzmaCb.h"
#include "codec/PPMdCompressStream.h"
#include "codec/PPMdExtractStream.h"
#include "codec/ShrunkExtractStream.h"
#include "codec/VeskCompressStream.h"
#include "codec/VeskExtractStream.h"
#include "codec/VeskImplodeCompressStream.h"
#include "codec/VeskImplodeExtractStream.h"
#include "core/MxThrow.h"

// Checks its arguments, empties out and lets the method choose the class. A return without an
// exception does not promise a stream: compress requests for decode-only methods leave out empty,
// so callers must test it.
void mxCreateCompressStreamEx(MxPtr<MxCompressStream>& out, MxObject* owner, MxStream* stream,
                              bool compress, uint32_t method, uint16_t level, uint32_t options,
                              uint32_t bufferSize /* only the bzip2 streams use it */) {
  if (owner == nullptr || stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  // The owner serves only for this check: it must answer to the session id, and it is not handed
  // on to the codec.
  if (owner->getInterface(MxClsid::Session) == nullptr) MX_THROW(MxStatus::NotReady);
  // Bad arguments above leave the caller's old stream in place; from here on it is released, so an
  // unknown method throws with out already empty.
  out.reset();
  // Consulted only for deflate, deflate64 and MX_CM_VESK_IMPLODE; the other methods ignore it.
  const bool engine = (options & MxCompressOptions::InHouseEngine) != 0;
  const uint16_t literalMode = (options & MxCompressOptions::TextLiterals) ? 1 : 0;
  switch (method) {
    case MX_CM_STORE:
      out = createStoreStream(stream, compress);
      return;
    // Decode-only as well: compressing leaves out empty. The same extract class serves
    // MX_CM_VESK_IMPLODE below, told apart by the 6 or 10 it is given.
    case MX_CM_IMPLODE:
      if (!compress) out = VeskImplodeExtractStream::create(stream, 6, 0);
      return;
    // Both methods share their classes, so the method itself is passed on to tell them apart.
    case MX_CM_DEFLATE:
    case MX_CM_DEFLATE64:
      if (compress)
        out = engine ? VeskCompressStream::create(stream, method, level, 0, 0x8000)
                     : DeflateCompressStream::create(stream, method, level);
      else
        out = engine ? VeskExtractStream::create(stream, method, 0x8000) : DeflateExtractStream::create(stream, method);
      return;
    case MX_CM_VESK_IMPLODE:
      if (compress)
        out = engine ? VeskCompressStream::create(stream, 10, level, literalMode, 0x8000)
                     : VeskImplodeCompressStream::create(stream, level, static_cast<uint8_t>(literalMode));
      else
        out = engine ? VeskExtractStream::create(stream, 10, 0x8000) : VeskImplodeExtractStream::create(stream, 10, 0);
      return;
    case MX_CM_SHRUNK:
      // A decoder only: a compress request is answered with no stream.
      if (!compress) out = ShrunkExtractStream::create(stream);
      return;
    case MX_CM_COMPRESS_LZW:
      // A decoder only: a compress request is answered with no stream.
      if (!compress) out = createCompressLZWExtractStream(stream);
      return;
    // A compressor gets the low 16 bits of the options as they are. On extraction no size is
    // available here, hence LzmaUnknownSize.
    case MX_CM_LZMA:
      out = compress ? LZMACompressStream::create(stream, level, static_cast<uint16_t>(options))
                     : LZMAExtractStream::create(stream, LzmaUnknownSize);
      return;
    // The level is capped before it is narrowed: 300 becomes 255, where a bare cast would give 44.
    case MX_CM_PPMD:
      // The order comes as the level; the memory in MB as the low 8 bits of the options (0 and
      // 256 both mean the default).
      out = compress ? PPMdCompressStream::create(stream, static_cast<uint8_t>(level > 255 ? 255 : level),
                                                  static_cast<uint16_t>(options & 0xFF))
                     : PPMdExtractStream::create(stream);
      return;
    // Extraction leaves multiStream at its default of false, so the first bzip2 stream ends the
    // data.
    case MX_CM_BZIP2:
      out = compress ? createBZip2CompressStream(stream, level, bufferSize)
                     : createBZip2ExtractStream(stream, bufferSize);
      return;
    default:
      // Among them 16 and 97, whose streams only the ZIP reader makes.
      MX_THROW(MxStatus::InvalidArgument);
  }
}

// Unpacks the method object and leaves the remaining checks to mxCreateCompressStreamEx; only
// method is tested here, because it is dereferenced first.
void mxCreateCompressStream(MxPtr<MxCompressStream>& out, MxObject* owner, MxStream* stream, bool compress,
                            const MxCompressMethod* method, uint32_t bufferSize) {
  if (method == nullptr) MX_THROW(MxStatus::InvalidArgument);
  uint32_t options = method->getOptions();
  // The low 8 bits of 256 are 0, so after the mask in the PPMd case the compressor still receives
  // 0, its default memory.
  if (method->getMethodID() == MX_CM_PPMD && options == 0) options = 256;
  mxCreateCompressStreamEx(out, owner, stream, compress, method->getMethodID(), method->getLevel(), options,
                           bufferSize);
}
