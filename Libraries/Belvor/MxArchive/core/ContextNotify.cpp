/*
 * Keeps one process-wide resolver, through which findContext reaches an object's context without
 * knowing the layer above.
 */
#include "core/ContextNotify.h"

#include <atomic>

namespace {
std::atomic<ContextResolver> resolver{nullptr};
}  // namespace

ContextResolver setContextResolver(ContextResolver next) { return resolver.exchange(next); }

ContextNotify* findContext(MxObject* object) {
  // Loaded once, so the null test and the call see the same pointer even if another thread swaps
  // it.
  const ContextResolver r = resolver.load();
  return (object != nullptr && r != nullptr) ? r(object) : nullptr;
}
