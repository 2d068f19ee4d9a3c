// The context-menu handler and command object, driven as a file manager drives them.
#include "OstShellExt.h"

#include <gtest/gtest.h>

#include <log4cplus/consoleappender.h>
#include <log4cplus/logger.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "ClassFactory.h"
#include "ShellModule.h"
#include "ostplatform/shell.h"
#include "ostplatform/taskmem.h"
#include "ostplatform/utf.h"
#include "runprogram.h"
#include "shellenv.h"

namespace {

namespace fs = std::filesystem;
using namespace ostp;
using ostshell::test::readFile;

// Reference counting for the test doubles; they live on the test's stack.
template <class I>
class Fake : public I {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // Any other interface is refused with a null pointer, so a handler that asks a double for more
    // sees a proper failure.
    if (iid == IID_IUnknown) {
      AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count never deletes anything. Tests read refs to see whether the handler still holds a
  // reference; 1 means that just the test's own is left.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
};

// A data object with fixed paths; with offersPaths false it acts like a selection that cannot be
// given as files.
class Selection : public Fake<IDataObject> {
 public:
  explicit Selection(std::vector<std::u16string> paths, bool offersPaths = true)
      : paths_(std::move(paths)), offersPaths_(offersPaths) {}
  HRESULT GetDropFiles(std::vector<std::u16string>* files) override {
    if (!offersPaths_) return E_FAIL;
    *files = paths_;
    return S_OK;
  }

 private:
  std::vector<std::u16string> paths_;
  bool offersPaths_;
};

// Shell items: an empty path stands for an item without a file-system path.
class Item : public Fake<IShellItem> {
 public:
  explicit Item(std::u16string path) : path_(std::move(path)) {}
  HRESULT GetDisplayName(SIGDN kind, char16_t** name) override {
    // The name is allocated with the task allocator because the receiver of GetDisplayName has to
    // free it.
    if (kind != SIGDN_FILESYSPATH || path_.empty()) return E_FAIL;
    *name = static_cast<char16_t*>(taskMemAlloc((path_.size() + 1) * sizeof(char16_t)));
    std::memcpy(*name, path_.c_str(), (path_.size() + 1) * sizeof(char16_t));
    return S_OK;
  }

 private:
  std::u16string path_;
};

// An item array that owns its items and its latest enumerator. items_ is filled in the constructor
// and must not grow afterwards, since Next hands out pointers into it.
class Items : public Fake<IShellItemArray> {
 public:
  class Enum : public Fake<IEnumShellItems> {
   public:
    explicit Enum(std::vector<Item>& items) : items_(items) {}
    HRESULT Next(ULONG count, IShellItem** out, ULONG* fetched) override {
      ULONG n = 0;
      for (; n < count && next_ < items_.size(); ++n, ++next_) {
        // Each item handed out carries a reference that the receiver must give back.
        items_[next_].AddRef();
        out[n] = &items_[next_];
      }
      if (fetched) *fetched = n;
      // S_FALSE marks a short batch: with three items, asking for two gives S_OK and two items,
      // then S_FALSE and one.
      return n == count ? S_OK : S_FALSE;
    }

   private:
    std::vector<Item>& items_;
    size_t next_ = 0;
  };
  explicit Items(const std::vector<std::u16string>& paths) {
    for (const auto& p : paths) items_.emplace_back(p);
  }
  HRESULT EnumItems(IEnumShellItems** out) override {
    // The enumerator starts with one reference, which passes to the caller. The memory stays owned
    // here and a further call replaces it, so an earlier enumerator must no longer be in use.
    enum_ = std::make_unique<Enum>(items_);
    *out = enum_.get();
    return S_OK;
  }
  std::vector<Item> items_;
  std::unique_ptr<Enum> enum_;
};

// What a menu shows: its entries' texts, "---" for a separator.
std::vector<std::string> texts(const Menu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) out.push_back(item.separator ? "---" : ostp::toNative(item.text));
  return out;
}

// The fixture offers two items of each kind, encrypted, plain and folder, and records error boxes
// instead of showing them.
class Handler : public ostshell::test::ShellEnv {
 protected:
  void SetUp() override {
    ShellEnv::SetUp();
    enc_ = wide(dir_.write("a.ostrel", "x"));
    // The upper-case ending checks that the test for encrypted names ignores case.
    enc2_ = wide(dir_.write("b.OSTREL", "x"));
    plain_ = wide(dir_.write("c.txt", "x"));
    plain2_ = wide(dir_.write("d.doc", "x"));
    folder_ = wide(dir_.mkdir("e"));
    folder2_ = wide(dir_.mkdir("f"));
    shownBoxes_.clear();
    // The lambda captures this fixture, so TearDown has to put the previous handler back before
    // the fixture is destroyed.
    previousBox_ = setMessageBoxHandler([this](WindowHandle owner, std::u16string_view text, std::u16string_view,
                                               unsigned) {
      shownBoxes_.push_back({owner, std::u16string(text)});
      return IDOK;
    });
  }
  void TearDown() override {
    setMessageBoxHandler(previousBox_);
    ShellEnv::TearDown();
  }
  static std::u16string wide(const fs::path& p) { return ostp::fromNative(p.string()); }

  // A new handler, made by the class factory, as its context-menu interface.
  IContextMenu* create() {
    // The caller owns the single reference on the returned handler and must release it.
    void* out = nullptr;
    EXPECT_EQ(ostshell::GetClassObject(ostshell::CLSID_OstShellExt, IID_IClassFactory, &out), S_OK);
    auto* factory = static_cast<IClassFactory*>(out);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IContextMenu, &out), S_OK);
    // The handler does not need its factory any more, so the lock count then reflects the handler
    // alone.
    factory->Release();
    return static_cast<IContextMenu*>(out);
  }
  // Returns a borrowed pointer: it stays valid as long as the reference from create is held, and
  // must not be released on its own account.
  template <class I>
  I* as(IUnknown* object, REFIID iid) {
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(iid, &out), S_OK);
    object->Release();  // keeps the object's count where it was
    return static_cast<I*>(out);
  }

  // The sub-menu's texts for a selection; result receives QueryContextMenu's result.
  std::vector<std::string> menuFor(const std::vector<std::u16string>& paths, HRESULT* result = nullptr) {
    IContextMenu* handler = create();
    Selection selection(paths);
    EXPECT_EQ(as<IShellExtInit>(handler, IID_IShellExtInit)->Initialize(nullptr, &selection, nullptr), S_OK);
    Menu menu;
    // Ids start at 100 and the range is wide, so no menu built here is cut short.
    const HRESULT hr = handler->QueryContextMenu(&menu, 0, 100, 1000, CMF_NORMAL | CMF_EXPLORE);
    if (result) *result = hr;
    handler->Release();
    if (menu.items.empty()) return {};
    // The handler adds two items to the host's menu: its own entry with the sub-menu, and a
    // separator.
    EXPECT_EQ(menu.items.size(), 2u);
    EXPECT_EQ(menu.items[0].text, u"&Ostrel");
    EXPECT_TRUE(menu.items[1].separator);
    const Menu& sub = *menu.items[0].submenu;
    // Four entries take the ids 100 to 103 and the top item takes 104.
    EXPECT_EQ(menu.items[0].id, 100u + sub.items.size()) << "the top item takes the id after the entries";
    // Separators use up ids as well, so an entry's position in the sub-menu is also its offset for
    // InvokeCommand.
    for (size_t p = 0; p < sub.items.size(); ++p) EXPECT_EQ(sub.items[p].id, 100u + p);
    return texts(sub);
  }

  // Creates the data folder first, as the handler may not have run yet. A failed ASSERT leaves
  // just this helper, and the calling test goes on.
  void makeDatabase(const std::string& sql) {
    fs::create_directories(dataDir());
    const auto r = ostp::test::runProgram({"/usr/bin/sqlite3", (dataDir() / "appconfig.db").string(), sql});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::u16string enc_, enc2_, plain_, plain2_, folder_, folder2_;
  std::vector<std::pair<WindowHandle, std::u16string>> shownBoxes_;
  MessageBoxHandler previousBox_;
};

using Texts = std::vector<std::string>;
// The literal is split because a hex escape takes in every hex digit after it: written together,
// the c of code would join \xaf.
constexpr const char* kUni = "\xc3\x9c" "n" "\xc3\xaf" "code";

// Each row pairs a selection with its whole menu. Comparing the one-item and two-item rows shows
// that "&Manage Access" and "Create Locker" are offered for a single item, while the mixed rows
// show which entries survive when kinds are combined.
TEST_F(Handler, BuiltInEntriesFollowTheKindsSelected) {
  const struct {
    std::vector<std::u16string> paths;
    Texts menu;
  } cases[] = {
      {{enc_}, {"&Open/Edit", "De&crypt To...", "---", "&Manage Access"}},
      {{folder_}, {"&Encrypt", "Encrypt &To....", "---", "De&crypt To...", "---", "Create Locker"}},
      {{plain_, plain2_}, {"&Encrypt", "Encrypt &To...."}},
      {{plain_}, {"&Encrypt", "Encrypt &To...."}},
      {{folder_, folder2_}, {"&Encrypt", "Encrypt &To....", "---", "De&crypt To..."}},
      {{enc_, plain_}, {"&Encrypt", "Encrypt &To....", "---", "De&crypt To..."}},
      {{enc_, enc2_}, {"&Open/Edit", "De&crypt To..."}},
      {{plain_, folder_}, {"&Encrypt", "Encrypt &To...."}},
      {{enc_, folder_}, {"De&crypt To..."}},
  };
  for (const auto& c : cases) {
    HRESULT result = 0;
    const Texts menu = menuFor(c.paths, &result);
    EXPECT_EQ(menu, c.menu) << ostp::toNative(c.paths[0]) << " and " << c.paths.size() - 1 << " more";
    // The result counts the entries, separators included, plus the top item: the four lines for
    // one encrypted file give 5.
    EXPECT_EQ(result, HRESULT(c.menu.size() + 1));
  }
  EXPECT_FALSE(fs::exists(dataDir() / "appconfig.db")) << "the missing database is not created";
}

TEST_F(Handler, DatabaseRowsAreFilteredByTheSelectionAndComeFirst) {
  // The row rej and the row of NULLs both support 7, but rej also rejects 2. With a plain file
  // selected, the NULL row therefore appears as an empty text and rej does not appear.
  makeDatabase(
      "CREATE TABLE command(cmd TEXT, display TEXT, supports INTEGER, rejects INTEGER, displayidx INTEGER);"
      "INSERT INTO command VALUES('r3','Three',3,0,2),('r4','Four',4,0,1),('rej','Rejecting',7,2,3),"
      "('uni','" + std::string(kUni) + "',1,0,4),(NULL,NULL,7,0,5);");
  EXPECT_EQ(menuFor({enc_}), (Texts{kUni, "---", "&Open/Edit", "De&crypt To...", "---",
                                    "&Manage Access"}));
  EXPECT_EQ(menuFor({enc_, plain_}), (Texts{"Three", kUni, "", "---", "&Encrypt",
                                            "Encrypt &To....", "---", "De&crypt To..."}));
  EXPECT_EQ(menuFor({plain_, folder_}), (Texts{"Three", "", "---", "&Encrypt", "Encrypt &To...."}));
  EXPECT_EQ(menuFor({enc_, folder_}), (Texts{"Four", kUni, "---", "De&crypt To..."}));

  // A chosen row travels with its own text.
  IContextMenu* handler = create();
  Selection selection({enc_});
  ASSERT_EQ(as<IShellExtInit>(handler, IID_IShellExtInit)->Initialize(nullptr, &selection, nullptr), S_OK);
  Menu menu;
  // Six lines, made up of the database row, two separators and three built-in entries, plus the
  // top item give 7.
  ASSERT_EQ(handler->QueryContextMenu(&menu, 0, 1, 100, CMF_ITEMMENU), 7);
  CMINVOKECOMMANDINFO info;
  // Offset 0 is the database row, since those come before the built-in entries.
  info.lpVerb = MakeIntVerb(0);
  EXPECT_EQ(handler->InvokeCommand(&info), S_OK);
  handler->Release();
  ASSERT_EQ(commandFiles().size(), 1u);
  // The custom member carries the row's display text as UTF-8; a built-in command has no such
  // member.
  EXPECT_EQ(readFile(commandFiles()[0]), "{\"cmd\":\"uni\",\"custom\":\"" + std::string(kUni) + "\",\"filegroup\":[\"" +
                                             ostp::toNative(enc_) + "\"],\"ver\":\"V1\"}\r\n");
}

TEST_F(Handler, AMissingOrDamagedDatabaseGivesTheBuiltInEntries) {
  const Texts builtIn{"&Encrypt", "Encrypt &To...."};
  fs::create_directories(dataDir());
  // The first damage is a file that is no database at all; the second, below, is a sound database
  // without the command table.
  std::ofstream(dataDir() / "appconfig.db") << "this is not a database at all, just some text";
  EXPECT_EQ(menuFor({plain_}), builtIn);
  fs::remove(dataDir() / "appconfig.db");
  makeDatabase("CREATE TABLE other(x);");
  EXPECT_EQ(menuFor({plain_}), builtIn);
}

TEST_F(Handler, MenuFlagsAndTheIdRange) {
  // A folder's menu has six lines and needs seven ids, 10 to 16. Up to 14 there are five ids: four
  // entries and the top item. Up to 13 there is room for three entries, but the third is a
  // separator, which may not end the menu, so two entries remain and the result is 3. A single id
  // leaves no room for an entry, so nothing is added.
  const struct {
    unsigned flags;
    unsigned first, last;
    HRESULT result;
    Texts menu;
  } cases[] = {
      {CMF_EXPLORE | CMF_DEFAULTONLY, 10, 100, 0, {}},
      {CMF_NORMAL, 10, 100, 0, {}},
      {CMF_ITEMMENU, 10, 100, 7, {"&Encrypt", "Encrypt &To....", "---", "De&crypt To...", "---", "Create Locker"}},
      {CMF_EXPLORE, 10, 16, 7, {"&Encrypt", "Encrypt &To....", "---", "De&crypt To...", "---", "Create Locker"}},
      {CMF_EXPLORE, 10, 14, 5, {"&Encrypt", "Encrypt &To....", "---", "De&crypt To..."}},
      {CMF_EXPLORE, 10, 13, 3, {"&Encrypt", "Encrypt &To...."}},
      {CMF_EXPLORE, 10, 10, 0, {}},
  };
  for (const auto& c : cases) {
    IContextMenu* handler = create();
    Selection selection({folder_});
    ASSERT_EQ(as<IShellExtInit>(handler, IID_IShellExtInit)->Initialize(nullptr, &selection, nullptr), S_OK);
    Menu menu;
    // An item that is already there lets the test check that the handler inserts at index 1 and
    // leaves the host's own entry alone.
    menu.items.push_back({});
    EXPECT_EQ(handler->QueryContextMenu(&menu, 1, c.first, c.last, c.flags), c.result) << c.last;
    // A refused menu must leave no trace: neither the top item nor its separator may be added.
    if (c.menu.empty()) {
      EXPECT_EQ(menu.items.size(), 1u);
    } else {
      ASSERT_EQ(menu.items.size(), 3u);
      EXPECT_EQ(texts(*menu.items[1].submenu), c.menu);
      EXPECT_LE(menu.items[1].id, c.last) << "every id lies in the granted range";
    }
    handler->Release();
  }
}

// The result's code holds 16 bits: a menu is cut to the entries whose ids it can report.
TEST_F(Handler, AMenuLargerThanTheResultCanCountIsCut) {
  // 70000 rows are more than a 16-bit code can count, while the id range granted below is far
  // larger, so the result's size is what limits the menu.
  makeDatabase(
      "CREATE TABLE command(cmd TEXT, display TEXT, supports INTEGER, rejects INTEGER, displayidx INTEGER);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70000) "
      "INSERT INTO command SELECT 'c' || i, 'C' || i, 7, 0, i FROM n;");
  IContextMenu* handler = create();
  Selection selection({plain_});
  ASSERT_EQ(as<IShellExtInit>(handler, IID_IShellExtInit)->Initialize(nullptr, &selection, nullptr), S_OK);
  Menu menu;
  const HRESULT hr = handler->QueryContextMenu(&menu, 0, 1, 0x7FFFFFFF, CMF_EXPLORE);
  // 0xFFFE entries and the top item make 0xFFFF, the largest value the code can hold.
  EXPECT_EQ(hr, HRESULT(0xFFFF));
  ASSERT_EQ(menu.items.size(), 2u);
  EXPECT_EQ(menu.items[0].submenu->items.size(), 0xFFFEu);
  EXPECT_EQ(menu.items[0].id, 1u + 0xFFFE) << "the top item's id is the last one reported";
  CMINVOKECOMMANDINFO info;
  // The last entry kept: offset 0xFFFD is 65533, and counted from zero that is row 65534, hence
  // the text C65534.
  info.lpVerb = MakeIntVerb(0xFFFD);
  EXPECT_EQ(handler->InvokeCommand(&info), S_OK);
  handler->Release();
  ASSERT_EQ(commandFiles().size(), 1u);
  EXPECT_NE(readFile(commandFiles()[0]).find("\"custom\":\"C65534\""), std::string::npos);
}

TEST_F(Handler, InvokingByOffsetRunsTheEntryOnceAndVerbsAsTextNever) {
  // A handler serves one menu: each case gets its own.
  const auto menuHandler = [&] {
    IContextMenu* handler = create();
    // The selection is gone when the lambda returns, so the handler has to work from its own copy
    // of the paths.
    Selection selection({enc_});
    EXPECT_EQ(as<IShellExtInit>(handler, IID_IShellExtInit)->Initialize(nullptr, &selection, nullptr), S_OK);
    Menu menu;
    // One encrypted file gives four lines, at offsets 0 to 3, and the top item makes the result 5.
    // Offset 4 is thus the first one past the entries.
    EXPECT_EQ(handler->QueryContextMenu(&menu, 0, 1, 100, CMF_EXPLORE), 5);
    return handler;
  };
  CMINVOKECOMMANDINFO info;
  int window = 0;
  info.hwnd = &window;

  // A text, whatever the low bits of its address, is never taken for an offset; nor is an
  // offset past the entries. Either spends the commands.
  for (const char* verb : {"1", MakeIntVerb(4)}) {
    IContextMenu* handler = menuHandler();
    info.lpVerb = verb;
    EXPECT_EQ(handler->InvokeCommand(&info), E_FAIL);
    // Offset 1 works on a fresh menu, as shown further down, so this failure proves that the
    // refused call emptied the list.
    info.lpVerb = MakeIntVerb(1);
    EXPECT_EQ(handler->InvokeCommand(&info), E_FAIL);
    handler->Release();
  }
  EXPECT_TRUE(commandFiles().empty());

  IContextMenu* handler = menuHandler();
  // Offset 1 is "De&crypt To...", whose command asks for a target folder and so carries askwhere.
  info.lpVerb = MakeIntVerb(1);
  EXPECT_EQ(handler->InvokeCommand(&info), S_OK);
  ASSERT_EQ(commandFiles().size(), 1u);
  EXPECT_EQ(readFile(commandFiles()[0]),
            "{\"askwhere\":true,\"cmd\":\"filedecrypt\",\"filegroup\":[\"" + ostp::toNative(enc_) + "\"],\"ver\":\"V1\"}\r\n");
  EXPECT_EQ(handler->InvokeCommand(&info), E_FAIL) << "the commands are spent";
  EXPECT_EQ(commandFiles().size(), 1u);
  EXPECT_EQ(handler->GetCommandString(0, 0, nullptr, nullptr, 0), E_INVALIDARG);
  handler->Release();

  // No record to invoke: refused, nothing runs and the menu stays.
  handler = menuHandler();
  EXPECT_EQ(handler->InvokeCommand(nullptr), E_INVALIDARG);
  EXPECT_EQ(commandFiles().size(), 1u);
  info.lpVerb = MakeIntVerb(0);
  EXPECT_EQ(handler->InvokeCommand(&info), S_OK);
  EXPECT_EQ(commandFiles().size(), 2u);
  handler->Release();

  // A failed request shows its text over the invoking window and still reports success.
  handler = menuHandler();
  // With its file gone, the path cannot be queried and counts as a folder (4). The open command
  // accepts 1, so no path is left to send.
  fs::remove(ostp::toNative(enc_));
  // Drops boxes recorded by the earlier invocations, so that the check below sees this failure
  // alone.
  shownBoxes_.clear();
  info.lpVerb = MakeIntVerb(0);
  EXPECT_EQ(handler->InvokeCommand(&info), S_OK);
  ASSERT_FALSE(shownBoxes_.empty());
  EXPECT_EQ(shownBoxes_.back().first, &window);
  EXPECT_EQ(shownBoxes_.back().second, u"Error, selected files cannot be accessed, invalid type for request.\r\n");
  handler->Release();
}

TEST_F(Handler, InterfacesAndInitialiseErrors) {
  // Other objects may hold locks already, so the test compares with this starting value and not
  // with zero.
  const long locks = ostshell::ModuleLockCount();
  IContextMenu* handler = create();
  EXPECT_EQ(ostshell::ModuleLockCount(), locks + 1);
  void* out = nullptr;
  // COM tells objects apart by their IUnknown pointer. The class inherits from five interfaces, so
  // one of them has to be the fixed answer.
  ASSERT_EQ(handler->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(handler)) << "IUnknown is the context menu";
  static_cast<IUnknown*>(out)->Release();
  for (const IID* iid : {&IID_IShellExtInit, &IID_IExecuteCommand, &IID_IObjectWithSelection, &IID_IInitializeCommand}) {
    ASSERT_EQ(handler->QueryInterface(*iid, &out), S_OK);
    // Every successful query adds a reference; without this release the lock count at the end
    // would not return to its start.
    static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(handler->QueryInterface(IID_IDataObject, &out), E_NOINTERFACE);

  auto* init = as<IShellExtInit>(handler, IID_IShellExtInit);
  EXPECT_EQ(init->Initialize(nullptr, nullptr, nullptr), E_INVALIDARG);
  // A failing GetDropFiles gives E_FAIL, while a list whose one path is empty gives E_INVALIDARG.
  Selection noPaths({enc_}, false);
  EXPECT_EQ(init->Initialize(nullptr, &noPaths, nullptr), E_FAIL);
  Selection empty({u""});
  EXPECT_EQ(init->Initialize(nullptr, &empty, nullptr), E_INVALIDARG);
  EXPECT_EQ(as<IInitializeCommand>(init, IID_IInitializeCommand)->Initialize(u"open", nullptr), S_OK);
  handler->Release();
  // The count is back at its start just when the last reference was dropped and the handler was
  // destroyed.
  EXPECT_EQ(ostshell::ModuleLockCount(), locks);
}

// Without a data folder each handler logs to the console; however many are made, a line is
// printed once.
TEST_F(Handler, HandlersWithoutADataFolderShareOneConsoleAppender) {
  ::unsetenv("LocalAppData");
  // The root logger is shared by the whole process, so appenders left by earlier tests would spoil
  // the count.
  log4cplus::Logger::getRoot().removeAllAppenders();
  for (int i = 0; i < 3; ++i) create()->Release();
  EXPECT_EQ(log4cplus::Logger::getRoot().getAllAppenders().size(), 1u);
  ::setenv("LocalAppData", "", 1);
  create()->Release();
  const auto appenders = log4cplus::Logger::getRoot().getAllAppenders();
  ASSERT_EQ(appenders.size(), 1u);
  EXPECT_NE(dynamic_cast<log4cplus::ConsoleAppender*>(appenders[0].get()), nullptr) << "an empty value is no folder";
}

TEST_F(Handler, ExecuteOpensTheSelectedItems) {
  IContextMenu* handler = create();
  auto* command = as<IExecuteCommand>(handler, IID_IExecuteCommand);
  // Nothing has been selected yet, which differs from a selection without usable items: that one
  // returns S_OK and shows a box.
  EXPECT_EQ(command->Execute(), E_UNEXPECTED);
  auto* withSelection = as<IObjectWithSelection>(command, IID_IObjectWithSelection);
  // Starts as a non-null pointer, so the check below can see that the failed call cleared it.
  void* out = this;
  EXPECT_EQ(withSelection->GetSelection(IID_IUnknown, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  {
    // Neither item has a file-system path, so the request is left without any path and ends in the
    // error for an invalid type.
    Items noPaths({u"", u""});
    EXPECT_EQ(withSelection->SetSelection(&noPaths), S_OK);
    // One reference is the test's own, the other is held by the handler.
    EXPECT_EQ(noPaths.refs, 2u);
    shownBoxes_.clear();
    EXPECT_EQ(command->Execute(), S_OK);
    ASSERT_EQ(shownBoxes_.size(), 1u);
    // Execute has no invoking window to offer, so the box has no owner.
    EXPECT_EQ(shownBoxes_[0].first, nullptr);
    EXPECT_EQ(shownBoxes_[0].second, u"Error, selected files cannot be accessed, invalid type for request.\r\n");
    EXPECT_TRUE(commandFiles().empty());
    // Must happen before the block ends: the array lives on the stack, and the handler would keep
    // a pointer to it.
    EXPECT_EQ(withSelection->SetSelection(nullptr), S_OK);
    EXPECT_EQ(noPaths.refs, 1u) << "the old selection is released";
  }

  // Just the first item can be opened: the second has no path, and the third is a plain file (2),
  // which the open command (1) does not accept.
  Items items({enc_, u"", plain_});
  EXPECT_EQ(withSelection->SetSelection(&items), S_OK);
  ASSERT_EQ(withSelection->GetSelection(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IShellItemArray*>(&items));
  // Gives back the reference that GetSelection added.
  items.Release();
  EXPECT_EQ(command->Execute(), S_OK);
  ASSERT_EQ(commandFiles().size(), 1u);
  EXPECT_EQ(readFile(commandFiles()[0]),
            "{\"cmd\":\"fileopen\",\"filegroup\":[\"" + ostp::toNative(enc_) + "\"],\"ver\":\"V1\"}\r\n");
  // Every item handed out by the enumerator has been released again.
  for (const auto& item : items.items_) EXPECT_EQ(item.refs, 1u);
  // The pointers from as are borrowed, so this drops the one reference from create. The handler is
  // destroyed and lets go of the stored array, which the next line checks.
  withSelection->Release();
  EXPECT_EQ(items.refs, 1u);
}

}  // namespace
