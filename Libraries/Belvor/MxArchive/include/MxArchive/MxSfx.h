#pragma once
// Self-extracting archives: an executable stub, an options block that tells the stub how to
// behave, then the ZIP archive. Engines (stubs) come from a stub library, an encrypted ZIP
// archive kept outside the toolkit; the ZIP writer takes an engine and an options object from
// the archive options (setSfx) and writes stub, options block and archive in that order.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxObjectIterator.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

// A stub that can be put in front of an archive (interface id 31).
class MX_EXPORT MxSfxEngine : public MxObject {
 public:
  virtual uint64_t getStubSize() = 0;
  // Writes the whole stub to stream in one piece; answers the bytes written.
  virtual uint64_t writeStub(MxStream* stream) = 0;

 protected:
  ~MxSfxEngine() = default;
};

// Capability bits of an engine that the options block reads (the others belong to the stub).
namespace MxSfxCaps {
inline constexpr uint32_t Options = 0x0001;  // takes an options block
inline constexpr uint32_t Text6 = 0x0040;
inline constexpr uint32_t Text5 = 0x0080;
inline constexpr uint32_t Text1 = 0x0100;
inline constexpr uint32_t Text2 = 0x0200;
inline constexpr uint32_t Flags0400 = 0x0400;
inline constexpr uint32_t Flag0010 = 0x0800;
inline constexpr uint32_t Flag0020 = 0x1000;
inline constexpr uint32_t Flag0001 = 0x2000;
inline constexpr uint32_t Text3 = 0x4000;
inline constexpr uint32_t Text4 = 0x8000;
inline constexpr uint32_t Utf8 = 0x10000;
}  // namespace MxSfxCaps

// A stub of the stub library (interface id 49).
class MX_EXPORT MxZipSfxEngine : public MxSfxEngine {
 public:
  virtual uint32_t getEngineId() = 0;
  virtual uint32_t getEngineNumber() = 0;
  virtual uint32_t getCapabilities() = 0;
  // The name of the stub's item in the library.
  virtual const char16_t* getName() = 0;
  virtual const char16_t* getDescription() = 0;
  // Platform bits (the same bits detectPlatform answers).
  virtual uint32_t getPlatforms() = 0;

 protected:
  ~MxZipSfxEngine() = default;
};

// Flags of the options block.
namespace MxSfxFlags {
inline constexpr uint16_t Text2 = 0x0040;  // text 2 is written
inline constexpr uint16_t Text3 = 0x0100;  // text 3 is written
inline constexpr uint16_t Utf8 = 0x0200;   // texts in UTF-8 (otherwise the ANSI code page)
inline constexpr uint16_t Text4 = 0x0400;  // text 4 is written
}  // namespace MxSfxFlags

// The options block written between stub and archive (interface id 47).
class MX_EXPORT MxSfxOptions : public MxObject {
 public:
  // Resets the options, then searches the stream from its position for a block and reads it.
  // Malformed data answer false and leave the defaults; never throws for bad data.
  virtual bool load(MxStream* stream) = 0;
  // Writes padding and the block at the stream's position (a null stream: 104).
  virtual void save(MxStream* stream) = 0;
  // The platform bits of an executable: from magic when it names a header kind (0x454E NE,
  // 0x4550 PE, 0x5A4D MZ), else from the first bytes of the stream. Failures answer 0.
  virtual uint32_t detectPlatform(MxStream* stream, uint16_t magic) = 0;

 protected:
  ~MxSfxOptions() = default;
};

// Interface id 48: the block's six texts and its flag word.
class MX_EXPORT MxZipSfxOptions : public MxSfxOptions {
 public:
  virtual uint16_t getFlags() = 0;
  virtual void setFlags(uint16_t flags) = 0;
  virtual const char16_t* getText1() = 0;
  virtual void setText1(const char16_t* text) = 0;
  virtual const char16_t* getText3() = 0;
  // Text 3 up to its first "|".
  virtual const char16_t* getText3Head() = 0;
  // The parts of text 3 after the second "|" of the form (a,b), each as a line "a, b" CR LF.
  virtual const char16_t* getText3Pairs() = 0;
  virtual void setText3(const char16_t* text) = 0;
  virtual const char16_t* getText4() = 0;
  // The parts of text 4 between a "^$" and the next "|", joined by ", ".
  virtual const char16_t* getText4Items() = 0;
  virtual void setText4(const char16_t* text) = 0;
  virtual const char16_t* getText5() = 0;
  virtual void setText5(const char16_t* text) = 0;
  virtual const char16_t* getText2() = 0;
  virtual void setText2(const char16_t* text) = 0;
  virtual const char16_t* getText6() = 0;
  virtual void setText6(const char16_t* text) = 0;
  // The size of the block proper that save would write now (without padding).
  virtual uint32_t getBlockSize() = 0;

 protected:
  ~MxZipSfxOptions() = default;
};

// The stub library (interface id 46). Every lookup opens the library first; a library that
// cannot be opened finds nothing (empty results, no exception).
class MX_EXPORT MxZipSfxLibrary : public MxObject {
 public:
  // Every engine of the library, or an empty pointer when there is none.
  virtual void getEngines(MxPtr<MxObjectIterator<MxZipSfxEngine>>& out) = 0;
  // By item name, or by id when the name starts with a digit (decimal). A null name is 104.
  virtual void getEngine(MxPtr<MxZipSfxEngine>& out, const char16_t* name) = 0;
  virtual void getEngineById(MxPtr<MxZipSfxEngine>& out, uint32_t id) = 0;
  // New options for the engine (any when engine is null); empty when the engine takes none.
  virtual void createOptions(MxPtr<MxZipSfxOptions>& out, MxZipSfxEngine* engine) = 0;

 protected:
  ~MxZipSfxLibrary() = default;
};

// A stub library over the file at path; an empty or null path takes the configured location.
// A null session, or one that is not a session, is 104; the library opens on first use.
MX_EXPORT void mxCreateZipSfxLibrary(MxPtr<MxZipSfxLibrary>& out, MxObject* session,
                                     const char16_t* path);
// New options with the defaults (version 2, flags 0x0200, no texts); empty when out of memory.
MX_EXPORT void mxCreateZipSfxOptions(MxPtr<MxZipSfxOptions>& out);
