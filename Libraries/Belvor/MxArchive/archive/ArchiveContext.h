#pragma once
// The toolkit's archive context (see MxArchiveContext.h). Maps keyed by names compare
// ordinally and case-sensitively; maps keyed by objects compare by pointer. Every stored
// object is held with one reference.
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxString.h"
#include "core/ContextNotify.h"
#include "core/CriticalSection.h"

class ArchiveContext : public MxObjectImpl<MxArchiveContext2>, public ContextNotify {
 public:
  // session must answer interface id 156 (else 104).
  explicit ArchiveContext(MxObject* session);
  ~ArchiveContext() override;

  void* getInterface(uint32_t id) override;
  void getSession(MxPtr<MxObject>& out) override;
  void addListener(MxArchiveListener* listener) override;
  void removeListener(MxArchiveListener* listener) override;
  void clearListeners() override;
  uint32_t getListenerCount() override;
  void getListener(uint32_t index, MxPtr<MxArchiveListener>& out) override;
  void getFileCheck(MxPtr<MxObject>& out) override;
  void setFileCheck(MxObject* check) override;
  void getPasswordListener(MxPtr<MxPasswordListener>& out) override;
  void setPasswordListener(MxPasswordListener* listener) override;
  void getExtraProvider(MxPtr<MxObject>& out) override;
  void setExtraProvider(MxObject* provider) override;
  void getObject(MxPtr<MxObject>& out, const char16_t* name) override;
  void setObject(MxPtr<MxObject>& previous, const char16_t* name, MxObject* object) override;
  void getArchiveNamedObject(MxPtr<MxObject>& out, MxObject* archive,
                             const char16_t* name) override;
  void setArchiveNamedObject(MxPtr<MxObject>& previous, MxObject* archive, const char16_t* name,
                             MxObject* object) override;
  void getArchiveResolver(MxPtr<MxArchiveResolver>& out) override;
  void setArchiveResolver(MxArchiveResolver* resolver) override;
  uint32_t getFlags() override { return flags_; }
  void setFlags(uint32_t flags) override { flags_ = flags; }

  // Fan-out to every listener in registration order; the last non-zero answer counts. A null
  // listener ends the walk with 102. The walk does not take the lock: listeners are registered
  // before an operation starts and removed after it ends.
  // The core's streams reach these through ContextNotify.
  int32_t notifyBegin(MxObject* archive, MxObject* item, int32_t op, const char16_t* name,
                      uint64_t total) override;
  int32_t notifyProgress(MxObject* archive, MxObject* item, int32_t op, const char16_t* name,
                         uint64_t done, uint64_t total) override;
  int32_t notifyEnd(MxObject* archive, MxObject* item, int32_t op, const char16_t* name,
                    uint32_t status) override;
  MxObject* contextObject() override { return static_cast<MxArchiveContext2*>(this); }
  // A step without progress: begin (total 0) then end for each listener.
  int32_t notifyEvent(MxObject* archive, MxObject* item, int32_t op, const char16_t* name,
                      uint32_t status);

  // The one object stored for an archive (the stream a reader reads while attached).
  MxPtr<MxObject> getArchiveObject(MxObject* archive);
  // Stores object (when given) and answers the previous one.
  MxPtr<MxObject> setArchiveObject(MxObject* archive, MxObject* object);
  // An opened archive for a file name: the resolver's answer when it gives one that answers
  // id 21, else the archive cached under the name.
  MxPtr<MxObject> openArchive(const char16_t* name, uint32_t archiveType);

 private:
  struct NameLess {
    bool operator()(const MxString& a, const MxString& b) const {
      return MxString::compare(a.str(), b.str()) < 0;
    }
  };
  using NamedObjects = std::map<MxString, MxPtr<MxObject>, NameLess>;
  // Object keys hold a reference on the key object, so its address is never reused while
  // the entry lives.
  struct ObjectKeyLess {
    using is_transparent = void;
    static const MxObject* key(const MxPtr<MxObject>& p) { return p.get(); }
    static const MxObject* key(const MxObject* p) { return p; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::less<const MxObject*>()(key(a), key(b));
    }
  };

  static void replaceNamed(NamedObjects& map, MxPtr<MxObject>& previous, const char16_t* name,
                           MxObject* object);
  template <class Call>
  int32_t fanOut(Call call);

  MxPtr<MxObject> session_;
  std::map<MxPtr<MxObject>, MxPtr<MxObject>, ObjectKeyLess> archiveObjects_;
  NamedObjects archiveCache_;
  NamedObjects namedObjects_;
  std::map<MxPtr<MxObject>, NamedObjects, ObjectKeyLess> archiveNamedObjects_;
  std::vector<MxPtr<MxArchiveListener>> listeners_;
  MxPtr<MxObject> fileCheck_;
  MxPtr<MxObject> extraProvider_;
  MxPtr<MxPasswordListener> passwordListener_;
  MxPtr<MxArchiveResolver> archiveResolver_;
  // Recursive: opening an archive whose central directory is encrypted asks the context for
  // named objects while openArchive holds the lock.
  CriticalSection lock_;
  uint32_t flags_ = 0;
};
