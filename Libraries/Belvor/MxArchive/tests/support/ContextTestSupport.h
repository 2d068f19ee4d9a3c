#pragma once
// An archive context for tests that watch notifications: a session stand-in that answers the
// session class id, and a listener that records every call (kind, operation, name, values)
// and answers what the test's script says.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxIds.h"
#include "archive/ArchiveContext.h"

namespace ctxtest {

class FakeSession : public MxObjectImpl<MxObject> {
 public:
  void* getInterface(uint32_t id) override {
    return id == MxClsid::Session || id == MxIid::Session ? this : nullptr;
  }
};

struct Call {
  char kind;  // 'b' begin, 'p' progress, 'e' end
  uint32_t op;
  std::u16string name;
  uint64_t value;  // begin: total; progress: done; end: status
  uint64_t total;  // progress only
};

class RecordingListener : public MxObjectImpl<MxArchiveListener> {
 public:
  // Answers for each call; 0 when unset.
  std::function<int32_t(const Call&)> answer;
  std::vector<Call> calls;

  int32_t begin(MxObject*, MxObject*, uint32_t op, const char16_t* name, uint64_t total) override {
    return record({'b', op, text(name), total, 0});
  }
  int32_t progress(MxObject*, MxObject*, uint32_t op, const char16_t* name, uint64_t done,
                   uint64_t total) override {
    return record({'p', op, text(name), done, total});
  }
  int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t* name, uint32_t status) override {
    return record({'e', op, text(name), status, 0});
  }
  std::vector<Call> of(char kind) const {
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.kind == kind) out.push_back(c);
    return out;
  }

 private:
  static std::u16string text(const char16_t* s) { return s ? s : u""; }
  int32_t record(const Call& call) {
    calls.push_back(call);
    return answer ? answer(call) : 0;
  }
};

// A context with one recording listener.
struct WatchedContext {
  MxPtr<FakeSession> session{new FakeSession()};
  MxPtr<ArchiveContext> context{new ArchiveContext(session.get())};
  MxPtr<RecordingListener> listener{new RecordingListener()};
  WatchedContext() { context->addListener(listener.get()); }
  MxObject* object() { return static_cast<MxArchiveContext2*>(context.get()); }
};

}  // namespace ctxtest
