#pragma once
// The archive context: what every archive operation of the toolkit receives. It carries the
// session, the listeners that watch each step of an operation, the password listener, the
// client's provider slots, named objects shared by the operations (the password cache among
// them) and an archive cache for archives opened by name.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPasswordListener.h"
#include "MxArchive/MxPtr.h"

class MxStat;

// Answers of listeners: 0 go on, 4 cancel (the sender throws MxException 4); anything else is
// handed back to the sender.
namespace MxListenerAnswer {
inline constexpr int32_t Continue = 0;
inline constexpr int32_t Cancel = 4;
}  // namespace MxListenerAnswer

// Names of the objects the toolkit itself keeps in a context.
namespace MxContextObject {
inline constexpr const char16_t* PasswordCache = u"mx_PwdCache";
inline constexpr const char16_t* EncryptMethods = u"mx_EncryptMethods";
inline constexpr const char16_t* DecryptMethods = u"mx_DecryptMethods";
inline constexpr const char16_t* CentralMethod = u"mx_CentralMethod";
inline constexpr const char16_t* MyStore = u"mx_MyStore";
inline constexpr const char16_t* LinkExtractMap = u"LinkExtractMap";
inline constexpr const char16_t* LinkCreateMap = u"LinkCreateMap";
}  // namespace MxContextObject

// Context flag: the ZIP writer remembers the passwords it encrypts with in the password cache.
inline constexpr uint32_t MX_CONTEXT_CACHE_WRITE_PASSWORDS = 0x1;

// Watches the steps of archive operations. archive and item may be null; name may be null.
class MX_EXPORT MxArchiveListener : public MxObject {
 public:
  virtual int32_t begin(MxObject* archive, MxObject* item, uint32_t op, const char16_t* name,
                        uint64_t total) = 0;
  virtual int32_t progress(MxObject* archive, MxObject* item, uint32_t op, const char16_t* name,
                           uint64_t done, uint64_t total) = 0;
  // status: 0, the MxException status of a failure, or 109 for any other exception.
  virtual int32_t end(MxObject* archive, MxObject* item, uint32_t op, const char16_t* name,
                      uint32_t status) = 0;

 protected:
  ~MxArchiveListener() = default;
};

// Request flags and kind word of a password request.
namespace MxPasswordRequest {
inline constexpr uint32_t Read = 0x1;
inline constexpr uint32_t Write = 0x2;
inline constexpr uint32_t CentralDirectory = 0x10;
inline constexpr uint32_t WantPassword = 0x1;  // kind word, low half
inline constexpr uint32_t WantSecond = 0x2;
}  // namespace MxPasswordRequest

// The archive resolver (interface id 45): opens the archive a name stands for.
class MX_EXPORT MxArchiveResolver : public MxObject {
 public:
  virtual void resolve(MxPtr<MxObject>& out, MxObject* context, const char16_t* name,
                       uint32_t archiveType) = 0;

 protected:
  ~MxArchiveResolver() = default;
};

class MX_EXPORT MxArchiveContext : public MxObject {
 public:
  // The session object (it answers interface id 156) with a new reference.
  virtual void getSession(MxPtr<MxObject>& out) = 0;
  virtual void addListener(MxArchiveListener* listener) = 0;
  virtual void removeListener(MxArchiveListener* listener) = 0;
  virtual void clearListeners() = 0;
  virtual uint32_t getListenerCount() = 0;
  // 104 when the index is not below the count.
  virtual void getListener(uint32_t index, MxPtr<MxArchiveListener>& out) = 0;
  virtual void getFileCheck(MxPtr<MxObject>& out) = 0;
  virtual void setFileCheck(MxObject* check) = 0;
  virtual void getPasswordListener(MxPtr<MxPasswordListener>& out) = 0;
  virtual void setPasswordListener(MxPasswordListener* listener) = 0;
  virtual void getExtraProvider(MxPtr<MxObject>& out) = 0;
  virtual void setExtraProvider(MxObject* provider) = 0;
  virtual void getObject(MxPtr<MxObject>& out, const char16_t* name) = 0;
  // Removes the name's entry (its object goes to previous), then stores object when given.
  virtual void setObject(MxPtr<MxObject>& previous, const char16_t* name, MxObject* object) = 0;
  virtual void getArchiveNamedObject(MxPtr<MxObject>& out, MxObject* archive,
                                     const char16_t* name) = 0;
  virtual void setArchiveNamedObject(MxPtr<MxObject>& previous, MxObject* archive,
                                     const char16_t* name, MxObject* object) = 0;
  virtual void getArchiveResolver(MxPtr<MxArchiveResolver>& out) = 0;
  virtual void setArchiveResolver(MxArchiveResolver* resolver) = 0;
  virtual uint32_t getFlags() = 0;
  virtual void setFlags(uint32_t flags) = 0;

 protected:
  ~MxArchiveContext() = default;
};

// The extended context interface (id 61); it adds nothing a client calls yet.
class MX_EXPORT MxArchiveContext2 : public MxArchiveContext {
 protected:
  ~MxArchiveContext2() = default;
};

// A new context over the session (an object answering id 156; else 104), holding an empty
// password cache under "mx_PwdCache".
MX_EXPORT void mxCreateArchiveContext(MxPtr<MxArchiveContext>& out, MxObject* session);
