// The pass over a pair that the host repeats: both directions of resolution with their
// error policy, the end of a pass, and the pause the host makes between passes.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/jsonbuilder.h"
#include "foundation/log.h"
#include "foundation/textutil.h"
#include "state/syncpair.h"

namespace Ostrel {

void SyncPair::syncCycle() {
  phase = 9;
  // A vanished pair folder ends a side's scan; the other side is still scanned, and then
  // the pass stops with nothing resolved, written or cleared.
  try {
    scanSrcChanges();
  } catch (const RootMissing& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
  }
  defaultSleepWait();
  try {
    scanDestChanges();
  } catch (const RootMissing& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
  }
  if (!ok) return;
  defaultSleepWait();
  syncChanges();
  defaultSleepWait();
  // Writes only when resolution left early before its own write.
  writeState();
  defaultSleepWait();
  syncEnd();
}

void SyncPair::syncChanges() {
  // An error that ends the resolution early leaves changes not synced: the host is told, or a
  // pass that synced nothing would look like one that found nothing to do.
  const auto stoppedEarly = [this](const char* what) {
    try {
      std::u16string reason;
      utf8ToWide(what, reason);
      addNotification(u"ERROR", u"The pass stopped before every change was synced",
                      jsonObject({{u"reason", reason}}));
    } catch (const std::exception& e) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Not reported: %s", e.what());
    }
  };
  try {
    // Plain files inside become containers outside, then the reverse.
    resolveSync(srcRoot, srcSyncList, srcStateList, destRoot, destSyncList, destStateList);
    resolveSync(destRoot, destSyncList, destStateList, srcRoot, srcSyncList, srcStateList);
    writeState();
  } catch (const std::system_error& e) {
    // A file-system error ends this pass's resolution; the pass still writes what it did.
    OST_LOG_OBJ(Log::syncPair(), 1, "Will continue: %s", e.what());
    stoppedEarly(e.what());
  } catch (const boost::system::system_error& e) {
    OST_LOG_OBJ(Log::syncPair(), 1, "Will continue: %s", e.what());
    stoppedEarly(e.what());
  } catch (const std::bad_alloc& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Bad allocation %s", e.what());
    stoppedEarly("out of memory");
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Exception: %s", e.what());
    stoppedEarly(e.what());
    throw std::runtime_error(e.what());
  }
}

void SyncPair::syncEnd() {
  phase = 7;
  sideLooksEnd();
  const size_t held = srcSyncList.size() + destSyncList.size() + std::exchange(droppedChanges_, 0);
  srcSyncList.clear();
  destSyncList.clear();
  if (held >= kManyToRelease) releaseFreedMemory();
}

void SyncPair::defaultSleep(int32_t& seconds) {
  OST_LOG_OBJ(Log::syncPair(), 3, "phase = %d", phase);
  // No pause after a pass that stopped early, nor before the first finished one.
  if (phase != 7) {
    seconds = 0;
    return;
  }
  const boost::posix_time::ptime now = sleeper_->localNow();
  const int64_t sinceStartup = (now - startupTime).total_seconds();
  if (sinceStartup < 300) {
    OST_LOG_OBJ(Log::syncPair(), 3, "total seconds since startup %d", sinceStartup);
    seconds = 10;
    return;
  }
  const int64_t sinceWrite = (now - lastStateWrite).total_seconds();
  OST_LOG_OBJ(Log::syncPair(), 3, "total seconds since last state write: %d", sinceWrite);
  // The longer nothing has changed, the longer the pause.
  if (sinceWrite > 600) seconds = 50;
  else if (sinceWrite > 300) seconds = 35;
  else if (sinceWrite > 120) seconds = 25;
  else seconds = 10;
}

void SyncPair::defaultSleepWait() {
  int32_t seconds = 0;
  defaultSleep(seconds);
  sleep(seconds);
}

void SyncPair::subResolve() {
  resolveRename(srcRoot, srcSyncList, srcStateList, destRoot, destStateList);
  syncChanges();
  syncEnd();
}

}  // namespace Ostrel
