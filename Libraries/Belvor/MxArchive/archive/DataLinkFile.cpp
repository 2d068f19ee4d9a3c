/*
 * Links to a file on disk by path, and turns links into bytes and back. Adding chooses by the
 * caller's stat between a folder, a symbolic link stored as its target text, and a file opened for
 * reading. The saved form is a kind byte followed by length-prefixed texts; the text helpers here
 * also serve the moniker link. Loading picks the link class from the kind byte and lets that class
 * read the whole block again from its start.
 */
#include <new>
#include <string>

#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStat.h"
#include "archive/ArchiveContext.h"
#include "archive/DataLinkAdd.h"
#include "archive/ExtractArchive.h"
#include "core/FileSystem.h"
#include "core/MxThrow.h"

namespace datalink {

// Saved texts: a u16 byte length and the UTF-16 text without terminator.
uint32_t textSize(const MxString& s) { return 2 + 2 * s.length(); }

// Writes low byte first whatever the machine's byte order and returns the position after the text.
// For "ab" the bytes are 04 00 61 00 62 00. The caller must have reserved textSize bytes, as
// nothing is checked here.
uint8_t* putText(uint8_t* p, const MxString& s) {
  const uint32_t bytes = 2 * s.length();
  *p++ = static_cast<uint8_t>(bytes);
  *p++ = static_cast<uint8_t>(bytes >> 8);
  const char16_t* t = s.str();
  for (uint32_t i = 0; i < s.length(); ++i) {
    *p++ = static_cast<uint8_t>(t[i]);
    *p++ = static_cast<uint8_t>(t[i] >> 8);
  }
  return p;
}

// Returns the position after the text, so that calls can be chained. A zero unit inside the text
// ends what out receives, yet the returned position still passes all the stored bytes.
const uint8_t* getText(const uint8_t* p, const uint8_t* end, MxString& out) {
  // The length field itself must fit before its two bytes are read.
  if (end - p < 2) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t bytes = p[0] | (p[1] << 8);
  p += 2;
  // A length beyond the block would read past its end, and an odd one cannot be whole UTF-16
  // units. With 6 bytes left after the length field, 8 and 5 are both refused.
  if (static_cast<uint32_t>(end - p) < bytes || (bytes & 1)) MX_THROW(MxStatus::InvalidArgument);
  std::u16string text(bytes / 2, u'\0');
  for (uint32_t i = 0; i < bytes / 2; ++i) text[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  out = text.c_str();
  return p + bytes;
}

MxCreateArchive& writerOf(MxObject* writer) {
  auto* face = writer ? static_cast<MxCreateArchive*>(writer->getInterface(MxIid::CreateArchive)) : nullptr;
  if (!face) MX_THROW(MxStatus::InvalidArgument);
  return *face;
}

MxArchiveContext* archiveContextOf(MxObject* context) {
  return static_cast<MxArchiveContext*>(ExtractArchive::contextOf(context));
}

}  // namespace datalink

void* DataLinkFile::getInterface(uint32_t id) {
  if (id == MxIid::DataLink || id == MxClsid::DataLinkFile) return static_cast<MxDataLink*>(this);
  if (id == MxIid::PersistMemory) return static_cast<MxPersistMemory*>(this);
  return nullptr;
}

const char16_t* DataLinkFile::getName(MxString& out) {
  out = path_;
  return out.str();
}

void DataLinkFile::openStream(MxPtr<MxStream>& out, MxObject*, uint32_t) {
  mxCreateFileStream(out, path_.str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                     MxFileAccess::OpenExisting, nullptr, nullptr, 0);
}

uint32_t DataLinkFile::addTo(MxObject* context, MxObject* writerObject, const MxStat* stat,
                             MxArchiveFolder* parent, MxItemOptions* options,
                             MxPtr<MxArchiveItem>& out) {
  out.reset();
  MxCreateArchive& writer = datalink::writerOf(writerObject);
  // The stat decides how the object is stored, so it is required here. This throw and the one for
  // a missing writer lie outside guarded and reach the caller as exceptions, not as a returned
  // status.
  if (!stat) MX_THROW(MxStatus::InvalidArgument);
  MxArchiveContext* archiveContext = datalink::archiveContextOf(context);
  return datalink::guarded([&]() -> uint32_t {
    const uint16_t itemWord = options ? options->getItemFlags() : 0;
    // The upper half of the attributes holds the Unix mode: 0xA1FF0000 gives 0xA1FF, which falls
    // in the symbolic link range tested below.
    const uint32_t mode = stat->getAttributes() >> 16;
    if (stat->isFolder()) {
      // A folder has no data to open: it is written as a folder.
      out = writer.addFolder(archiveContext, *stat, parent, options);
      return 0;
    }
    // With item flag 0x10 the link is not stored as such and goes on to the file branch, where its
    // path is opened for data. Without options the flag counts as clear.
    if (mode >= 0xA000 && mode <= 0xAFFF && !(itemWord & 0x10)) {
      // A symbolic link is stored as such: its target text is its data, as a link's reader
      // takes it (none when the file is no link on disk).
      std::string target;
      MxPtr<MxStream> text;
      if (FileSystem::readLinkBytes(path_.str(), target))
        text = mxCreateMemoryStream(target.data(), static_cast<uint32_t>(target.size()));
      out = writer.addItem(archiveContext, *stat, parent, text.get(), options);
      return 0;
    }
    MxPtr<MxStream> data;
    uint32_t status = 0;
    mxCreateFileStream(data, path_.str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                       MxFileAccess::OpenExisting, &status, nullptr, 0);
    // A file that cannot be opened is answered with a status, before the writer has been given
    // anything for it.
    if (!data) return status ? status : MxStatus::NullObject;
    if (stat->getSize() == 0) {
      // A file that says it is empty may still have data (a special file): a peek decides.
      uint8_t peek[128];
      // The seek gives the writer back the bytes the peek consumed. When nothing could be read the
      // stream is dropped, and the writer gets null data for an empty file.
      if (data->read(peek, sizeof peek) > 0) data->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
      else data.reset();
    }
    out = writer.addItem(archiveContext, *stat, parent, data.get(), options);
    return 0;
  });
}

// One kind byte plus the text: "a.txt" needs 1 + 2 + 10 = 13 bytes. It must match what save
// writes, since save relies on it as its bounds check.
uint32_t DataLinkFile::sizeMax(uint32_t) { return 1 + datalink::textSize(path_); }

uint32_t DataLinkFile::save(void* buffer, uint32_t size, uint32_t flags) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  if (size < sizeMax(flags)) MX_THROW(MxStatus::InvalidArgument);
  auto* p = static_cast<uint8_t*>(buffer);
  *p++ = static_cast<uint8_t>(MxDataLinkKind::File);
  p = datalink::putText(p, path_);
  return static_cast<uint32_t>(p - static_cast<uint8_t*>(buffer));
}

// Returns the bytes consumed, which may be fewer than size. The path is replaced only after the
// text was read in full, so a refused block leaves the link unchanged.
uint32_t DataLinkFile::load(const void* data, uint32_t size, uint32_t) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  const auto* p = static_cast<const uint8_t*>(data);
  const uint8_t* end = p + size;
  if (*p++ != MxDataLinkKind::File) MX_THROW(MxStatus::InvalidArgument);
  MxString path;
  p = datalink::getText(p, end, path);
  path_ = path;
  return static_cast<uint32_t>(p - static_cast<const uint8_t*>(data));
}

void mxCreateDataLinkFile(MxPtr<MxDataLink>& out, const char16_t* path) { createDataLinkFile(out, path); }

void createDataLinkFile(MxPtr<MxDataLink>& out, const char16_t* path) {
  if (!path) MX_THROW(MxStatus::InvalidArgument);
  auto* link = new (std::nothrow) DataLinkFile(path);
  if (!link) MX_THROW(MxStatus::NoMemory);
  out = link;
}

// Meant to be called twice: a null buffer asks for the size needed, then the real buffer is
// filled. A link that does not answer PersistMemory gives 0.
uint32_t mxSaveDataLink(MxDataLink* link, void* buffer, uint32_t capacity) {
  if (!link) MX_THROW(MxStatus::NullObject);
  auto* persist = static_cast<MxPersistMemory*>(link->getInterface(MxIid::PersistMemory));
  if (!persist) return 0;
  if (!buffer) return persist->sizeMax(0);
  return persist->save(buffer, capacity, 0);
}

uint32_t mxLoadDataLink(MxPtr<MxDataLink>& out, const void* data, uint32_t length) {
  if (!data || length == 0) MX_THROW(MxStatus::NullObject);
  out.reset();
  const uint8_t kind = *static_cast<const uint8_t*>(data);
  MxPtr<MxDataLink> link;
  // The empty path is only a placeholder that load overwrites.
  if (kind == MxDataLinkKind::File) createDataLinkFile(link, u"");
  else if (kind == MxDataLinkKind::Moniker) mxCreateDataLinkMoniker(link, u"", nullptr);
  else MX_THROW(MxStatus::ConversionFailed);
  const uint32_t read = static_cast<MxPersistMemory*>(link->getInterface(MxIid::PersistMemory))->load(data, length, 0);
  // out was cleared at the start and is set only once load succeeded, so the caller never receives
  // a half-loaded link.
  out = link;
  return read;
}
