// Command files and starting the desktop application, driven in-process.
#include "ShellRequest.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "Log.h"
#include "ostplatform/process.h"
#include "ostplatform/utf.h"
#include "runprogram.h"
#include "shellenv.h"

namespace {

namespace fs = std::filesystem;
using ostshell::ostCommand;
using ostshell::ShellRequest;
using ostshell::test::readFile;

std::u16string wide(const fs::path& p) { return ostp::fromNative(p.string()); }

// The supports value is a bit mask, as the filter cases below show: 7 takes every kind, 5 refuses
// a plain file, so 2 admits plain files; 4 admits folders, and 1 is left for .ostrel files.
ostCommand command(const char* cmd, int supports, bool custom = false, bool askwhere = false,
                   std::u16string display = u"") {
  ostCommand c;
  c.cmd = cmd;
  c.display = display;
  c.supports = supports;
  c.custom = custom;
  c.askwhere = askwhere;
  return c;
}

// python3 reads the file as JSON and prints it back in a canonical form, so the test compares
// what a real JSON reader makes of our bytes.
std::string pythonReading(const fs::path& file) {
  // A failed assert in the script ends it with a non-zero status and its traceback in err. Python
  // dictionaries keep the order of the file, so comparing list(v) with sorted(v) checks the key
  // order as written. ASCII-only output spares the comparison any question of encoding.
  const auto r = ostp::test::runProgram(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "raw=open(sys.argv[1],'rb').read()\n"
       "assert raw.endswith(b'\\r\\n') and raw.count(b'\\n')==1, raw\n"
       "v=json.loads(raw.decode('utf-8'))\n"
       "assert list(v)==sorted(v), list(v)\n"
       "sys.stdout.write(json.dumps(v,sort_keys=True,ensure_ascii=True))\n",
       file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class Request : public ostshell::test::ShellEnv {};

TEST_F(Request, CommandFileBytesAreCompactSortedUtf8JsonEndingInCrLf) {
  const fs::path folder = dir_.mkdir("sel/dir");
  const fs::path odd = dir_.write("sel/q\"b\\s\b\f\n\r\t\x01 \xc3\xa9.txt.OSTREL", "x");
  const ostCommand adhoc = command("adhoc", 7, true, true, u"\u00d6ffnen \u2713");
  ShellRequest request;
  // WriteCommand relies on this call having settled the folder first; ProcessCommand, used further
  // down, takes care of the folder itself.
  ASSERT_EQ(request.GetCommandsPath(), 1);
  EXPECT_EQ(fs::path(ostp::toNative(request.CommandsPath())), commandsDir());
  ASSERT_EQ(request.WriteCommand(&adhoc, {wide(folder), wide(odd)}), 1);
  const auto files = commandFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("ext_", 0), 0u);

  const std::string sel = (dir_.path() / "sel").string();
  const std::string expected = "{\"askwhere\":true,\"cmd\":\"adhoc\",\"custom\":\"\xc3\x96" "ffnen \xe2\x9c\x93\","
                               "\"filegroup\":[\"" + sel + "/dir\",\"" + sel +
                               "/q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001 \xc3\xa9.txt.OSTREL\"],\"ver\":\"V1\"}\r\n";
  EXPECT_EQ(readFile(files[0]), expected);
  // The spaces after commas and colons come from Python's own output; the file has none.
  EXPECT_EQ(pythonReading(files[0]),
            "{\"askwhere\": true, \"cmd\": \"adhoc\", \"custom\": \"\\u00d6ffnen \\u2713\", \"filegroup\": [\"" + sel +
                "/dir\", \"" + sel + "/q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001 \\u00e9.txt.OSTREL\"], \"ver\": \"V1\"}");
  const auto od = ostp::test::runProgram({"/usr/bin/od", "-An", "-c", files[0].string()});
  EXPECT_NE(od.out.find("}  \\r  \\n"), std::string::npos) << od.out;

  // Without its flags a command carries neither "askwhere" nor "custom".
  const ostCommand plain = command("fileedit", 7, false, false, u"ignored");
  ASSERT_EQ(request.WriteCommand(&plain, {wide(folder)}), 1);
  ASSERT_EQ(commandFiles().size(), 2u);
  // Gathered as a set so the order in which the two files are listed does not matter.
  std::set<std::string> contents;
  for (const auto& f : commandFiles()) contents.insert(readFile(f));
  EXPECT_EQ(contents.count("{\"cmd\":\"fileedit\",\"filegroup\":[\"" + sel + "/dir\"],\"ver\":\"V1\"}\r\n"), 1u);
}

TEST_F(Request, PathsAreFilteredByKindInSelectionOrder) {
  const fs::path enc = dir_.write("a.ostrel", "x"), plain = dir_.write("b.txt", "x"), folder = dir_.mkdir("c");
  const fs::path gone = dir_.path() / "gone.ostrel";
  const std::string base = dir_.path().string();
  // Unfit paths are dropped and the rest still go: open with {plain, enc} writes only a.ostrel. A
  // request fails when nothing is left, as for open with {gone, plain}, because a missing path
  // counts as a folder.
  const struct {
    ostCommand cmd;
    std::vector<fs::path> paths;
    std::string group;  // the "filegroup" written, or empty for no file
  } cases[] = {
      {command("filedecrypt", 5), {plain, plain, plain}, ""},
      {command("adhoc", 7), {enc, plain, folder}, "\"" + base + "/a.ostrel\",\"" + base + "/b.txt\",\"" + base + "/c\""},
      {command("createlocker", 4), {gone}, "\"" + base + "/gone.ostrel\""},
      {ostshell::OpenCommand(), {gone, plain}, ""},
      {ostshell::OpenCommand(), {plain, enc}, "\"" + base + "/a.ostrel\""},
  };
  for (const auto& c : cases) {
    // Clearing the folder makes the one file found afterwards this case's own; GetCommandsPath has
    // to create the folder again.
    fs::remove_all(commandsDir());
    ShellRequest request;
    ASSERT_EQ(request.GetCommandsPath(), 1);
    std::list<std::u16string> paths;
    for (const auto& p : c.paths) paths.push_back(wide(p));
    const int written = request.WriteCommand(&c.cmd, paths);
    EXPECT_EQ(written, c.group.empty() ? 0 : 1) << c.cmd.cmd;
    if (c.group.empty()) {
      EXPECT_TRUE(commandFiles().empty());
      EXPECT_EQ(request.ErrorText(), u"Error, selected files cannot be accessed, invalid type for request.");
    } else {
      ASSERT_EQ(commandFiles().size(), 1u);
      // Searching with both brackets pins the complete list, so an extra, missing or reordered
      // path fails.
      EXPECT_NE(readFile(commandFiles()[0]).find("\"filegroup\":[" + c.group + "]"), std::string::npos)
          << readFile(commandFiles()[0]);
    }
  }
}

TEST_F(Request, UriFormEncodesThePathSoItStaysOneParameter) {
  const fs::path hostile = dir_.write("a&b=1#frag?x=%41 \xc3\xa9+~.ostrel", "x");
  ShellRequest request;
  ASSERT_EQ(request.GetCommandsPath(), 1);
  ASSERT_EQ(request.WriteUriCommand({wide(hostile)}), 1);
  ASSERT_EQ(commandFiles().size(), 1u);
  const std::string content = readFile(commandFiles()[0]);
  // The text {"cmd":"URI", is 13 characters long, so the uri key has to follow it at once. The
  // leading slash is encoded too, as %2F.
  EXPECT_EQ(content.find("\"uri\":\"openasset?path=%2F"), 13u) << content;
  // The percent sign has to be encoded itself: %41 becomes %2541, which decodes to %41 again and
  // not to A. The tilde stays as it is.
  EXPECT_NE(content.find("a%26b%3D1%23frag%3Fx%3D%2541%20%C3%A9%2B~.ostrel\""), std::string::npos) << content;

  // What a URI reader makes of it: one parameter, holding the path exactly.
  const auto r = ostp::test::runProgram(
      {"/usr/bin/python3", "-c",
       "import json,sys,urllib.parse as u\n"
       "v=json.loads(open(sys.argv[1],'rb').read())\n"
       "assert sorted(v)==['cmd','uri','ver'] and v['cmd']=='URI' and v['ver']=='V1', v\n"
       "p=u.urlsplit(v['uri'])\n"
       "q=u.parse_qs(p.query,keep_blank_values=True)\n"
       "assert p.path=='openasset' and p.fragment=='' and list(q)==['path'] and len(q['path'])==1, (p,q)\n"
       "sys.stdout.buffer.write(q['path'][0].encode())\n",
       commandFiles()[0].string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // parse_qs turns a bare plus into a space, so this equality also depends on the plus having been
  // written as %2B.
  EXPECT_EQ(r.out, hostile.string());

  // A path whose UTF-8 form needs more than 258 bytes writes nothing, and the error text the
  // user is shown says why; 258 bytes still go.
  fs::remove_all(commandsDir());
  ShellRequest longer;
  ASSERT_EQ(longer.GetCommandsPath(), 1);
  // One slash and 129 letters of two bytes make 259 bytes. The path that fits has 2 + 256 = 258.
  // Both are 130 UTF-16 units long, so only a limit counted in UTF-8 bytes tells them apart.
  EXPECT_EQ(longer.WriteUriCommand({u"/" + std::u16string(129, u'\u00e9')}), 0);
  EXPECT_TRUE(commandFiles().empty());
  EXPECT_EQ(longer.ErrorText(), u"Error, unable to process uri request: the item's path is longer than 258 bytes.");
  ShellRequest fits;
  ASSERT_EQ(fits.GetCommandsPath(), 1);
  EXPECT_EQ(fits.WriteUriCommand({u"/x" + std::u16string(128, u'\u00e9')}), 1);
  EXPECT_EQ(commandFiles().size(), 1u);
  EXPECT_TRUE(fits.ErrorText().empty());
}

TEST_F(Request, CommandsFolderFailures) {
  // An empty or relative value is no folder: nothing is made at the root or in the host's
  // current folder (the program's path is taken from the same reading).
  const fs::path previous = fs::current_path();
  // Anything wrongly created from a relative value would land in the test's own folder, where the
  // check after the loop looks for it by relative name. That check therefore has to run before the
  // previous folder is restored.
  fs::current_path(dir_.path());
  // The null entry means the variable is unset, which has to fail just like an empty one. The cast
  // gives the list a single element type.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative", "./Local", "~"}) {
    if (value)
      ::setenv("LocalAppData", value, 1);
    else
      ::unsetenv("LocalAppData");
    ShellRequest request;
    EXPECT_EQ(request.GetCommandsPath(), 0) << (value ? value : "(unset)");
    EXPECT_EQ(request.ErrorText(), u"Missing Local AppData setting, cannot access commands Path");
  }
  EXPECT_FALSE(fs::exists("relative") || fs::exists("Local") || fs::exists("~") || fs::exists("Ostrel"));
  fs::current_path(previous);
  ::setenv("LocalAppData", appData().c_str(), 1);
  // A file where a folder of the path should be fails the step that creates that folder.
  const struct {
    fs::path file;
    std::u16string error;
  } cases[] = {
      {appData(), u"Unable to create or access Ostrel path"},
      {appData() / "Ostrel", u"Unable to create or access Data path"},
      {dataDir(), u"Unable to create or access commands path"},
  };
  for (const auto& c : cases) {
    // Removes the file left by the case before; then only the parents are made, so the file itself
    // blocks exactly one level of the path.
    fs::remove_all(appData());
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file) << "file";
    ShellRequest request;
    const ostCommand open = ostshell::OpenCommand();
    // The path need not exist, since the expected error comes from preparing the folder.
    EXPECT_EQ(request.ProcessCommand(&open, {u"/x.ostrel"}), 0);
    EXPECT_EQ(request.ErrorText(), c.error);
  }
  fs::remove_all(appData());
}

TEST_F(Request, NamesStayUniqueUnderConcurrentRequests) {
  const fs::path folder = dir_.mkdir("f");
  const ostCommand cmd = command("adhoc", 7);
  // All threads share one process, and each round uses a fresh ShellRequest, so neither the
  // process id nor a counter inside the request could keep the names apart.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> written{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ShellRequest request;
        if (request.GetCommandsPath() && request.WriteCommand(&cmd, {wide(folder)})) ++written;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), kThreads * kEach);
  // The success count alone would miss a clash: two requests writing to one name could both report
  // 1, yet leave fewer than 4 * 50 = 200 files.
  EXPECT_EQ(commandFiles().size(), size_t(kThreads * kEach));
}

TEST_F(Request, AFileThatCannotBeWrittenFailsTheRequestAndStartsNothing) {
  // With the application installed, the absence of a start can only be due to the failed write.
  installApplication();
  fs::create_directories(dataDir());
  // The link makes the commands folder exist, so the folder step passes and the failure falls on
  // the write. Unlike permission bits, /proc also refuses new files to root.
  fs::create_directory_symlink("/proc/self", commandsDir());  // a folder nobody can create files in
  const fs::path enc = dir_.write("a.ostrel", "x");
  ShellRequest request;
  const ostCommand open = ostshell::OpenCommand();
  EXPECT_EQ(request.ProcessCommand(&open, {wide(enc)}), 0);
  EXPECT_EQ(request.ErrorText(), u"Error, unable to process file request.");
  ShellRequest uri;
  // The name URI makes ProcessCommand take the uri form, as the different error text shows.
  const ostCommand manage = command("URI", 1);
  EXPECT_EQ(uri.ProcessCommand(&manage, {wide(enc)}), 0);
  EXPECT_EQ(uri.ErrorText(), u"Error, unable to process uri request.");
  EXPECT_TRUE(applicationStarts().empty());
}

// The desktop application is looked up by name in the whole process table, so this test needs
// no other instance of it running.
TEST_F(Request, ApplicationIsStartedOnceAndNotAgainWhileItRuns) {
  // A running instance would be taken for the application, and the start this test waits for would
  // not happen.
  if (ostp::findProcessByName("ostrel.exe") >= 0) GTEST_SKIP() << "another ostrel.exe runs";
  const fs::path enc = dir_.write("a.ostrel", "x");
  const ostCommand open = ostshell::OpenCommand();

  // The application is not installed yet. The command file is written before the start is tried,
  // so it exists even though the request fails.
  ShellRequest missing;
  EXPECT_EQ(missing.ProcessCommand(&open, {wide(enc)}), 0);
  EXPECT_EQ(missing.ErrorText(), u"Unable to start Ostrel process");
  EXPECT_EQ(commandFiles().size(), 1u) << "the file stays for the application";

  // The host's files and the extension's own log stay the host's: the application gets the
  // standard streams only.
  installApplication();
  char16_t dataFolder[ostshell::kMaxPath];
  ASSERT_EQ(ostshell::GetDataDir(dataFolder), 1);
  ostshell::Log::init(dataFolder);
  // Writing a line makes sure the log is in use before the application is started.
  OSTLOG(ostshell::ShellRequestLog(), ERROR, "the log file is open");
  // Opened without O_CLOEXEC, so the descriptor would survive an exec unless the start takes care
  // to keep it out.
  const int hostFile = ::open(enc.c_str(), O_RDONLY);
  ASSERT_GE(hostFile, 0);
  ShellRequest first;
  EXPECT_EQ(first.ProcessCommand(&open, {wide(enc)}), 1);
  ::close(hostFile);
  // The application records its start on its own time, possibly after ProcessCommand has returned,
  // so the test has to wait.
  ASSERT_TRUE(waitForStarts(1));
  ASSERT_EQ(applicationDescriptors().size(), 1u);
  // A record is the process id followed by the numbers of the descriptors the application found
  // open.
  std::istringstream started(applicationDescriptors()[0]);
  long pid = 0;
  started >> pid;
  EXPECT_EQ(pid, applicationStarts()[0]);
  for (int fd; started >> fd;) EXPECT_LE(fd, 2) << applicationDescriptors()[0];
  ShellRequest second;
  EXPECT_EQ(second.ProcessCommand(&open, {wide(enc)}), 1);
  EXPECT_EQ(applicationStarts().size(), 1u);
  // One file each from the missing, first and second requests; a request that finds the
  // application running still leaves its command.
  EXPECT_EQ(commandFiles().size(), 3u);
}

}  // namespace
