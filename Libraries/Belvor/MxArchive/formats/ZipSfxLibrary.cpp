// ZipSfxLibrary: opening the stub library and listing and finding its engines.
#include "formats/ZipSfxLibrary.h"

#include <new>
#include <string>
#include <vector>

#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveType.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "core/ObjectIterator.h"
#include "ostplatform/sfxconfig.h"
#include "ostplatform/utf.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipSfxOptions.h"
#include "zip/ZipSfxPasswordListener.h"

namespace {

// An engine is an encrypted file item whose encryption is password based (flags exactly 1).
bool isEngineItem(MxArchiveItem* item, bool checkEncryption) {
  if (!item || !(item->getFlags() & MxItemFlags::File) || !(item->getFlags() & ZipItemFlags::Encrypted))
    return false;
  // Starting from zero makes an item fail the check if getEncryption leaves the flags unset.
  uint16_t flags = 0;
  item->getEncryption(nullptr, &flags);
  return !checkEncryption || flags == 1;
}

}  // namespace

// Nothing is opened here: open() runs on the first listing or lookup. A null path leaves path_
// empty, which makes open() use the configured location.
MxPtr<ZipSfxLibrary> ZipSfxLibrary::create(MxObject* session, const char16_t* path) {
  if (!session || !session->getInterface(MxClsid::Session)) MX_THROW(MxStatus::InvalidArgument);
  auto* made = new (std::nothrow) ZipSfxLibrary();
  if (!made) MX_THROW(MxStatus::NoMemory);
  MxPtr<ZipSfxLibrary> library(made);
  library->session_ = session;
  if (path) library->path_ = path;
  return library;
}

void mxCreateZipSfxLibrary(MxPtr<MxZipSfxLibrary>& out, MxObject* session, const char16_t* path) {
  out.reset();
  out = ZipSfxLibrary::create(session, path).get();
}

// The result is a void pointer, so each id must yield the address of exactly the type the caller
// casts back to; the interface base and the whole object need not share one.
void* ZipSfxLibrary::getInterface(uint32_t id) {
  if (id == MxIid::SfxLibrary) return static_cast<MxZipSfxLibrary*>(this);
  if (id == MxClsid::ZipSfxLibrary) return this;
  return MxObjectImpl::getInterface(id);
}

// Succeeds at once while archive_ is held. Every failure, exceptions included, comes back as false
// with archive_ empty, so the next call tries again from the configuration on.
bool ZipSfxLibrary::open() {
  if (archive_) return true;
  try {
    const ostp::SfxConfig config = ostp::loadSfxConfig();
    std::string path;
    if (!path_.isEmpty()) {
      if (!ostp::encodeUtf8(std::u16string_view(path_.str(), path_.length()), path)) return false;
    } else {
      path = config.fileLocation;
    }
    if (path.empty()) return false;
    // The context outlives a failed attempt and is reused by the next. It is stored only once its
    // password listener is attached, so an exception midway cannot leave one without a listener.
    if (!context_) {
      MxPtr<MxArchiveContext> context;
      mxCreateArchiveContext(context, session_.get());
      MxPtr<ZipSfxPasswordListener> listener =
          ZipSfxPasswordListener::create(config.password1, config.password2);
      context->setPasswordListener(listener.get());
      context_ = context;
    }
    std::u16string wide;
    if (!ostp::decodeUtf8(path, wide)) return false;
    MxPtr<MxExtractArchiveFile> archive;
    mxOpenArchiveFile(archive, session_.get(), context_.get(), wide.c_str(), MxArchiveType::Zip, nullptr);
    if (!archive) return false;
    // Without a list that only the administrator can change, no stub is trusted.
    const auto list = ostp::readAdminOnlyFile(ostp::sfxHashListFor(config, path),
                                              config.found ? config.admin : 0);
    // hashes_ is set before archive_ because a held archive_ is what marks the library as open,
    // and makeEngine passes both to each engine.
    hashes_ = ZipSfxHashList::parse(list ? *list : std::string());
    archive_ = archive;
    // Engines listed earlier do not belong to the archive just opened.
    cached_.reset();
    return true;
  } catch (...) {
    archive_.reset();
    return false;
  }
}

// Needs a successful open() first, which sets the context, archive and hashes used here.
MxPtr<MxZipSfxEngine> ZipSfxLibrary::makeEngine(MxArchiveItem* item) {
  MxPtr<ZipSfxEngine> engine = ZipSfxEngine::create(context_.get(), archive_.get(), item, hashes_);
  return MxPtr<MxZipSfxEngine>(engine.get());
}

void ZipSfxLibrary::getEngines(MxPtr<MxObjectIterator<MxZipSfxEngine>>& out) {
  out.reset();
  if (!open()) return;
  MxPtr<MxIterator> items;
  archive_->createIterator(items, MxItemKind::Files, true, 0, 0);
  if (!items) return;
  std::vector<MxPtr<MxZipSfxEngine>> engines;
  while (items->hasNext()) {
    MxArchiveItem* item = items->next();
    if (isEngineItem(item, true)) engines.push_back(makeEngine(item));
  }
  // With no engine found, out stays empty, so callers test the pointer rather than expect an empty
  // iterator.
  if (!engines.empty()) out = ObjectIterator<MxZipSfxEngine>::create(std::move(engines));
}

void ZipSfxLibrary::getEngine(MxPtr<MxZipSfxEngine>& out, const char16_t* name) {
  out.reset();
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  // A name that starts with a digit is taken as an id and never looked up as an item name; reading
  // stops at the first other character, so "12ab" means 12.
  if (name[0] >= u'0' && name[0] <= u'9') {
    // The value is held at 0xFFFFFFFF after each digit, so 4294967296 becomes 4294967295 instead
    // of wrapping to 0 in the cast below.
    uint64_t id = 0;
    for (const char16_t* p = name; *p >= u'0' && *p <= u'9'; ++p)
      id = std::min<uint64_t>(id * 10 + (*p - u'0'), 0xFFFFFFFFull);
    getEngineById(out, static_cast<uint32_t>(id));
    return;
  }
  if (!open()) return;
  MxArchiveItem* item = archive_->findItem(name, MxItemKind::Files);
  // Passing false accepts any encrypted file found by name, including one whose encryption flags
  // would keep it out of getEngines.
  if (isEngineItem(item, false)) out = makeEngine(item);
}

void ZipSfxLibrary::getEngineById(MxPtr<MxZipSfxEngine>& out, uint32_t id) {
  out.reset();
  if (!open()) return;
  // The list is built on the first lookup and shared by later ones, so it must be rewound each
  // time: the previous search left it where it stopped.
  if (!cached_) getEngines(cached_);
  if (!cached_) return;
  cached_->reset();
  for (MxPtr<MxZipSfxEngine> engine;;) {
    cached_->next(engine);
    if (!engine) return;
    if (engine->getEngineId() == id) {
      out = engine;
      return;
    }
  }
}

void ZipSfxLibrary::createOptions(MxPtr<MxZipSfxOptions>& out, MxZipSfxEngine* engine) {
  out.reset();
  // Only a given engine that lacks the capability is refused, with out left empty; a null engine
  // still gets options.
  if (engine && !(engine->getCapabilities() & MxSfxCaps::Options)) return;
  out = ZipSfxOptions::create().get();
}
