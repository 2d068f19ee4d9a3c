#pragma once
// Status codes of the toolkit core. Every failure of the toolkit reaches its caller as an
// MxException carrying one of these numbers; there is no message table.
#include <cstdint>

namespace MxStatus {

inline constexpr uint32_t Ok = 0;
inline constexpr uint32_t ConversionFailed = 100;  // text could not be converted to or from a code page
inline constexpr uint32_t NoMemory = 101;          // an object or a memory block could not be allocated
inline constexpr uint32_t NullObject = 102;        // an empty object pointer or a missing object was used
inline constexpr uint32_t NotReady = 103;          // the object is not ready for the operation
inline constexpr uint32_t InvalidArgument = 104;   // missing buffer/object, bad size or position, short block
inline constexpr uint32_t NoMapping = 107;         // a character has no mapping in the target code page
inline constexpr uint32_t ForeignException = 109;  // an exception that is not a toolkit exception
inline constexpr uint32_t NotOpen = 201;           // the stream is not open
inline constexpr uint32_t ShortWrite = 202;        // the inner stream stored fewer bytes than requested
inline constexpr uint32_t NoVolume = 203;          // the requested volume is not available
inline constexpr uint32_t BlockTooLarge = 204;     // a block is too large to translate
inline constexpr uint32_t SeekNotSupported = 206;  // origin, offset or disk not allowed for this stream
inline constexpr uint32_t NotReadable = 207;       // the stream cannot be read
inline constexpr uint32_t NotWritable = 208;       // the stream cannot be written
inline constexpr uint32_t NotSupported = 209;      // setSize or reserve on a stream that has neither
inline constexpr uint32_t MethodNotSupported = 400;  // no codec stream for this compression method here
inline constexpr uint32_t CoderStartFailed = 401;    // a coder refused to start
inline constexpr uint32_t DataError = 402;           // a coder reported bad data
inline constexpr uint32_t FinishFailed = 403;        // finishing or ending a coder failed
inline constexpr uint32_t WrongData = 404;           // the compressed data are wrong
inline constexpr uint32_t DataEndsEarly = 405;       // the compressed data end too early

}  // namespace MxStatus
