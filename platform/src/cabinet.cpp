/*
 * Reads cabinet files with libmspack while every file access and memory request goes through
 * callbacks the caller supplies. fdiCreate fills libmspack's system table with the sys functions,
 * which translate modes, offsets and results between the two interfaces. fdiCopy opens a cabinet,
 * joins the ones that follow it, then offers each file to the caller's notify function and has
 * libmspack write the accepted ones straight into the handles it answers. A handle that is already
 * open travels through libmspack's name-based open as a specially marked name. The thread-local
 * current context links a libmspack call back to its caller, so each entry point that calls
 * libmspack sets it first, and fdiDestroy comes last.
 */
#include "ostplatform/cabinet.h"

#include <mspack.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <string>
#include <vector>

namespace ostp {

namespace {

// A file as libmspack holds it: the caller's handle, and whether the caller owns it (an output
// handle the caller handed over, or the file tested by fdiIsCabinet).
struct FdiFile {
  // Kept in each file because libmspack passes only the file pointer to read, write, seek, tell
  // and close.
  FdiContext* context;
  FdiHandle handle;
  bool borrowed;
};

// Names that stand for a handle the caller already opened; a control character can never start
// a name the layer takes from a cabinet header or gets from the caller.
constexpr char kBorrowedPrefix[] = "\x01" "fdi-handle:";

// Handle 7 becomes the prefix followed by "7", which parseBorrowed turns back into 7 when
// libmspack opens the name.
std::string borrowedName(FdiHandle handle) { return kBorrowedPrefix + std::to_string(handle); }

// The rest of the name must be a whole decimal number: "7" gives 7, while "7a" or nothing at all
// answers false and leaves handle untouched. sysOpen then takes the name as an ordinary path.
bool parseBorrowed(const char* name, FdiHandle& handle) {
  const size_t prefix = sizeof kBorrowedPrefix - 1;
  if (std::strncmp(name, kBorrowedPrefix, prefix) != 0) return false;
  char* end = nullptr;
  const long long value = std::strtoll(name + prefix, &end, 10);
  if (end == name + prefix || *end != 0) return false;
  handle = static_cast<FdiHandle>(value);
  return true;
}

struct FdiSystem {
  mspack_system base;  // first: libmspack hands back a pointer to it
  FdiContext* context;
};

}  // namespace

// Has to stay at one address while the decompressor lives, since libmspack keeps the pointer to
// system.base that it was created with.
struct FdiContext {
  FdiCallbacks callbacks;
  // The caller's record, possibly null. fdiCopy writes to it on each call, so it must outlive its
  // use with the context.
  FdiErrorRecord* error = nullptr;
  FdiSystem system{};
  mscab_decompressor* decompressor = nullptr;
};

namespace {

// libmspack hands copies of the system structure to its decompressors, so the context cannot
// be found from the structure: every call of the layer names its context for its duration.
thread_local FdiContext* currentContext = nullptr;

// Restores the previous context rather than null, so a callback that enters the layer with another
// context gives the outer call its own back on return.
class ContextScope {
 public:
  explicit ContextScope(FdiContext* context) : saved_(currentContext) { currentContext = context; }
  ~ContextScope() { currentContext = saved_; }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  FdiContext* saved_;
};

FdiContext* contextOf(mspack_system*) { return currentContext; }

// A marked name yields the handle inside it without calling the caller's open; any other name is
// opened with flags translated from the mode. A null result tells libmspack that the open failed.
mspack_file* sysOpen(mspack_system* self, const char* name, int mode) {
  FdiContext* context = contextOf(self);
  FdiHandle handle = -1;
  bool borrowed = parseBorrowed(name, handle);
  if (!borrowed) {
    int flags = FdiOpenFlags::Binary;
    switch (mode) {
      case MSPACK_SYS_OPEN_READ:
        flags |= FdiOpenFlags::ReadOnly;
        break;
      case MSPACK_SYS_OPEN_WRITE:
        flags |= FdiOpenFlags::WriteOnly | FdiOpenFlags::Create | FdiOpenFlags::Truncate;
        break;
      case MSPACK_SYS_OPEN_UPDATE:
        flags |= FdiOpenFlags::ReadWrite;
        break;
      case MSPACK_SYS_OPEN_APPEND:
        flags |= FdiOpenFlags::ReadWrite | FdiOpenFlags::Append;
        break;
      default:
        return nullptr;
    }
    handle = context->callbacks.open(name, flags, 0600);
  }
  // Only -1 means failure; 0 passes as a usable handle here.
  if (handle == -1) return nullptr;
  auto* file = new (std::nothrow) FdiFile{context, handle, borrowed};
  // Without the wrapper sysClose would never run, so a handle opened above is closed here. A
  // borrowed one stays open for its owner.
  if (!file && !borrowed) context->callbacks.close(handle);
  return reinterpret_cast<mspack_file*>(file);
}

void sysClose(mspack_file* f) {
  auto* file = reinterpret_cast<FdiFile*>(f);
  if (!file) return;
  if (!file->borrowed) file->context->callbacks.close(file->handle);
  delete file;
}

int sysRead(mspack_file* f, void* buffer, int bytes) {
  auto* file = reinterpret_cast<FdiFile*>(f);
  if (bytes < 0) return -1;
  const int32_t n = file->context->callbacks.read(file->handle, buffer, static_cast<uint32_t>(bytes));
  return n < 0 ? -1 : n;
}

int sysWrite(mspack_file* f, void* buffer, int bytes) {
  auto* file = reinterpret_cast<FdiFile*>(f);
  if (bytes < 0) return -1;
  const int32_t n = file->context->callbacks.write(file->handle, buffer, static_cast<uint32_t>(bytes));
  return n < 0 ? -1 : n;
}

// The caller's seek takes a signed 32-bit offset, so an offset outside that range fails instead of
// being cut to a wrong position. The callback answers the new position, but libmspack expects 0
// for success.
int sysSeek(mspack_file* f, off_t offset, int mode) {
  auto* file = reinterpret_cast<FdiFile*>(f);
  if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) return -1;
  int origin;
  switch (mode) {
    case MSPACK_SYS_SEEK_START: origin = SEEK_SET; break;
    case MSPACK_SYS_SEEK_CUR: origin = SEEK_CUR; break;
    case MSPACK_SYS_SEEK_END: origin = SEEK_END; break;
    default: return -1;
  }
  return file->context->callbacks.seek(file->handle, static_cast<int32_t>(offset), origin) == -1 ? -1 : 0;
}

// The position is found by seeking 0 bytes from the current place, as the callbacks have no tell
// of their own.
off_t sysTell(mspack_file* f) {
  auto* file = reinterpret_cast<FdiFile*>(f);
  const int32_t at = file->context->callbacks.seek(file->handle, 0, SEEK_CUR);
  return at < 0 ? -1 : static_cast<off_t>(static_cast<uint32_t>(at));
}

void sysMessage(mspack_file*, const char*, ...) {}

// Every block carries the context it came from in front of it: libmspack's free has no system
// pointer, and the block must go back to the caller's own free.
constexpr size_t kBlockHeader = 16;

// Asking for 100 bytes takes 116 from the caller and returns the address 16 bytes in. Sizes above
// 4294967279 are refused, because adding the header would wrap the 32-bit size and give a block
// that is far too small.
void* sysAlloc(mspack_system* self, size_t bytes) {
  if (bytes > std::numeric_limits<uint32_t>::max() - kBlockHeader) return nullptr;
  FdiContext* context = contextOf(self);
  auto* block = static_cast<unsigned char*>(context->callbacks.alloc(static_cast<uint32_t>(bytes + kBlockHeader)));
  if (!block) return nullptr;
  std::memcpy(block, &context, sizeof context);
  return block + kBlockHeader;
}

// Steps back over the header to the address the caller's alloc gave and reads the context from
// there, so the context must still exist when its blocks are freed.
void sysFree(void* p) {
  if (!p) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kBlockHeader;
  FdiContext* context = nullptr;
  std::memcpy(&context, block, sizeof context);
  context->callbacks.free(block);
}

// libmspack passes the source first, the reverse of memmove.
void sysCopy(void* from, void* to, size_t bytes) { std::memmove(to, from, bytes); }

void setError(FdiContext* context, int oper, int type) {
  if (!context->error) return;
  context->error->oper = oper;
  context->error->type = type;
  context->error->error = oper != FdiError::None;
}

int openError(int mspackError) {
  switch (mspackError) {
    case MSPACK_ERR_OPEN: return FdiError::CabinetNotFound;
    case MSPACK_ERR_SIGNATURE: return FdiError::NotACabinet;
    case MSPACK_ERR_NOMEMORY: return FdiError::AllocFail;
    default: return FdiError::CorruptCabinet;
  }
}

// An open error is blamed on the cabinet, since the target is a handle the caller has already
// opened.
int extractError(int mspackError, const mscabd_file* file) {
  switch (mspackError) {
    case MSPACK_ERR_OPEN: return FdiError::CabinetNotFound;
    case MSPACK_ERR_WRITE: return FdiError::TargetFile;
    case MSPACK_ERR_NOMEMORY: return FdiError::AllocFail;
    case MSPACK_ERR_DECRUNCH: return FdiError::DecompressionFailure;
    case MSPACK_ERR_DATAFORMAT: {
      // Compression types: 0 none, 1 MSZIP, 2 Quantum, 3 LZX.
      const int type = file && file->folder ? (file->folder->comp_type & 0x0F) : 0;
      // A bad data format is put down to the method only when its number is unknown: a comp_type
      // of 0x1503 masks to 3 and counts as a corrupt cabinet, one ending in 4 as a bad compression
      // type.
      return type > 3 ? FdiError::BadCompressionType : FdiError::CorruptCabinet;
    }
    default: return FdiError::CorruptCabinet;
  }
}

// The name of a following cabinet as its predecessor's header gives it: used only when it is a
// plain name that stays in the cabinet folder.
bool plainName(const char* name) {
  if (!name || !*name) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  const size_t length = std::strlen(name);
  // At most 255 bytes pass.
  if (length >= 256) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Separators and the colon would let the name leave the folder. Refusing control characters
    // also keeps a header from forging a borrowed handle name when the folder is empty.
    if (c == '/' || c == '\\' || c < 0x20 || c == ':') return false;
  }
  return true;
}

// Packs the date as year since 1980, month, day and the time as hour, minute, half seconds.
// 2024-03-15 gives 44, 3, 15 and so 0x586F; 13:45:31 gives 0x6DAF, the odd second being lost.
// Years before 1980 count as 1980.
void dosStamp(const mscabd_file* file, FdiNotification& n) {
  const int year = file->date_y < 1980 ? 0 : file->date_y - 1980;
  n.date = static_cast<uint16_t>((year << 9) | ((file->date_m & 0x0F) << 5) | (file->date_d & 0x1F));
  n.time = static_cast<uint16_t>(((file->time_h & 0x1F) << 11) | ((file->time_m & 0x3F) << 5) |
                                 ((file->time_s & 0x3F) >> 1));
}

struct OpenSet {
  mscab_decompressor* decompressor;
  mscabd_cabinet* first = nullptr;
  // libmspack keeps the name pointers it was given and opens the cabinets by them again while
  // it decompresses: they live as long as the set.
  std::list<std::string> paths;
  // A list never moves its elements, so earlier pointers stay valid as names are added; growing a
  // vector could move short strings and leave libmspack with dangling names.
  const char* keep(std::string path) { return paths.emplace_back(std::move(path)).c_str(); }
  ~OpenSet() {
    // Closing the first cabinet also frees those appended to it. The paths are destroyed only
    // after this body, so the names are still there during the close.
    if (first) decompressor->close(decompressor, first);
  }
};

constexpr int kNextCabinetTries = 16;

}  // namespace

FdiContext* fdiCreate(const FdiCallbacks& callbacks, FdiErrorRecord* error) {
  if (error) *error = FdiErrorRecord{};
  auto* context = new (std::nothrow) FdiContext;
  if (!context) {
    if (error) *error = FdiErrorRecord{FdiError::AllocFail, 0, true};
    return nullptr;
  }
  context->callbacks = callbacks;
  context->error = error;
  mspack_system& sys = context->system.base;
  sys.open = sysOpen;
  sys.close = sysClose;
  sys.read = sysRead;
  sys.write = sysWrite;
  sys.seek = sysSeek;
  sys.tell = sysTell;
  sys.message = sysMessage;
  sys.alloc = sysAlloc;
  sys.free = sysFree;
  sys.copy = sysCopy;
  sys.null_ptr = nullptr;
  context->system.context = context;
  // Needed before the decompressor is created, because its first allocation already goes through
  // sysAlloc.
  ContextScope scope(context);
  int selftest = MSPACK_ERR_OK;
  MSPACK_SYS_SELFTEST(selftest);
  // A failed self-test leaves the decompressor null, so it ends in the same failure branch as a
  // failed creation; the record's type is then the self-test code, or 0 when only the creation
  // failed.
  if (selftest == MSPACK_ERR_OK) context->decompressor = mspack_create_cab_decompressor(&sys);
  if (!context->decompressor) {
    if (error) *error = FdiErrorRecord{FdiError::AllocFail, selftest, true};
    delete context;
    return nullptr;
  }
  return context;
}

void fdiDestroy(FdiContext* context) {
  if (!context) return;
  ContextScope scope(context);
  // Comes before the delete, since sysFree still reads the callbacks out of the context.
  if (context->decompressor) mspack_destroy_cab_decompressor(context->decompressor);
  delete context;
}

// The handle stays open and the caller's, but its position is changed. Failure is told by the
// return value alone; the error record is not touched.
bool fdiIsCabinet(FdiContext* context, FdiHandle handle, FdiCabinetInfo* info) {
  if (!context || handle == -1) return false;
  ContextScope scope(context);
  if (context->callbacks.seek(handle, 0, SEEK_SET) == -1) return false;
  mscab_decompressor* d = context->decompressor;
  const std::string name = borrowedName(handle);
  mscabd_cabinet* cab = d->open(d, const_cast<char*>(name.c_str()));
  if (!cab) return false;
  if (info) {
    *info = FdiCabinetInfo{};
    info->cabinetSize = cab->length;
    for (mscabd_folder* f = cab->folders; f; f = f->next) ++info->folderCount;
    for (mscabd_file* f = cab->files; f; f = f->next) ++info->fileCount;
    info->setId = cab->set_id;
    info->cabinetIndex = cab->set_index;
    info->reserve = (cab->flags & MSCAB_HDR_RESV) != 0;
    info->hasPrev = (cab->flags & MSCAB_HDR_PREVCAB) != 0;
    info->hasNext = (cab->flags & MSCAB_HDR_NEXTCAB) != 0;
  }
  d->close(d, cab);
  return true;
}

bool fdiCopy(FdiContext* context, const char* name, const char* folder, FdiNotifyCallback notify,
             void* user) {
  if (!context) return false;
  ContextScope scope(context);
  setError(context, FdiError::None, 0);
  if (!name || !notify) {
    setError(context, FdiError::CabinetNotFound, 0);
    return false;
  }
  if (!folder) folder = "";
  std::vector<char> folderBuffer(kFdiPathBuffer, 0);
  // A folder of exactly kFdiPathBuffer characters is refused too, as strcpy needs room for the
  // terminator.
  if (std::strlen(folder) >= kFdiPathBuffer) {
    setError(context, FdiError::CabinetNotFound, 0);
    return false;
  }
  std::strcpy(folderBuffer.data(), folder);
  mscab_decompressor* d = context->decompressor;
  auto fail = [&](int oper, int type) {
    setError(context, oper, type);
    return false;
  };
  auto cabinetInfo = [&](mscabd_cabinet* cab) {
    FdiNotification n;
    n.name = cab->nextname ? cab->nextname : "";
    n.disk = cab->nextinfo ? cab->nextinfo : "";
    n.folder = folderBuffer.data();
    n.user = user;
    n.setId = cab->set_id;
    n.cabinetIndex = cab->set_index;
    return notify(FdiNotify::CabinetInfo, &n);
  };

  OpenSet set{d, nullptr, {}};
  // Folder and name are joined as they are, so a folder that is not empty must bring its own
  // trailing separator.
  set.first = d->open(d, const_cast<char*>(set.keep(std::string(folderBuffer.data()) + name)));
  if (!set.first) return fail(openError(d->last_error(d)), d->last_error(d));
  if (cabinetInfo(set.first) == -1) return fail(FdiError::UserAbort, 0);

  // The whole set is joined before the first file, so that files that run on into the next
  // cabinet decompress in one piece.
  mscabd_cabinet* last = set.first;
  while (last->flags & MSCAB_HDR_NEXTCAB) {
    const char* nextName = last->nextname;
    if (!plainName(nextName)) return fail(FdiError::CorruptCabinet, 0);
    int why = FdiError::None;
    int mspackError = 0;
    mscabd_cabinet* next = nullptr;
    // The first pass opens the next cabinet without asking. Each failure sets why, and the
    // following pass reports it through NextCabinet before trying again, so the caller is asked at
    // most 16 times and 17 opens are made.
    for (int tries = 0;; ++tries) {
      if (why != FdiError::None) {
        if (tries > kNextCabinetTries) return fail(why, mspackError);
        FdiNotification n;
        n.name = nextName;
        n.disk = last->nextinfo ? last->nextinfo : "";
        n.folder = folderBuffer.data();
        n.user = user;
        n.setId = last->set_id;
        // set_index counts from 0 while this number counts from 1: after the cabinet with index 0
        // the one wanted has index 1 and is announced as 2.
        n.cabinetIndex = static_cast<uint16_t>(last->set_index + 2);
        n.error = why;
        if (notify(FdiNotify::NextCabinet, &n) == -1) return fail(FdiError::UserAbort, 0);
        // The callback gets the buffer itself and may put another folder in it; the forced
        // terminator keeps the next read inside the buffer.
        folderBuffer[kFdiPathBuffer - 1] = 0;
      }
      next = d->open(d, const_cast<char*>(set.keep(std::string(folderBuffer.data()) + nextName)));
      if (!next) {
        mspackError = d->last_error(d);
        why = openError(mspackError);
        continue;
      }
      // The index has to rise by exactly one, so headers that name each other in a circle cannot
      // keep the outer loop going. Once append succeeds, the cabinet belongs to the set and is
      // closed with it.
      if (next->set_id != last->set_id || next->set_index != last->set_index + 1 ||
          d->append(d, last, next) != MSPACK_ERR_OK) {
        // Not joined to the set, so the set's destructor would not reach it.
        d->close(d, next);
        next = nullptr;
        mspackError = 0;
        why = FdiError::WrongCabinet;
        continue;
      }
      break;
    }
    last = next;
    if (cabinetInfo(last) == -1) return fail(FdiError::UserAbort, 0);
  }

  // After the joins, the first cabinet's list holds the files of the whole set.
  for (mscabd_file* file = set.first->files; file; file = file->next) {
    FdiNotification n;
    n.size = static_cast<int32_t>(file->length);
    n.name = file->filename;
    n.user = user;
    n.attributes = static_cast<uint16_t>(file->attribs);
    n.setId = set.first->set_id;
    dosStamp(file, n);
    const intptr_t answer = notify(FdiNotify::CopyFile, &n);
    if (answer == -1) return fail(FdiError::UserAbort, 0);
    // 0 skips the file; any answer other than 0 and -1 is taken as the open handle to write to.
    if (answer == 0) continue;
    const std::string target = borrowedName(answer);
    const int err = d->extract(d, file, const_cast<char*>(target.c_str()));
    if (err != MSPACK_ERR_OK) return fail(extractError(err, file), err);
    // The notification is reused, so the file's name, date, time and attributes reach the caller
    // again along with the handle. sysClose leaves a borrowed handle open, which makes closing it
    // the caller's task.
    n.handle = answer;
    n.size = 0;
    // Here 0 stops the whole copy as -1 does, unlike the answer to CopyFile.
    if (notify(FdiNotify::CloseFileInfo, &n) <= 0) return fail(FdiError::UserAbort, 0);
  }
  return true;
}

}  // namespace ostp
