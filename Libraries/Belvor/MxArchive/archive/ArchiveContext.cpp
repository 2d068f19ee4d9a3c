/*
 * Keeps the state that archives opened under one session share: listeners, named objects,
 * per-archive objects and a cache of archives opened by name. Streams reach the context through a
 * resolver registered at static initialization, and their progress calls are fanned out to the
 * listeners. The maps are used under one lock, while the fan-out runs without it.
 * mxCreateArchiveContext builds a context and puts a password cache among its named objects.
 */
#include "archive/ArchiveContext.h"

#include <new>

#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/PasswordCache.h"
#include "core/MxThrow.h"

namespace {

constexpr uint32_t kSessionClass = MxClsid::Session;

// How the core's streams find the context behind an object: its answer to class id 101.
ContextNotify* resolveArchiveContext(MxObject* object) {
  // getInterface answers a void pointer made from the MxArchiveContext2 base, so it has to be cast
  // back to that type first. Only then can the compiler adjust it to ArchiveContext and to the
  // ContextNotify base, which sits at another address.
  auto* context = static_cast<MxArchiveContext2*>(object->getInterface(MxClsid::ArchiveContext));
  return context ? static_cast<ArchiveContext*>(context) : nullptr;
}

const struct RegisterResolver {
  // Runs as a static constructor, so the resolver is in place once this unit's globals are
  // initialized.
  RegisterResolver() { setContextResolver(&resolveArchiveContext); }
} registerResolver;

}  // namespace

ArchiveContext::ArchiveContext(MxObject* session) {
  // Checked before the session is stored, so session_ is not null in a finished context;
  // getInterface relies on this when it forwards the session ids without a test.
  if (!session || !session->getInterface(kSessionClass)) MX_THROW(MxStatus::InvalidArgument);
  session_ = session;
}

ArchiveContext::~ArchiveContext() = default;

// The context answers its own ids and passes the others it knows to the attached object in charge
// of them. An object that is not attached gives null, so the answer for such an id can change when
// a setter is called.
void* ArchiveContext::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::ArchiveContext:
    case MxIid::ArchiveContext2:
    case MxClsid::ArchiveContext:
      return static_cast<MxArchiveContext2*>(this);
    case MxIid::ContextProvider24:
      return fileCheck_ ? fileCheck_->getInterface(id) : nullptr;
    case MxIid::PasswordListener:
      return passwordListener_ ? passwordListener_->getInterface(id) : nullptr;
    case MxIid::VolumeListener:
      return extraProvider_ ? extraProvider_->getInterface(id) : nullptr;
    case MxIid::ContextProvider45:
      return archiveResolver_ ? archiveResolver_->getInterface(id) : nullptr;
    case MxIid::Session:
    case MxClsid::Session:
      return session_->getInterface(id);
    default:
      return nullptr;
  }
}

void ArchiveContext::getSession(MxPtr<MxObject>& out) { out = session_; }

void ArchiveContext::addListener(MxArchiveListener* listener) {
  CriticalSection::Guard guard(lock_);
  listeners_.emplace_back(listener);
}

void ArchiveContext::removeListener(MxArchiveListener* listener) {
  CriticalSection::Guard guard(lock_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    // Only the first match goes: a listener added twice needs two removals. One that is not
    // registered is ignored.
    if (it->get() == listener) {
      listeners_.erase(it);
      return;
    }
  }
}

void ArchiveContext::clearListeners() {
  CriticalSection::Guard guard(lock_);
  listeners_.clear();
}

uint32_t ArchiveContext::getListenerCount() {
  CriticalSection::Guard guard(lock_);
  return static_cast<uint32_t>(listeners_.size());
}

void ArchiveContext::getListener(uint32_t index, MxPtr<MxArchiveListener>& out) {
  CriticalSection::Guard guard(lock_);
  if (index >= listeners_.size()) MX_THROW(MxStatus::InvalidArgument);
  out = listeners_[index];
}

void ArchiveContext::getFileCheck(MxPtr<MxObject>& out) { out = fileCheck_; }
void ArchiveContext::setFileCheck(MxObject* check) { fileCheck_ = check; }
void ArchiveContext::getPasswordListener(MxPtr<MxPasswordListener>& out) {
  out = passwordListener_;
}
void ArchiveContext::setPasswordListener(MxPasswordListener* listener) {
  passwordListener_ = listener;
}
void ArchiveContext::getExtraProvider(MxPtr<MxObject>& out) { out = extraProvider_; }
void ArchiveContext::setExtraProvider(MxObject* provider) { extraProvider_ = provider; }

void ArchiveContext::getObject(MxPtr<MxObject>& out, const char16_t* name) {
  CriticalSection::Guard guard(lock_);
  out.reset();
  if (!name) return;
  auto it = namedObjects_.find(MxString(name));
  if (it != namedObjects_.end()) out = it->second;
}

void ArchiveContext::replaceNamed(NamedObjects& map, MxPtr<MxObject>& previous,
                                  const char16_t* name, MxObject* object) {
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  MxString key(name);
  previous.reset();
  auto it = map.find(key);
  if (it != map.end()) {
    // The reference moves into previous before the erase, so the old object outlives its entry and
    // the caller decides when to release it.
    previous = std::move(it->second);
    map.erase(it);
  }
  // A null object deletes the entry. With A stored, setting B answers A and stores B; setting null
  // then answers B and leaves no entry.
  if (object) map.emplace(key, MxPtr<MxObject>(object));
}

void ArchiveContext::setObject(MxPtr<MxObject>& previous, const char16_t* name,
                               MxObject* object) {
  CriticalSection::Guard guard(lock_);
  replaceNamed(namedObjects_, previous, name, object);
}

void ArchiveContext::getArchiveNamedObject(MxPtr<MxObject>& out, MxObject* archive,
                                           const char16_t* name) {
  CriticalSection::Guard guard(lock_);
  out.reset();
  if (!name) return;
  auto table = archiveNamedObjects_.find(archive);
  if (table == archiveNamedObjects_.end()) return;
  auto it = table->second.find(MxString(name));
  if (it != table->second.end()) out = it->second;
}

void ArchiveContext::setArchiveNamedObject(MxPtr<MxObject>& previous, MxObject* archive,
                                           const char16_t* name, MxObject* object) {
  CriticalSection::Guard guard(lock_);
  // The key comparison accepts a raw pointer, so the search takes no reference on the archive; one
  // is taken only when a table is created below.
  auto table = archiveNamedObjects_.find(archive);
  if (table == archiveNamedObjects_.end()) {
    // Deleting from an archive that has no table must not create one, since its key would hold a
    // reference on the archive.
    if (!object) {
      previous.reset();
      return;
    }
    table = archiveNamedObjects_.emplace(MxPtr<MxObject>(archive), NamedObjects()).first;
  }
  // The table stays, empty, when its last entry goes.
  replaceNamed(table->second, previous, name, object);
}

void ArchiveContext::getArchiveResolver(MxPtr<MxArchiveResolver>& out) {
  CriticalSection::Guard guard(lock_);
  out = archiveResolver_;
}

void ArchiveContext::setArchiveResolver(MxArchiveResolver* resolver) {
  CriticalSection::Guard guard(lock_);
  archiveResolver_ = resolver;
}

template <class Call>
int32_t ArchiveContext::fanOut(Call call) {
  int32_t result = 0;
  // A non-zero answer does not stop the walk: answers 5, 7, 0 call three listeners and give 7. The
  // size is read again on each turn and no iterator is held, so a listener appended during a call
  // is reached too.
  for (size_t i = 0; i < listeners_.size(); ++i) {
    MxArchiveListener* listener = listeners_[i].get();
    if (!listener) MX_THROW(MxStatus::NullObject);
    const int32_t answer = call(listener);
    if (answer != 0) result = answer;
  }
  return result;
}

int32_t ArchiveContext::notifyBegin(MxObject* archive, MxObject* item, int32_t op,
                                    const char16_t* name, uint64_t total) {
  return fanOut([&](MxArchiveListener* l) { return l->begin(archive, item, op, name, total); });
}

int32_t ArchiveContext::notifyProgress(MxObject* archive, MxObject* item, int32_t op,
                                       const char16_t* name, uint64_t done, uint64_t total) {
  return fanOut(
      [&](MxArchiveListener* l) { return l->progress(archive, item, op, name, done, total); });
}

int32_t ArchiveContext::notifyEnd(MxObject* archive, MxObject* item, int32_t op,
                                  const char16_t* name, uint32_t status) {
  return fanOut([&](MxArchiveListener* l) { return l->end(archive, item, op, name, status); });
}

int32_t ArchiveContext::notifyEvent(MxObject* archive, MxObject* item, int32_t op,
                                    const char16_t* name, uint32_t status) {
  return fanOut([&](MxArchiveListener* l) {
    const int32_t began = l->begin(archive, item, op, name, 0);
    const int32_t ended = l->end(archive, item, op, name, status);
    // The answer of end outranks that of begin for the same listener: 3 then 0 gives 3, 3 then 5
    // gives 5. end is called whatever begin answered, so the pair stays complete.
    return ended != 0 ? ended : began;
  });
}

MxPtr<MxObject> ArchiveContext::getArchiveObject(MxObject* archive) {
  CriticalSection::Guard guard(lock_);
  auto it = archiveObjects_.find(archive);
  return it == archiveObjects_.end() ? MxPtr<MxObject>() : it->second;
}

MxPtr<MxObject> ArchiveContext::setArchiveObject(MxObject* archive, MxObject* object) {
  CriticalSection::Guard guard(lock_);
  MxPtr<MxObject> previous;
  auto it = archiveObjects_.find(archive);
  if (it != archiveObjects_.end()) {
    previous = std::move(it->second);
    archiveObjects_.erase(it);
  }
  // Storing null leaves the archive without an entry, which also gives up the reference that the
  // key held on the archive.
  if (object) archiveObjects_.emplace(MxPtr<MxObject>(archive), MxPtr<MxObject>(object));
  return previous;
}

MxPtr<MxObject> ArchiveContext::openArchive(const char16_t* name, uint32_t archiveType) {
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  CriticalSection::Guard guard(lock_);
  // The resolver is asked before the cache on each call and its answers are not cached, so it can
  // give a different archive for the same name later. An answer without the DelayArchive2
  // interface counts as none.
  if (archiveResolver_) {
    MxPtr<MxObject> resolved;
    archiveResolver_->resolve(resolved, static_cast<MxArchiveContext2*>(this), name,
                              archiveType);
    if (resolved && resolved->getInterface(MxIid::DelayArchive2)) return resolved;
  }
  // The key is the name alone; archiveType matters only when the archive is first opened by the
  // factory.
  auto it = archiveCache_.find(MxString(name));
  if (it != archiveCache_.end()) return it->second;
  // A name that the factory cannot open opens nothing; the caller says what it missed.
  MxPtr<MxExtractArchiveFile> opened;
  try {
    mxOpenArchiveFile(opened, session_.get(), static_cast<MxArchiveContext2*>(this), name,
                      archiveType, nullptr);
  } catch (const MxException&) {
    // Nothing is cached on failure, so the next call for this name tries the factory again.
    // Exceptions of other types pass through.
    return {};
  }
  if (!opened) return {};
  MxPtr<MxObject> archive(static_cast<MxObject*>(opened.get()));
  archiveCache_.emplace(MxString(name), archive);
  return archive;
}

void mxCreateArchiveContext(MxPtr<MxArchiveContext>& out, MxObject* session) {
  // nothrow covers the allocation only; a session that is refused still throws out of the
  // constructor.
  ArchiveContext* context = new (std::nothrow) ArchiveContext(session);
  if (!context) MX_THROW(MxStatus::NoMemory);
  // Owned from here on, so an exception while the password cache is set up releases the context.
  // out is assigned last and keeps its old value on failure.
  MxPtr<MxArchiveContext> held(context);
  MxPtr<PasswordCache> cache = PasswordCache::create();
  MxPtr<MxObject> previous;
  held->setObject(previous, MxContextObject::PasswordCache, cache.get());
  out = std::move(held);
}
