// The archive context: its session check, named and per-archive objects, provider slots,
// the notification fan-out and the archive cache.
#include <gtest/gtest.h>

#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/PasswordCache.h"
#include "core/ProgressStream.h"

namespace {

// Answers the session class id, as every session does.
class FakeSession : public MxObjectImpl<MxObject> {
 public:
  void* getInterface(uint32_t id) override {
    // The context accepts an object as its session by what it answers here, so this one line is
    // enough to pass the check in mxCreateArchiveContext.
    return id == MxClsid::Session || id == MxIid::Session ? this : nullptr;
  }
};

// Answers one id, which a test may change while a context already holds the object. The same
// object can so go from refused to accepted.
class PlainObject : public MxObjectImpl<MxObject> {
 public:
  void* getInterface(uint32_t id) override { return id == answers ? this : nullptr; }
  // The starting value matches none of the ids these tests ask for, so a new object is neither a
  // session, a provider nor an archive.
  uint32_t answers = 0xFFFF;
};

// Answers fixed values and records the calls it receives.
class ScriptedListener : public MxObjectImpl<MxArchiveListener> {
 public:
  // beginAnswer is returned by progress as well as by begin; endAnswer is returned by end alone.
  ScriptedListener(int32_t beginAnswer, int32_t endAnswer)
      : beginAnswer_(beginAnswer), endAnswer_(endAnswer) {}
  int32_t begin(MxObject*, MxObject*, uint32_t op, const char16_t*, uint64_t total) override {
    calls.push_back({'b', op, total});
    return beginAnswer_;
  }
  int32_t progress(MxObject*, MxObject*, uint32_t op, const char16_t*, uint64_t done,
                   uint64_t) override {
    calls.push_back({'p', op, done});
    return beginAnswer_;
  }
  int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t*, uint32_t status) override {
    calls.push_back({'e', op, status});
    return endAnswer_;
  }
  struct Call {
    char kind;
    uint32_t op;
    // The meaning depends on kind: the total for 'b', the amount done for 'p', the status for 'e'.
    // The total passed to progress is not kept.
    uint64_t value;
  };
  // Grows in call order and is never cleared, so a test that counts calls needs a new listener for
  // each run.
  std::vector<Call> calls;

 private:
  int32_t beginAnswer_, endAnswer_;
};

class PasswordSource : public MxObjectImpl<MxPasswordListener> {
 public:
  void* getInterface(uint32_t id) override {
    // The result travels as void*, so it must be the MxPasswordListener pointer itself: the
    // receiver casts it back to that type without any adjustment.
    return id == MxIid::PasswordListener ? static_cast<MxPasswordListener*>(this) : nullptr;
  }
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer&,
                      MxBuffer*) override {
    return 0;
  }
};

class Resolver : public MxObjectImpl<MxArchiveResolver> {
 public:
  void resolve(MxPtr<MxObject>& out, MxObject*, const char16_t*, uint32_t) override {
    ++calls;
    out = answer;
  }
  // While unset, resolve hands out an empty pointer.
  MxPtr<MxObject> answer;
  int calls = 0;
};

struct ContextTest : ::testing::Test {
  ContextTest() {
    mxCreateArchiveContext(held, new FakeSession());
    // A borrowed pointer to the object that held owns, valid only as long as held keeps it. It
    // reaches the notify and per-archive calls that the tests make on the concrete class.
    context = static_cast<ArchiveContext*>(held.get());
  }
  MxPtr<MxArchiveContext> held;
  ArchiveContext* context;
};

TEST_F(ContextTest, NeedsASession) {
  MxPtr<MxArchiveContext> out;
  EXPECT_EQ(statusOf([&] { mxCreateArchiveContext(out, nullptr); }), MxStatus::InvalidArgument);
  // A non-null object is refused too when it does not answer as a session.
  MxPtr<MxObject> notASession(new PlainObject());
  EXPECT_EQ(statusOf([&] { mxCreateArchiveContext(out, notASession.get()); }),
            MxStatus::InvalidArgument);
  EXPECT_FALSE(out);
  MxPtr<MxObject> session;
  held->getSession(session);
  EXPECT_NE(session->getInterface(MxClsid::Session), nullptr);
  // The context answers the session's id with the session's own pointer, not with itself.
  EXPECT_EQ(held->getInterface(MxClsid::Session), session->getInterface(MxClsid::Session));
}

TEST(ArchiveContext, TakesTheToolkitSession) {
  MxPtr<MxSession> session;
  mxCreateSession(session, nullptr);
  MxPtr<MxArchiveContext> context;
  mxCreateArchiveContext(context, session.get());
  MxPtr<MxObject> got;
  context->getSession(got);
  // Both sides are asked for the same id because the two smart pointers have different static
  // types; equal answers show it is one session.
  EXPECT_EQ(got->getInterface(MxClsid::Session), session->getInterface(MxClsid::Session));
}

TEST_F(ContextTest, FreshContextHoldsAnEmptyPasswordCache) {
  MxPtr<MxObject> cache;
  held->getObject(cache, u"mx_PwdCache");
  ASSERT_TRUE(cache);
  // The cast from void* is right only because the id asked for is the class id of PasswordCache.
  auto* pc = static_cast<PasswordCache*>(cache->getInterface(MxClsid::PasswordCache));
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->count(), 0u);
  // The last name differs from the stored one in case alone, so it also shows that lookup does not
  // fold case.
  for (const char16_t* other : {u"mx_EncryptMethods", u"mx_DecryptMethods", u"mx_PWDCACHE"}) {
    MxPtr<MxObject> none;
    held->getObject(none, other);
    EXPECT_FALSE(none);
  }
}

TEST_F(ContextTest, NamedObjectsAreKeyedCaseSensitively) {
  MxPtr<MxObject> a(new PlainObject()), b(new PlainObject()), previous, got;
  // Removing a name that was never set hands nothing back and leaves no entry behind.
  held->setObject(previous, u"absent", nullptr);
  EXPECT_FALSE(previous);
  held->getObject(got, u"absent");
  EXPECT_FALSE(got);

  held->setObject(previous, u"Name", a.get());
  held->setObject(previous, u"name", b.get());
  // Had the two spellings shared a key, the second call would have handed back a.
  EXPECT_FALSE(previous);
  held->getObject(got, u"Name");
  EXPECT_EQ(got.get(), a.get());
  held->getObject(got, u"name");
  EXPECT_EQ(got.get(), b.get());

  // Replacing hands the old object back; a null object removes the entry.
  held->setObject(previous, u"Name", b.get());
  EXPECT_EQ(previous.get(), a.get());
  held->setObject(previous, u"Name", nullptr);
  EXPECT_EQ(previous.get(), b.get());
  held->getObject(got, u"Name");
  EXPECT_FALSE(got);
}

TEST_F(ContextTest, PerArchiveObjectsAreSeparateTables) {
  MxPtr<MxObject> one(new PlainObject()), two(new PlainObject()), value(new PlainObject());
  MxPtr<MxObject> previous, got;
  held->setArchiveNamedObject(previous, one.get(), u"LinkExtractMap", value.get());
  held->getArchiveNamedObject(got, one.get(), u"LinkExtractMap");
  EXPECT_EQ(got.get(), value.get());
  // The archive object is part of the key: the same name under another archive finds nothing.
  held->getArchiveNamedObject(got, two.get(), u"LinkExtractMap");
  EXPECT_FALSE(got);
  held->setArchiveNamedObject(previous, one.get(), u"LinkExtractMap", nullptr);
  EXPECT_EQ(previous.get(), value.get());
  held->getArchiveNamedObject(got, one.get(), u"LinkExtractMap");
  EXPECT_FALSE(got);

  // One stored object per archive, held with a reference.
  EXPECT_FALSE(context->setArchiveObject(one.get(), value.get()));
  EXPECT_EQ(context->getArchiveObject(one.get()).get(), value.get());
  EXPECT_FALSE(context->getArchiveObject(two.get()));
  // Like the named tables, setting null removes the entry and returns what it held.
  EXPECT_EQ(context->setArchiveObject(one.get(), nullptr).get(), value.get());
  EXPECT_FALSE(context->getArchiveObject(one.get()));
}

TEST_F(ContextTest, NotificationsFanOutAndTheLastNonZeroAnswerCounts) {
  struct Case {
    int32_t first, second, expected;
  };
  // A zero never overwrites an earlier answer (7 then 0 gives 7), while a later non-zero one does
  // (3 then 5 gives 5).
  for (const Case& c : {Case{0, 7, 7}, Case{7, 0, 7}, Case{3, 5, 5}, Case{0, 0, 0}}) {
    // The context is shared by all cases. Without this, the 5 from the third case would still be
    // answered in the fourth, where 0 is expected.
    held->clearListeners();
    MxPtr<ScriptedListener> a(new ScriptedListener(c.first, c.first));
    MxPtr<ScriptedListener> b(new ScriptedListener(c.second, c.second));
    held->addListener(a.get());
    held->addListener(b.get());
    EXPECT_EQ(context->notifyBegin(nullptr, nullptr, 13, u"x", 10), c.expected);
    EXPECT_EQ(context->notifyProgress(nullptr, nullptr, 13, u"x", 5, 10), c.expected);
    EXPECT_EQ(context->notifyEnd(nullptr, nullptr, 13, u"x", 0), c.expected);
    // The second listener gets all three calls even when the first answered non-zero, so an answer
    // does not cut the round short.
    ASSERT_EQ(b->calls.size(), 3u);
    EXPECT_EQ(b->calls[1].kind, 'p');
    EXPECT_EQ(b->calls[1].value, 5u);
  }
}

TEST_F(ContextTest, EventsSendBeginAndEnd) {
  MxPtr<ScriptedListener> l(new ScriptedListener(2, 0));
  held->addListener(l.get());
  // The begin answer 2 survives the 0 from end. The status 318 goes to end only; begin gets a
  // total of 0.
  EXPECT_EQ(context->notifyEvent(nullptr, nullptr, 26, nullptr, 318), 2);
  ASSERT_EQ(l->calls.size(), 2u);
  EXPECT_EQ(l->calls[0].kind, 'b');
  EXPECT_EQ(l->calls[0].value, 0u);
  EXPECT_EQ(l->calls[1].kind, 'e');
  EXPECT_EQ(l->calls[1].value, 318u);
}

TEST_F(ContextTest, ListenerListOperations) {
  MxPtr<ScriptedListener> a(new ScriptedListener(0, 0)), b(new ScriptedListener(0, 0));
  held->addListener(a.get());
  held->addListener(b.get());
  held->addListener(a.get());
  EXPECT_EQ(held->getListenerCount(), 3u);
  // Only the first match goes: a, b, a becomes b, a. Index 0 is then b, and index 2 is one past
  // the end.
  held->removeListener(a.get());
  MxPtr<MxArchiveListener> got;
  held->getListener(0, got);
  EXPECT_EQ(got.get(), b.get());
  EXPECT_EQ(statusOf([&] { held->getListener(2, got); }), MxStatus::InvalidArgument);
  held->removeListener(nullptr);  // absent: nothing happens
  EXPECT_EQ(held->getListenerCount(), 2u);

  // A null entry is stored and stops every notification that reaches it.
  held->addListener(nullptr);
  EXPECT_EQ(statusOf([&] { context->notifyBegin(nullptr, nullptr, 8, nullptr, 0); }),
            MxStatus::NullObject);
  EXPECT_EQ(statusOf([&] { context->notifyEvent(nullptr, nullptr, 8, nullptr, 0); }),
            MxStatus::NullObject);
  held->clearListeners();
  EXPECT_EQ(held->getListenerCount(), 0u);
  // With no listeners the answer is 0, and the null entry no longer throws.
  EXPECT_EQ(context->notifyBegin(nullptr, nullptr, 8, nullptr, 0), 0);
}

TEST_F(ContextTest, ProviderSlotsAnswerThroughGetInterface) {
  EXPECT_EQ(held->getInterface(MxIid::PasswordListener), nullptr);
  EXPECT_EQ(held->getInterface(MxIid::ArchiveContext), held.get());
  EXPECT_EQ(held->getInterface(MxIid::ArchiveContext2), held.get());
  MxPtr<PasswordSource> source(new PasswordSource());
  held->setPasswordListener(source.get());
  held->setPasswordListener(source.get());  // the same object again stays alive
  EXPECT_EQ(held->getInterface(MxIid::PasswordListener),
            static_cast<MxPasswordListener*>(source.get()));
  MxPtr<MxPasswordListener> got;
  held->getPasswordListener(got);
  EXPECT_EQ(got.get(), source.get());
  // Slots whose object does not answer the id give null.
  MxPtr<PlainObject> check(new PlainObject());
  held->setFileCheck(check.get());
  EXPECT_EQ(held->getInterface(MxIid::ContextProvider24), nullptr);
  // The slot's object is asked at each query, so a change made after setFileCheck shows at once.
  check->answers = MxIid::ContextProvider24;
  EXPECT_EQ(held->getInterface(MxIid::ContextProvider24), check.get());
  held->setFlags(0x81);
  EXPECT_EQ(held->getFlags(), 0x81u);
}

TEST_F(ContextTest, ProgressStreamsReachTheListeners) {
  MxPtr<ScriptedListener> l(new ScriptedListener(0, 0));
  held->addListener(l.get());
  {
    // The inner block releases the stream before the recorded calls are examined.
    MxPtr<ProgressStream, MxStream> p = createProgressStreamFrom(held.get(), nullptr);
    ASSERT_TRUE(p);
    p->open(nullptr, nullptr, 9, 3, u"item");
    p->write("abc", 3);
    p->close();
  }
  // The number of progress calls is left open; only the first and last calls are pinned down.
  ASSERT_GE(l->calls.size(), 3u);
  EXPECT_EQ(l->calls.front().kind, 'b');
  EXPECT_EQ(l->calls.front().op, 9u);
  EXPECT_EQ(l->calls.back().kind, 'e');
}

TEST_F(ContextTest, OpenArchiveAsksTheResolverFirst) {
  MxPtr<Resolver> resolver(new Resolver());
  held->setArchiveResolver(resolver.get());
  MxPtr<PlainObject> archive(new PlainObject());
  resolver->answer = archive.get();
  // An answer that is no archive is dropped.
  EXPECT_FALSE(context->openArchive(u"a.zip", 0));
  archive->answers = MxIid::DelayArchive2;
  EXPECT_EQ(context->openArchive(u"a.zip", 0).get(), archive.get());
  // Both opens reached the resolver, so the dropped answer was not remembered for the same name.
  EXPECT_EQ(resolver->calls, 2);
  EXPECT_EQ(statusOf([&] { context->openArchive(nullptr, 0); }), MxStatus::InvalidArgument);
}

}  // namespace
