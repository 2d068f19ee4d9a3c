// The module as a file manager loads it: with dlopen, through its exported entry points only.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "ostplatform/com.h"
#include "ostplatform/registry.h"
#include "ostplatform/shell.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "shellenv.h"

namespace {

namespace fs = std::filesystem;
using namespace ostp;

constexpr CLSID kHandler{0x5B8E2F41, 0x93A7, 0x4C06, {0xB2, 0xD9, 0x7E, 0x15, 0xA4, 0xC3, 0x8F, 0x60}};
// Differs from kHandler only in the last byte, 0x61 against 0x60, so a lookup that compared less
// than the whole identifier would accept it. It also serves as an interface identifier that no
// object here implements.
constexpr CLSID kOther{0x5B8E2F41, 0x93A7, 0x4C06, {0xB2, 0xD9, 0x7E, 0x15, 0xA4, 0xC3, 0x8F, 0x61}};

// Loads the module anew around each test and keeps its exports as plain function pointers. The
// base environment is set up before the load and torn down after the close, so it surrounds the
// module's whole life.
class Module : public ostshell::test::ShellEnv {
 protected:
  void SetUp() override {
    ShellEnv::SetUp();
    // RTLD_NOW resolves the module's undefined functions at load time, so a missing one fails here
    // and not halfway through a test. RTLD_LOCAL keeps its symbols out of the global scope, so the
    // exports have to come through dlsym.
    handle_ = ::dlopen(OSTSHELL_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    getClassObject = sym<HRESULT (*)(REFCLSID, REFIID, void**)>("DllGetClassObject");
    canUnloadNow = sym<HRESULT (*)()>("DllCanUnloadNow");
    registerServer = sym<HRESULT (*)()>("DllRegisterServer");
    unregisterServer = sym<HRESULT (*)()>("DllUnregisterServer");
    externalCommand = sym<void (*)(void*, void*, const char16_t*, int)>("ExternalCommandW");
  }
  void TearDown() override {
    // A failed ASSERT in SetUp skips the test body but not TearDown, so the handle can still be
    // null here.
    if (handle_) ::dlclose(handle_);
    ShellEnv::TearDown();
  }
  // F has to repeat the export's signature exactly, because dlsym knows names only and nothing
  // checks the cast. The check is an EXPECT because gtest's ASSERT macros need a function
  // returning void.
  template <class F>
  F sym(const char* name) {
    void* p = ::dlsym(handle_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }

  void* handle_ = nullptr;
  HRESULT (*getClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT (*canUnloadNow)() = nullptr;
  HRESULT (*registerServer)() = nullptr;
  HRESULT (*unregisterServer)() = nullptr;
  void (*externalCommand)(void*, void*, const char16_t*, int) = nullptr;
};

TEST_F(Module, ClassFactoryCreatesTheHandlerAndTheLockCountFollowsTheObjects) {
  // Starts as a non-null pointer so that the check below proves the failing call itself wrote
  // null.
  void* out = this;
  EXPECT_EQ(getClassObject(kOther, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(canUnloadNow(), S_OK);

  EXPECT_EQ(getClassObject(kHandler, kOther, &out), E_NOINTERFACE);
  EXPECT_EQ(canUnloadNow(), S_OK) << "a factory that handed out nothing is gone again";

  ASSERT_EQ(getClassObject(kHandler, IID_IClassFactory, &out), S_OK);
  auto* factory = static_cast<IClassFactory*>(out);
  EXPECT_EQ(canUnloadNow(), S_FALSE);

  // A non-null outer pointer alone has to be enough for the refusal: it points to an int, so
  // calling through it as an IUnknown would be undefined.
  int outer = 0;
  out = this;
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(&outer), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), S_OK);
  auto* handler = static_cast<IUnknown*>(out);
  // Zero shows that the handler keeps no reference to its factory; from here on it is the handler
  // alone that holds the module.
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "the handler holds the module";
  EXPECT_EQ(handler->AddRef(), 2u);
  EXPECT_EQ(handler->Release(), 1u);
  EXPECT_EQ(handler->Release(), 0u);
  EXPECT_EQ(canUnloadNow(), S_OK);

  ASSERT_EQ(getClassObject(kHandler, IID_IClassFactory, &out), S_OK);
  factory = static_cast<IClassFactory*>(out);
  // The lock is taken through one factory and given back through another, which works only if the
  // count belongs to the module and not to the factory object.
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "a server lock outlives the factory";
  ASSERT_EQ(getClassObject(kHandler, IID_IClassFactory, &out), S_OK);
  factory = static_cast<IClassFactory*>(out);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  factory->Release();
  EXPECT_EQ(canUnloadNow(), S_OK);

  // Every handler sets up the log in the data folder and writes its start and end there.
  const std::string log = ostshell::test::readFile(dataDir() / "ostshell.log");
  EXPECT_NE(log.find("OstShellExt startup"), std::string::npos) << log;
  EXPECT_NE(log.find("OstShellExt exit"), std::string::npos) << log;
}

TEST_F(Module, RegistrationWritesItsRowsAndUnregisteringTwiceFindsNothing) {
  ASSERT_EQ(registerServer(), S_OK);
  const auto root = RegistryRoot::ClassesRoot;
  const std::u16string clsid = u"{5B8E2F41-93A7-4C06-B2D9-7E15A4C38F60}";
  // The module is expected to register its canonical path, absolute and with symbolic links
  // resolved, however the test itself spelled the path it loaded.
  const std::u16string module = ostp::fromNative(fs::canonical(OSTSHELL_MODULE).string());
  // The order matters: rows[3], the "*" handler key, is used again by index below.
  const struct {
    std::u16string key, name, data;
  } rows[] = {
      {u"CLSID\\" + clsid, u"", u"OstShell.OstShellExt Class"},
      {u"CLSID\\" + clsid + u"\\InprocServer32", u"", module},
      {u"CLSID\\" + clsid + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
      {u"*\\shellex\\ContextMenuHandlers\\OstShell.OstShellExt", u"", clsid},
      {u"Folder\\shellex\\ContextMenuHandlers\\OstShell.OstShellExt", u"", clsid},
  };
  for (const auto& row : rows) {
    // Declared inside the loop so a failed read cannot pass with the value of the row before.
    std::u16string data;
    EXPECT_EQ(regGetString(root, row.key, row.name, data), 0u) << ostp::toNative(row.key);
    EXPECT_EQ(data, row.data);
  }

  EXPECT_EQ(unregisterServer(), S_OK);
  for (const auto& row : rows) EXPECT_FALSE(regKeyExists(root, row.key));
  EXPECT_TRUE(regKeyExists(root, u"*\\shellex\\ContextMenuHandlers")) << "only the module's own keys go";

  // The CLSID tree is missing: the failure stops the removal before the handler keys.
  ASSERT_EQ(regSetString(root, rows[3].key, u"", clsid), 0u);
  EXPECT_EQ(unregisterServer(), HRESULT_FROM_WIN32(kErrorFileNotFound));
  EXPECT_TRUE(regKeyExists(root, rows[3].key));
}

// The top menu item shows the module's bitmap, read from beside the module, its background
// transparent.
TEST_F(Module, TheMenuCarriesTheModulesBitmap) {
  // A selection of one path. It refuses every QueryInterface, so the module has to work with the
  // IDataObject pointer it was given.
  class Paths : public IDataObject {
   public:
    explicit Paths(std::u16string path) : path_(std::move(path)) {}
    HRESULT QueryInterface(REFIID, void** out) override {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // The object lives on the test's stack, so the counts are constants and Release never destroys
    // anything.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetDropFiles(std::vector<std::u16string>* files) override {
      *files = {path_};
      return S_OK;
    }

   private:
    std::u16string path_;
  } selection(ostp::fromNative(dir_.mkdir("folder").string()));

  void* out = nullptr;
  ASSERT_EQ(getClassObject(kHandler, IID_IClassFactory, &out), S_OK);
  auto* factory = static_cast<IClassFactory*>(out);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IShellExtInit, &out), S_OK);
  factory->Release();
  auto* init = static_cast<IShellExtInit*>(out);
  ASSERT_EQ(init->Initialize(nullptr, &selection, nullptr), S_OK);
  // This adds a second reference to the one held by init; both have to be released before the
  // module reports that it can go.
  ASSERT_EQ(init->QueryInterface(IID_IContextMenu, &out), S_OK);
  auto* menu = static_cast<IContextMenu*>(out);
  Menu shown;
  // Ids 1 to 100 are on offer. By the shell's contract the result is the largest offset used plus
  // one, so 7 means the highest offset is 6, which is id 7.
  EXPECT_EQ(menu->QueryContextMenu(&shown, 0, 1, 100, CMF_EXPLORE), 7);
  ASSERT_EQ(shown.items.size(), 2u);
  const Bitmap* bitmap = BitmapOf(shown.items[0].bitmap);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->width, 16u);
  EXPECT_EQ(bitmap->height, 16u);
  // The top byte of a pixel is its alpha: 0 is transparent, 0xFF opaque. The first pixel is taken
  // as background, and the search below rules out a bitmap that is transparent throughout.
  EXPECT_EQ(bitmap->pixels[0] >> 24, 0u) << "the background is transparent";
  EXPECT_TRUE(std::any_of(bitmap->pixels.begin(), bitmap->pixels.end(), [](uint32_t p) { return p >> 24 == 0xFF; }));
  menu->Release();
  init->Release();
  EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(Module, ExternalCommandSendsTheWholeCommandLineAsOnePath) {
  // The space in the name is the point: a command line split at spaces would give two paths,
  // neither of which exists.
  const fs::path enc = dir_.write("my file.ostrel", "x");
  int window = 0;

  // Quoted, the path does not exist, counts as a folder and is refused by the open command.
  testing::internal::CaptureStderr();
  externalCommand(&window, nullptr, ostp::fromNative("\"" + enc.string() + "\"").c_str(), 1);
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("[Ostrel Error] Error, selected files cannot be accessed, invalid type for request.\r\n"),
            std::string::npos)
      << shown;
  EXPECT_TRUE(commandFiles().empty());

  externalCommand(nullptr, nullptr, ostp::fromNative(enc.string()).c_str(), 1);
  ASSERT_EQ(commandFiles().size(), 1u);
  // Comparing the whole file shows that the path, space included, arrived as a single entry of the
  // group.
  EXPECT_EQ(ostshell::test::readFile(commandFiles()[0]),
            "{\"cmd\":\"fileopen\",\"filegroup\":[\"" + enc.string() + "\"],\"ver\":\"V1\"}\r\n");
  const std::string log = ostshell::test::readFile(dataDir() / "ostshell.log");
  EXPECT_NE(log.find("ExternalCommand startup"), std::string::npos);
  EXPECT_NE(log.find("execute open for file " + enc.string()), std::string::npos);
}

}  // namespace
