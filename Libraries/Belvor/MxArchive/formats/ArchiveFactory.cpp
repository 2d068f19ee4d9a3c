#include "formats/ArchiveFactory.h"

#include <array>

#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveType.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/CreateArchiveFile.h"
#include "archive/ExtractArchiveFile.h"
#include "core/FileStream.h"
#include "core/FileSystem.h"
#include "core/MxThrow.h"
#include "formats/ArjExtractArchive.h"
#include "formats/BZip2CreateArchive.h"
#include "formats/BinHexExtractArchive.h"
#include "formats/CabExtractArchive.h"
#include "formats/BZip2ExtractArchive.h"
#include "formats/CompressLZWExtractArchive.h"
#include "formats/FileFormat.h"
#include "formats/GZipCreateArchive.h"
#include "formats/GZipExtractArchive.h"
#include "formats/LhaExtractArchive.h"
#include "formats/LhaMultiStream.h"
#include "formats/RarExtractArchive.h"
#include "formats/TarCreateArchive.h"
#include "formats/TarExtractArchive.h"
#include "formats/UUDecodeArchive.h"
#include "formats/UUEncodeArchive.h"
#include "ostplatform/winfs.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipExtractArchive.h"
#include "zip/ZipLocalExtractArchive.h"
#include "zip/ZipMultiStream.h"

namespace {

constexpr uint32_t kArchiveReadBlock = 4096;

MxPtr<ExtractArchive> makeZipReader(uint32_t) {
  return MxPtr<ExtractArchive>(createZipExtractArchive().get());
}

MxPtr<ExtractArchive> makeZipLocalReader(uint32_t) {
  return MxPtr<ExtractArchive>(createZipLocalExtractArchive(0).get());
}

MxPtr<ExtractArchive> makeLhaReader(uint32_t) {
  return MxPtr<ExtractArchive>(createLhaExtractArchive().get());
}

MxPtr<ExtractArchive> makeCabReader(uint32_t) {
  return MxPtr<ExtractArchive>(createCabExtractArchive().get());
}

MxPtr<ExtractArchive> makeRarReader(uint32_t) {
  return MxPtr<ExtractArchive>(createRarExtractArchive().get());
}

MxPtr<ExtractArchive> makeArjReader(uint32_t) {
  return MxPtr<ExtractArchive>(createArjExtractArchive().get());
}

MxPtr<CreateArchive> makeZipWriter(uint32_t) {
  return MxPtr<CreateArchive>(createZipCreateArchive().get());
}

MxPtr<ExtractArchive> makeBZip2Reader(uint32_t) {
  return MxPtr<ExtractArchive>(createBZip2ExtractArchive().get());
}

MxPtr<CreateArchive> makeBZip2Writer(uint32_t) {
  return MxPtr<CreateArchive>(createBZip2CreateArchive().get());
}

MxPtr<ExtractArchive> makeGZipReader(uint32_t) {
  return MxPtr<ExtractArchive>(createGZipExtractArchive().get());
}

MxPtr<CreateArchive> makeGZipWriter(uint32_t) {
  return MxPtr<CreateArchive>(createGZipCreateArchive().get());
}

MxPtr<ExtractArchive> makeTarReader(uint32_t) {
  return MxPtr<ExtractArchive>(createTarExtractArchive().get());
}

// The TAR writer takes the id: 4 writes PAX, 5 ustar, 6 GNU, 7 PAX.
MxPtr<CreateArchive> makeTarWriter(uint32_t type) {
  return MxPtr<CreateArchive>(createTarCreateArchive(type).get());
}

MxPtr<ExtractArchive> makeCompressReader(uint32_t) {
  return MxPtr<ExtractArchive>(createCompressLZWExtractArchive().get());
}

// Type 11 is uuencode (mode 1), type 12 xxencode (mode 3).
uint32_t textMode(uint32_t type) { return type == MxArchiveType::XX ? 3 : 1; }

MxPtr<ExtractArchive> makeTextReader(uint32_t type) {
  return MxPtr<ExtractArchive>(createUUDecodeArchive(textMode(type)).get());
}

MxPtr<CreateArchive> makeTextWriter(uint32_t type) {
  return MxPtr<CreateArchive>(createUUEncodeArchive(textMode(type)).get());
}

MxPtr<ExtractArchive> makeBinHexReader(uint32_t) {
  return MxPtr<ExtractArchive>(createBinHexExtractArchive().get());
}

// The formats, one row per assigned type id. To add a format: give it a function that makes
// its reader (a new ExtractArchive) and/or one that makes its writer (a new CreateArchive),
// each taking the type id asked for, and put them into the format's row in place of nullptr.
// Nothing else changes: detection, the file streams, the wrappers and the statuses follow.
// A row without a reader answers MxFactoryStatus::UnknownType (1001) on open, one without a
// writer 104 on create, which is what callers see until the format is built.
constexpr std::array<ArchiveFormat, 17> kFormats = {{
    {MxArchiveType::Zip, MxFactoryStatus::BadDirectory, &makeZipReader, &makeZipWriter},
    {MxArchiveType::BZip2, MxFactoryStatus::BadDirectory, &makeBZip2Reader, &makeBZip2Writer},
    {MxArchiveType::Cab, MxFactoryStatus::BadDirectory, &makeCabReader, nullptr},  // read only
    {MxArchiveType::GZip, 1301, &makeGZipReader, &makeGZipWriter},
    {4, 1205, &makeTarReader, &makeTarWriter},  // TAR, any dialect on read, PAX on write
    {5, 1205, &makeTarReader, &makeTarWriter},  // TAR ustar
    {6, 1205, &makeTarReader, &makeTarWriter},  // TAR GNU
    {7, 1205, &makeTarReader, &makeTarWriter},  // TAR PAX
    {MxArchiveType::Rar, 1226, &makeRarReader, nullptr},  // read only
    {MxArchiveType::Lha, 1276, &makeLhaReader, nullptr},  // read only
    {MxArchiveType::Arj, 1251, &makeArjReader, nullptr},  // read only
    {MxArchiveType::UU, MxFactoryStatus::BadDirectory, &makeTextReader, &makeTextWriter},
    {MxArchiveType::XX, MxFactoryStatus::BadDirectory, &makeTextReader, &makeTextWriter},
    {13, 0, nullptr, nullptr},  // no format: opening gives 102, creating 104
    {MxArchiveType::BinHex, 1402, &makeBinHexReader, nullptr},  // read only
    {MxArchiveType::ZipLocal, MxFactoryStatus::BadDirectory, &makeZipLocalReader, nullptr},  // read only
    {MxArchiveType::Compress, MxFactoryStatus::BadDirectory, &makeCompressReader, nullptr},  // read only
}};

constexpr uint32_t kNoFormat = 13;
constexpr uint64_t kAutomaticVolumes = ~0ull;
constexpr uint32_t kDefaultOptionFlags = 1;
// Archive option flags that the factory reads.
constexpr uint32_t kSequentialAccess = 0x02;
constexpr uint32_t kExclusiveAccess = 0x20;
constexpr uint32_t kDriveRemovable = 2;

void requireSession(MxObject* session) {
  if (!session || !session->getInterface(MxClsid::Session)) MX_THROW(MxStatus::InvalidArgument);
}

bool isZip(uint32_t type) { return type == MxArchiveType::Zip || type == MxArchiveType::ZipLocal; }

const ArchiveFormat& writableFormat(uint32_t type) {
  const ArchiveFormat* format = findArchiveFormat(type);
  if (!format || !format->makeWriter) MX_THROW(MxStatus::InvalidArgument);
  return *format;
}

// Deletes the temporary file of a writer that never took it over.
void dropTemp(const MxString& tempPath) {
  if (tempPath.isEmpty()) return;
  if (FileSystem* fs = FileSystem::instance()) fs->deleteFile(tempPath.str());
}

}  // namespace

const ArchiveFormat* findArchiveFormat(uint32_t type) {
  for (const ArchiveFormat& format : kFormats)
    if (format.type == type) return &format;
  return nullptr;
}

MxPtr<MxStream> openArchiveFileStream(MxArchiveOptions* options, MxArchiveContext* context,
                                      uint32_t type, bool create, const char16_t* path,
                                      const MxStat* stat, MxString& tempPath, bool* replacesTarget) {
  tempPath.empty();
  if (replacesTarget) *replacesTarget = false;
  uint64_t volumeSize = kAutomaticVolumes;
  uint32_t flags = kDefaultOptionFlags;
  bool sfx = false;
  if (options) {
    volumeSize = options->getVolumeSize();
    flags = options->getFlags();
    MxPtr<MxObject> engine;
    options->getSfxEngine(engine);
    sfx = static_cast<bool>(engine);
  }
  if (type == MxArchiveType::Cab || type == MxArchiveType::Rar) flags &= ~kExclusiveAccess;

  const bool volumeListener = context && context->getInterface(MxIid::VolumeListener);
  if (volumeListener && isZip(type)) {
    bool volumeSet = false;
    uint16_t volumeFlags = 0;
    if (create) {
      if (volumeSize == kAutomaticVolumes) {
        FileSystem* fs = FileSystem::instance();
        if (fs && fs->getDriveType(path) == kDriveRemovable) {
          volumeSet = true;
          volumeFlags = MxMultiFlags::Writing | ZipMultiFlags::Spanned;
        }
      } else if (volumeSize != 0) {
        volumeSet = true;
        volumeFlags = MxMultiFlags::Writing;
      }
      if (volumeSet) {
        if (sfx) volumeFlags |= ZipMultiFlags::SelfExtracting;
        if (stat) volumeFlags |= ZipMultiFlags::ApplyStat;
      }
    } else if (!(flags & kSequentialAccess)) {
      volumeSet = true;
      volumeFlags = (flags & kExclusiveAccess) ? MxMultiFlags::Exclusive : 0;
    }
    if (volumeSet)
      return createZipMultiStream(context, path, stat, volumeSize, volumeFlags, nullptr, options);
  }
  // An LHA archive is always read as a volume set: the file, then .l01, .l02 ... beside it.
  if (!create && type == MxArchiveType::Lha) return createLhaMultiStream(context, path, volumeSize, 0);
  if (create) {
    if (replacesTarget) *replacesTarget = true;
    return CreateArchive::createTargetTemp(path, tempPath);
  }
  const uint32_t share = (flags & kExclusiveAccess) ? 0 : MxFileAccess::ShareRead;
  MxPtr<MxStream> input =
      openFileStream(path, MxFileAccess::Read, share, MxFileAccess::OpenExisting, nullptr, nullptr, 0);
  // A reader goes from header to data and item to item: small reads come from a block.
  if (auto* file = static_cast<FileStream*>(input->getInterface(MxClsid::FileStream)))
    file->bufferReads(kArchiveReadBlock);
  return input;
}

MxPtr<CreateArchive> createArchiveWriter(uint32_t type, MxObject* session,
                                         MxArchiveContext* context, MxStream* stream,
                                         const MxStat* stat, MxArchiveOptions* options) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  requireSession(session);
  MxPtr<CreateArchive> writer = writableFormat(type).makeWriter(type);
  if (!writer) MX_THROW(MxStatus::NoMemory);
  try {
    writer->create(session, context, stream, options, CreateArchive::kNewWriterFlags);
    if (stat) writer->setArchiveStat(*stat);
  } catch (...) {
    writer->abort(context);
    throw;
  }
  return writer;
}

MxPtr<ExtractArchive> createArchiveReader(uint32_t type, MxObject* session,
                                          MxArchiveContext* context, MxStream* stream,
                                          MxArchiveOptions* options, uint32_t readerFlags) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  requireSession(session);
  if (type == kNoFormat) MX_THROW(MxStatus::NullObject);
  const ArchiveFormat* format = findArchiveFormat(type);
  if (!format || !format->makeReader) MX_THROW(MxFactoryStatus::UnknownType);
  MxPtr<ExtractArchive> reader = format->makeReader(type);
  if (!reader) MX_THROW(MxStatus::NoMemory);
  reader->open(session, options, nullptr, nullptr);
  if (readerFlags) {
    reader->setFlags(reader->getFlags() | readerFlags);
    if (readerFlags & MxReaderFlags::CaseSensitive) reader->getRoot()->setFlags(ArchiveFolder::CaseSensitive);
  }
  if (!reader->setStream(stream)) MX_THROW(MxFactoryStatus::ReaderRefused);
  if (!(reader->getFlags() & MxReaderFlags::Sequential) && !reader->readDirectory(context))
    MX_THROW(format->directoryError);
  return reader;
}

uint32_t mxDetectArchiveFileExt(const char16_t* path) {
  if (!path) return MxArchiveType::Detect;
  return FileFormat::detectByExtension(path, -1);
}

uint32_t mxDetectArchiveFileEx(MxObject*, const char16_t* path, MxStream* stream,
                               uint32_t* detail) {
  if (detail) *detail = 0;
  if ((!path || !*path) && !stream) return MxArchiveType::Detect;
  FileFormat detector;
  const int32_t length = path ? static_cast<int32_t>(MxString::length(path)) : 0;
  const uint32_t type = detector.detect(detail != nullptr, path, length, stream);
  if (detail) *detail = detector.getDetailFlags();
  return type;
}

uint32_t mxDetectArchiveFile(MxObject* session, const char16_t* path, MxStream* stream) {
  return mxDetectArchiveFileEx(session, path, stream, nullptr);
}

void mxCreateArchiveStream(MxPtr<MxCreateArchive>& out, MxObject* session,
                           MxArchiveContext* context, MxStream* stream, uint32_t type,
                           MxArchiveOptions* options) {
  out.reset();
  MxPtr<CreateArchive> writer =
      createArchiveWriter(type, session, context, stream, nullptr, options);
  out = static_cast<MxCreateArchive*>(writer.get());
}

void mxCreateArchiveFile(MxPtr<MxCreateArchiveFile>& out, MxObject* session,
                         MxArchiveContext* context, const char16_t* path, uint32_t type,
                         const MxStat* stat, MxArchiveOptions* options) {
  out.reset();
  // Everything that can be refused is refused before a file is made.
  if (!path || !*path) MX_THROW(MxStatus::InvalidArgument);
  requireSession(session);
  writableFormat(type);
  MxString tempPath;
  bool replacesTarget = false;
  MxPtr<MxStream> stream =
      openArchiveFileStream(options, context, type, true, path, stat, tempPath, &replacesTarget);
  MxPtr<CreateArchive> writer;
  try {
    writer = createArchiveWriter(type, session, context, stream.get(), stat, options);
  } catch (...) {
    stream->close();
    dropTemp(tempPath);
    throw;
  }
  // A new file is written aside (named or not) and replaces the path once complete.
  if (replacesTarget) writer->setReplaceTarget(path);
  out = createCreateArchiveFile(writer.get());
}

namespace {

void openArchiveStream(MxPtr<MxExtractArchive>& out, MxObject* session, MxArchiveContext* context,
                       MxStream* stream, uint32_t type, MxArchiveOptions* options,
                       uint32_t readerFlags) {
  out.reset();
  if (type == MxArchiveType::Detect) {
    type = mxDetectArchiveFile(session, nullptr, stream);
    if (type == MxArchiveType::Detect) MX_THROW(MxFactoryStatus::BadDirectory);
  }
  MxPtr<ExtractArchive> reader = createArchiveReader(type, session, context, stream, options, readerFlags);
  out = static_cast<MxExtractArchive*>(reader.get());
}

void openArchiveFile(MxPtr<MxExtractArchiveFile>& out, MxObject* session, MxArchiveContext* context,
                     const char16_t* path, uint32_t type, MxArchiveOptions* options,
                     uint32_t readerFlags) {
  out.reset();
  if (!path || !*path) MX_THROW(MxStatus::InvalidArgument);
  if (type == MxArchiveType::Detect) {
    type = mxDetectArchiveFile(session, path, nullptr);
    if (type == MxArchiveType::Detect) MX_THROW(MxFactoryStatus::UnknownType);
  }
  // Refused before the file is opened, so a missing file of an unknown type says so.
  requireSession(session);
  if (type == kNoFormat) MX_THROW(MxStatus::NullObject);
  const ArchiveFormat* format = findArchiveFormat(type);
  if (!format || !format->makeReader) MX_THROW(MxFactoryStatus::UnknownType);
  MxString unused;
  MxPtr<MxStream> stream =
      openArchiveFileStream(options, context, type, false, path, nullptr, unused);
  MxPtr<ExtractArchive> reader =
      createArchiveReader(type, session, context, stream.get(), options, readerFlags);
  createExtractArchiveFile(out, reader.get());
}

// An update writes every item it keeps under the name its archive stores. The reader's tree
// folds case for extraction and names the second of two names that differ only in case
// "name(0)"; the tree an update takes over keeps them apart as stored, or a commit that
// changed nothing else would rename such an item in the archive.
constexpr uint32_t kUpdateReaderFlags = MxReaderFlags::CaseSensitive;

}  // namespace

void mxOpenArchiveStream(MxPtr<MxExtractArchive>& out, MxObject* session,
                         MxArchiveContext* context, MxStream* stream, uint32_t type,
                         MxArchiveOptions* options) {
  openArchiveStream(out, session, context, stream, type, options, 0);
}

void mxOpenArchiveFile(MxPtr<MxExtractArchiveFile>& out, MxObject* session,
                       MxArchiveContext* context, const char16_t* path, uint32_t type,
                       MxArchiveOptions* options) {
  openArchiveFile(out, session, context, path, type, options, 0);
}

void mxOpenDelayFile(MxPtr<MxDelayArchive>& out, MxObject* session, MxArchiveContext* context,
                     const char16_t* path, uint32_t type, MxArchiveOptions* options) {
  out.reset();
  if (!session) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxExtractArchiveFile> reader;
  if (path && *path) openArchiveFile(reader, session, context, path, type, options, kUpdateReaderFlags);
  createDelayArchive(out, session, type, reader.get(), options);
}

void mxOpenDelayStream(MxPtr<MxDelayArchive>& out, MxObject* session, MxArchiveContext* context,
                       MxStream* stream, uint32_t type, MxArchiveOptions* options) {
  out.reset();
  if (!session) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxExtractArchive> reader;
  if (stream) openArchiveStream(reader, session, context, stream, type, options, kUpdateReaderFlags);
  createDelayArchive(out, session, type, reader.get(), options);
}
