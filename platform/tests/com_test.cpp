/*
 * Checks the COM basics and the message box: result codes, the text form of ids, interface lookup
 * through a table, and a replaceable handler. The lookup test uses a small object with two
 * interfaces, which makes pointer offsets and reference counts visible.
 */
#include "ostplatform/com.h"

#include <gtest/gtest.h>

#include "ostplatform/msgbox.h"
#include "ostplatform/winerror.h"

namespace {

using namespace ostp;

TEST(Com, ResultCodesAndIdText) {
  // Failure bit, facility 7 and code 2 put together; the cast is needed because HRESULT is signed.
  EXPECT_EQ(uint32_t(HRESULT_FROM_WIN32(kErrorFileNotFound)), 0x80070002u);
  // Success must stay 0 and not pick up the failure bit.
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(MAKE_HRESULT(0, 0, 7), 7);
  EXPECT_TRUE(FAILED(E_NOINTERFACE));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  constexpr GUID id{0x5B8E2F41, 0x93A7, 0x4C06, {0xB2, 0xD9, 0x7E, 0x15, 0xA4, 0xC3, 0x8F, 0x60}};
  EXPECT_EQ(guidToString(id), u"{5B8E2F41-93A7-4C06-B2D9-7E15A4C38F60}");
  EXPECT_EQ(guidToString(IID_IUnknown), u"{00000000-0000-0000-C000-000000000046}");
}

constexpr IID kIidA{1, 2, 3, {4}};
constexpr IID kIidB{1, 2, 3, {5}};
constexpr IID kIidOther{9, 9, 9, {9}};

class IA : public IUnknown {};
class IB : public IUnknown {};

class Object final : public IA, public IB {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // Each row pairs an id with the offset of that base inside Object; the null row ends the
    // search.
    const QITAB table[] = {{&kIidA, qiOffset<IA>(this)}, {&kIidB, qiOffset<IB>(this)}, {nullptr, 0}};
    return QISearch(this, table, iid, out);
  }
  ULONG AddRef() override { return ++refs; }
  // Does not delete, since the test's object lives on the stack.
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
};

TEST(Com, InterfaceTableLookup) {
  Object o;
  void* p = nullptr;
  ASSERT_EQ(o.QueryInterface(kIidB, &p), S_OK);
  EXPECT_EQ(p, static_cast<IB*>(&o));
  EXPECT_EQ(o.refs, 2u);
  ASSERT_EQ(o.QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, static_cast<IA*>(&o)) << "IUnknown is the first row's interface";
  EXPECT_EQ(o.refs, 3u);
  // Set to non-null so that the clearing on failure can be seen.
  p = &o;
  EXPECT_EQ(o.QueryInterface(kIidOther, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(o.refs, 3u);
  EXPECT_EQ(o.QueryInterface(kIidA, nullptr), E_POINTER);
}

TEST(MessageBox, HandlerAnswersOrTheBoxIsWrittenAndClosed) {
  std::u16string seen;
  auto previous = setMessageBoxHandler([&](WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                                           unsigned type) {
    seen = std::u16string(caption) + u"|" + std::u16string(text) + (owner ? u"|owned" : u"");
    return type == MB_OKCANCEL ? IDCANCEL : IDOK;
  });
  int window = 0;
  EXPECT_EQ(messageBox(&window, u"t\u00e9xt", u"Cap", MB_OK), IDOK);
  EXPECT_EQ(seen, u"Cap|t\u00e9xt|owned");
  // The handler refers to the local string seen, so it must not stay installed after this test.
  setMessageBoxHandler(previous);

  testing::internal::CaptureStderr();
  EXPECT_EQ(messageBox(nullptr, u"hello", u"Cap", MB_OK), IDOK);
  EXPECT_EQ(messageBox(nullptr, u"again", u"Cap", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Cap] hello\n[Cap] again\n");
}

}  // namespace
