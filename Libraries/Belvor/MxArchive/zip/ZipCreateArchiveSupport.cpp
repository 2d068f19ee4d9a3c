/*
 * Tells the listeners behind an archive context what the ZIP writer is doing. Every function first
 * resolves the context to its ArchiveContext. Begin and progress turn an answer of 4 into a thrown
 * exception, so the writer stops by unwinding; end and event hand the answer back, or 0 without a
 * context, and leave the decision to the caller.
 */
#include "zip/ZipCreateArchiveSupport.h"

#include "MxArchive/MxIds.h"
#include "archive/ArchiveContext.h"
#include "core/MxThrow.h"

namespace zipwriter {

namespace {

ArchiveContext* contextOf(MxArchiveContext* context) {
  if (!context) return nullptr;
  // The interface pointer is taken as MxArchiveContext2 before the downcast, so that the address
  // is adjusted correctly. A context that does not answer to the id counts as missing.
  auto* face = static_cast<MxArchiveContext2*>(context->getInterface(MxClsid::ArchiveContext));
  return face ? static_cast<ArchiveContext*>(face) : nullptr;
}

constexpr int32_t kCancel = 4;

}  // namespace

void notifyBeginOrCancel(MxArchiveContext* context, MxObject* archive, MxObject* item,
                         int32_t op, const char16_t* name, uint64_t total) {
  if (ArchiveContext* c = contextOf(context))
    if (c->notifyBegin(archive, item, op, name, total) == kCancel) MX_THROW(kCancel);
}

void notifyProgressOrCancel(MxArchiveContext* context, MxObject* archive, MxObject* item,
                            int32_t op, const char16_t* name, uint64_t done, uint64_t total) {
  if (ArchiveContext* c = contextOf(context))
    if (c->notifyProgress(archive, item, op, name, done, total) == kCancel) MX_THROW(kCancel);
}

int32_t notifyEnd(MxArchiveContext* context, MxObject* archive, MxObject* item, int32_t op,
                  const char16_t* name, uint32_t status) {
  ArchiveContext* c = contextOf(context);
  return c ? c->notifyEnd(archive, item, op, name, status) : 0;
}

int32_t notifyEvent(MxArchiveContext* context, MxObject* archive, MxObject* item, int32_t op,
                    const char16_t* name, uint32_t status) {
  ArchiveContext* c = contextOf(context);
  return c ? c->notifyEvent(archive, item, op, name, status) : 0;
}

}  // namespace zipwriter
