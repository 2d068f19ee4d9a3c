// Reference counting, interface lookup, MxPtr and the exception classes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/CriticalSection.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPersistMemory.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {

// Speaker and Counter each derive from MxObject on their own, so an object with both has two
// MxObject parts at different addresses.
class Speaker : public MxObject {
 public:
  virtual int speak() = 0;
};

class Counter : public MxObject {
 public:
  virtual int count() = 0;
};

// An object with two interfaces; it records its own destruction.
class TwoFaced : public MxObjectImpl<Speaker, Counter> {
 public:
  // The counter belongs to the test and outlives the object. It is incremented, not set, so a
  // second destruction would show as 2.
  explicit TwoFaced(int* destroyed) : destroyed_(destroyed) {}
  ~TwoFaced() override { ++*destroyed_; }
  int speak() override { return 1; }
  int count() override { return 2; }
  // The result loses its type as void*, so each branch must first cast to the part the caller will
  // cast back to. Returning plain this for the Counter id would hand out the wrong address. Ids
  // not listed go to the base class.
  void* getInterface(uint32_t id) override {
    if (id == MxIid::Stream) return static_cast<Speaker*>(this);
    if (id == MxIid::Hash) return static_cast<Counter*>(this);
    if (id == MxClsid::MemoryStream) return this;
    return MxObjectImpl::getInterface(id);
  }

 private:
  int* destroyed_;
};

TEST(ObjectModel, ReleaseOfFreshObjectKeepsItAndNegativeCountsReadAsZero) {
  int destroyed = 0;
  auto* obj = new TwoFaced(&destroyed);
  EXPECT_EQ(obj->release(), 0);  // count 0 -> -1: reported as 0, not destroyed
  EXPECT_EQ(destroyed, 0);
  // Reaching 0 from below does not destroy anything; only the release that goes from 1 to 0 does.
  // The count here runs -1, 0, 1, 2, 1, 0.
  EXPECT_EQ(obj->addRef(), 0);  // back to 0
  EXPECT_EQ(obj->addRef(), 1);
  EXPECT_EQ(obj->addRef(), 2);
  EXPECT_EQ(obj->release(), 1);
  EXPECT_EQ(obj->release(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectModel, EveryInterfaceSharesOneCount) {
  int destroyed = 0;
  auto* obj = new TwoFaced(&destroyed);
  Speaker* s = obj;
  Counter* c = obj;
  // Counting through either part must reach the same number. With separate counts the second
  // addRef would return 1, and the first release would destroy the object while the other pointer
  // was in use.
  EXPECT_EQ(s->addRef(), 1);
  EXPECT_EQ(c->addRef(), 2);
  EXPECT_EQ(s->release(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(c->release(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectModel, GetInterfaceAnswersPartsWithoutTakingReferences) {
  int destroyed = 0;
  MxPtr<Speaker> p(new TwoFaced(&destroyed));
  auto* counter = static_cast<Counter*>(p->getInterface(MxIid::Hash));
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->count(), 2);
  EXPECT_EQ(p->getInterface(MxIid::Stream), static_cast<void*>(p.get()));
  EXPECT_EQ(p->getInterface(MxIid::Session), nullptr);
  // Still exactly one reference: the pointer's.
  EXPECT_EQ(p->addRef(), 2);
  // This pairs with the addRef above. Without it reset() would leave the count at 1 and the object
  // would never be destroyed.
  EXPECT_EQ(p->release(), 1);
  p.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectModel, ConcurrentReferencesBalance) {
  int destroyed = 0;
  MxPtr<Speaker> p(new TwoFaced(&destroyed));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each pass takes and drops one reference, 40000 pairs over four threads. A lost update
      // would either destroy the object early or keep it alive after the final reset. The threads
      // only read p itself.
      for (int i = 0; i < 10000; ++i) MxPtr<Speaker> copy(p);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(destroyed, 0);
  p.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(MxPtrTest, EmptyPointerUseThrows102) {
  MxPtr<Speaker> p;
  EXPECT_FALSE(p);
  try {
    // The arrow operator throws before speak() is entered, so no call is made on a null object.
    p->speak();
    FAIL();
  } catch (const MxException& e) {
    EXPECT_EQ(e.getStatus(), MxStatus::NullObject);
    EXPECT_FALSE(e.hasFileName());
  }
  EXPECT_THROW(*p, MxException);
}

TEST(MxPtrTest, SelfAssignmentKeepsTheObject) {
  int destroyed = 0;
  MxPtr<Speaker> p(new TwoFaced(&destroyed));
  MxPtr<Speaker>& alias = p;
  p = alias;
  // Assigning the raw pointer it already holds must not drop the old reference first: the count
  // would go from 1 to 0 and destroy the object before it was taken again.
  p = p.get();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(p->speak(), 1);
  EXPECT_EQ(p->addRef(), 2);  // still one reference held by p
  p->release();
}

TEST(MxPtrTest, AssignmentCopyAndMoveMoveReferences) {
  int destroyedA = 0, destroyedB = 0;
  MxPtr<Speaker> a(new TwoFaced(&destroyedA));
  MxPtr<Speaker> b(new TwoFaced(&destroyedB));
  MxPtr<Speaker> c(a);
  // Now the first object has one reference, from c, and the second has two, from a and b.
  a = b;  // c still holds the first
  EXPECT_EQ(destroyedA, 0);
  c = nullptr;
  EXPECT_EQ(destroyedA, 1);
  // The move hands over b's reference without counting, so the second object stays at two, held by
  // a and d.
  MxPtr<Speaker> d(std::move(b));
  EXPECT_FALSE(b);
  a.reset();
  EXPECT_EQ(destroyedB, 0);
  // detach() gives up the reference without releasing it, so the caller now owes the release that
  // destroys the object.
  Speaker* raw = d.detach();
  EXPECT_EQ(raw->release(), 0);
  EXPECT_EQ(destroyedB, 1);
}

// A persisted record: its MxObject part is not its first base, so the counting goes through
// the second part, at an offset from the object's address.
class Record : public MxPersistMemory, public MxObjectImpl<MxObject> {
 public:
  explicit Record(int* destroyed) : destroyed_(destroyed) {}
  ~Record() override { ++*destroyed_; }
  uint32_t sizeMax(uint32_t) override { return 0; }
  uint32_t load(const void*, uint32_t, uint32_t) override { return 0; }
  uint32_t save(void*, uint32_t, uint32_t) override { return 0; }

 private:
  int* destroyed_;
};

TEST(MxPtrTest, CountsThroughAnObjectPartThatIsNotTheFirstBase) {
  int destroyed = 0;
  auto* raw = new Record(&destroyed);
  // The test means something only if the two addresses differ, so this is checked before any
  // counting.
  ASSERT_NE(static_cast<void*>(static_cast<MxObject*>(raw)), static_cast<void*>(raw));
  {
    // The second template argument names the base through which references are counted, while the
    // arrow still reaches the members of Record.
    MxPtr<Record, MxObject> p(raw);
    MxPtr<Record, MxObject> q(p);
    EXPECT_EQ(q->sizeMax(0), 0u);
    EXPECT_EQ(static_cast<MxObject*>(raw)->addRef(), 3);
    static_cast<MxObject*>(raw)->release();
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(MxExceptionTest, CopiesKeepEveryField) {
  MxException e(MxStatus::InvalidArgument, u"C:/data/file.bin");
  e.setSource("Reader.cpp", 42);
  const MxException copy(e);
  // Starts with another status and no file name, so each field has to be overwritten by the
  // assignment to pass the checks.
  MxException assigned(1);
  assigned = e;
  for (const MxException* x : {&copy, static_cast<const MxException*>(&assigned)}) {
    EXPECT_EQ(x->getStatus(), 104u);
    EXPECT_TRUE(x->hasFileName());
    EXPECT_EQ(x->getFileName(), u"C:/data/file.bin");
    EXPECT_EQ(MxString::compare(x->getSourceFile(), u"Reader.cpp"), 0);
    EXPECT_EQ(x->getSourceLine(), 42u);
  }
}

TEST(MxExceptionTest, SetSourceWithNullFileKeepsTheLine) {
  MxException e(MxStatus::NoMemory);
  EXPECT_EQ(e.getSourceLine(), 0u);
  EXPECT_TRUE(e.getFileName().isEmpty());
  e.setSource("first.cpp", 1);
  e.setSource(nullptr, 7);
  EXPECT_EQ(MxString::length(e.getSourceFile()), 0u);
  EXPECT_EQ(e.getSourceLine(), 7u);
}

TEST(MxExceptionTest, FileExceptionCarriesSystemErrorAndAlwaysAName) {
  MxFileException withName(303, u"/missing/dir/f", 3);
  MxFileException noName(307, nullptr, 5);
  EXPECT_EQ(withName.getSystemError(), 3u);
  EXPECT_EQ(withName.getFileName(), u"/missing/dir/f");
  EXPECT_TRUE(noName.getFileName().isEmpty());
  MxFileException copy(withName);
  // The assignment between derived objects must carry the system error too: it goes from 3 to 5
  // along with the status.
  copy = noName;
  EXPECT_EQ(copy.getStatus(), 307u);
  EXPECT_EQ(copy.getSystemError(), 5u);
  // Caught as the base class, thrown by value.
  try {
    MX_THROW_FILE(301, u"x", 80);
  } catch (const MxException& e) {
    EXPECT_EQ(e.getStatus(), 301u);
    EXPECT_GT(e.getSourceLine(), 0u);
    EXPECT_EQ(MxString::compare(e.getSourceFile(), u"object_model_test.cpp"), 0);
    // Catching by reference keeps the thrown object's real type, so the cast back to the file
    // exception succeeds.
    EXPECT_EQ(dynamic_cast<const MxFileException&>(e).getSystemError(), 80u);
  }
}

TEST(CriticalSectionTest, ReentersOnOneThreadAndExcludesOthers) {
  CriticalSection section;
  std::atomic<int> shared{0};
  // Declared outside the block because it is joined after the guards are gone. Joining inside
  // would wait for a thread that itself waits for this section.
  std::thread other;
  {
    CriticalSection::Guard outer(section);
    CriticalSection::Guard inner(section);  // re-entry must not deadlock
    EXPECT_EQ(section.lock(), 0u);
    // Undoes the third entry. Each lock needs its own unlock, or the section would stay held after
    // both guards end and the join below would hang.
    section.unlock();
    other = std::thread([&] {
      CriticalSection::Guard g(section);
      shared = 2;
    });
    // Gives the other thread time to reach its guard, so that a section which failed to exclude it
    // would show up in the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(shared, 0);  // still shut out
  }
  other.join();  // both guards have let go
  EXPECT_EQ(shared, 2);
}

}  // namespace
