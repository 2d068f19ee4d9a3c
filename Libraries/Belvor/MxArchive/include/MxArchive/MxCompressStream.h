#pragma once
// Codec streams: a compress stream is written with plain data and writes compressed data to the
// stream below it; an extract stream reads compressed data from the stream below it and delivers
// plain data. Every compressor and decompressor of the toolkit is one.
#include <cstdint>

#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

class MX_EXPORT MxCompressStream : public MxStream {
 public:
  // Attaches the underlying stream and (re)starts the coder. param is a level, a dictionary
  // size or 0xFFFF for none; flag is 0 unless the class gives it a meaning.
  virtual void setStream(MxStream* stream, uint16_t param, uint16_t flag) = 0;
  virtual bool isCompressing() = 0;
  // Bytes moved on the underlying stream since setStream.
  virtual uint64_t getCompressedSize() = 0;
  // The ZIP compression method id of the class (0 for the store stream).
  virtual uint32_t getMethodID() = 0;
  // (uncompressed - compressed) / uncompressed x 100; 0 before any plain byte has passed.
  virtual float getRatio() = 0;
  // Plain bytes taken in (compress) or delivered (extract) since setStream.
  virtual uint64_t getUncompressedSize() = 0;

 protected:
  ~MxCompressStream() = default;
};

// Compressors that pull their plain data themselves answer this interface (id 62).
class MX_EXPORT MxCompressStreamCopyFrom : public MxObject {
 public:
  // size: the expected plain size, all ones when unknown. read receives the plain bytes taken,
  // written the compressed bytes written.
  virtual void copyFrom(MxStream* source, uint64_t size, uint64_t* read, uint64_t* written) = 0;

 protected:
  ~MxCompressStreamCopyFrom() = default;
};

// Options bits of the codec factory.
namespace MxCompressOptions {
inline constexpr uint32_t TextLiterals = 0x1;  // method 10: text literal mode
inline constexpr uint32_t InHouseEngine = 0x2;  // methods 8, 9, 10: the resumable engine
}  // namespace MxCompressOptions

// Method id of Unix compress (.Z) data, which only the factory's extract side knows.
inline constexpr uint32_t MX_CM_COMPRESS_LZW = 0x10000;

// A ready codec stream for a compression method over stream. owner must answer the session
// interface. For a method with a decoder but no encoder (1, 6, 0x10000) a compress request
// leaves out empty; an unknown method id is 104.
MX_EXPORT void mxCreateCompressStreamEx(MxPtr<MxCompressStream>& out, MxObject* owner,
                                        MxStream* stream, bool compress, uint32_t method,
                                        uint16_t level, uint32_t options, uint32_t bufferSize);
// The same with method, level and options taken from method (PPMd options 0 become 256).
MX_EXPORT void mxCreateCompressStream(MxPtr<MxCompressStream>& out, MxObject* owner,
                                      MxStream* stream, bool compress,
                                      const MxCompressMethod* method, uint32_t bufferSize);
