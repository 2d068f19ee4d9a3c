/*
 * Turns a command and its paths into one line of JSON in a new file below LocalAppData, then
 * starts the program unless it is already running. ProcessCommand fixes the order: GetCommandsPath
 * fills the folder buffer that GenerateFileName reads, one of the two writers builds the object,
 * and LaunchOstrel comes last so that the file is already there when the program starts. Steps
 * return 1 or 0, and error_ carries the text that a caller may show. IssueOpenCommand wraps all
 * this for a single path.
 */
#include "ShellRequest.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <json/json.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "Log.h"
#include "ostplatform/process.h"
#include "ostplatform/utf.h"

namespace ostshell {

namespace {

constexpr const char* kProgramName = "ostrel.exe";
constexpr size_t kUriPathBytes = 259;  // the UTF-8 path and its terminating zero
// How many taken names WriteCommandFile passes over before it gives up.
constexpr int kNameAttempts = 100;

// Tells the requests of this process apart; with the process id it makes every name unique
// among the running requests, whatever the clock says.
std::atomic<unsigned> requestNumber{0};

// One line of compact JSON: no blanks, members sorted by key, non-ASCII text as its UTF-8 bytes.
std::string serialise(const Json::Value& object) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // The line feed added here is the one that WriteCommandFile later turns into CR LF.
  return Json::writeString(builder, object) + "\n";
}

// Characters outside RFC 3986's unreserved set become %XX of their UTF-8 bytes.
std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: a negative char would make the shift below index outside kHex.
  // Byte 0xC3 becomes %C3, as 0xC3 >> 4 is 12 and 0xC3 & 0xF is 3.
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

ostCommand OpenCommand() {
  ostCommand open;
  open.cmd = "fileopen";
  open.display = u"&Open/Edit";
  // With this bit alone, WriteCommand drops plain files and folders from an open request.
  open.supports = kTypeEncrypted;
  return open;
}

// The URI command uses just the first path and skips the type check; other commands send every
// path whose type they support. The first step that fails decides the result.
int ShellRequest::ProcessCommand(const ostCommand* command, std::list<std::u16string> paths) {
  try {
    if (!GetCommandsPath()) return 0;
    const int written = command->cmd == "URI" ? WriteUriCommand(paths) : WriteCommand(command, paths);
    // A failed launch also gives 0, but the command file already written stays in the folder.
    return written ? LaunchOstrel() : 0;
  } catch (...) {
    OSTLOG(ShellRequestLog(), ERROR, "exception in json handling");
    error_ = u"Error, unable to process request.";
    return 0;
  }
}

// ReadEnvironment resets the buffer, so a repeated call builds the path afresh instead of
// appending the sub-folders twice.
int ShellRequest::GetCommandsPath() {
  const bool found = ReadEnvironment("LocalAppData", commandsPath_);
  OSTLOG(ShellRequestLog(), DEBUG, "attempted localappdata retrieval");
  if (!found) {
    error_ = u"Missing Local AppData setting, cannot access commands Path";
    OSTLOG(ShellRequestLog(), ERROR, "attempted localappdata retrieval but failed");
    return 0;
  }
  const struct {
    std::u16string_view sub;
    const char16_t* error;
    const char* log;
  } steps[] = {
      {u"/Ostrel", u"Unable to create or access Ostrel path", "CreateSubDir - Ostrel failed"},
      {u"/Data", u"Unable to create or access Data path", "CreateSubDir - Data failed"},
      {u"/.commands", u"Unable to create or access commands path", "CreateSubDir - .commands failed"},
  };
  // Each step lengthens commandsPath_ in place, and mkdir makes one level at a time, so parents
  // come first: /home/u grows to /home/u/Ostrel, then /home/u/Ostrel/Data, then
  // /home/u/Ostrel/Data/.commands.
  for (const auto& step : steps) {
    if (!CreateSubDir(commandsPath_, kMaxPath, step.sub.data(), step.sub.size(), 1)) {
      error_ = step.error;
      OSTLOG(ShellRequestLog(), ERROR, "%s", step.log);
      return 0;
    }
  }
  OSTLOG(ShellRequestLog(), DEBUG, "retrieval successful to path %s", Narrow(commandsPath_).c_str());
  return 1;
}

int ShellRequest::WriteCommand(const ostCommand* command, const std::list<std::u16string>& paths) {
  try {
    OSTLOG(ShellRequestLog(), DEBUG, "Starting list iteration");
    Json::Value fileGroup(Json::arrayValue);
    for (const std::u16string& path : paths) {
      const int bit = PathTypeBit(path);
      // With supports 3, an encrypted file (1 & 3 = 1) is kept and a folder (4 & 3 = 0) is left
      // out.
      if ((bit & command->supports) == 0) {
        OSTLOG(ShellRequestLog(), DEBUG, "type 0x%x not supported (0x%x)for file %s", unsigned(bit),
               unsigned(command->supports), Narrow(path).c_str());
        // An unsuitable item does not fail the request; the others in a mixed selection still go
        // through.
        continue;
      }
      std::string utf8;
      if (!ostp::encodeUtf8(path, utf8)) {
        OSTLOG(ShellRequestLog(), ERROR, "Unable to convert from list");
        error_ = u"Unable to process file request, memory allocation failed.";
        return 0;
      }
      fileGroup.append(utf8);
    }
    OSTLOG(ShellRequestLog(), DEBUG, "Done with list iteration");
    // Reached with an empty list when no paths were given or none had a supported type.
    if (fileGroup.empty()) {
      error_ = u"Error, selected files cannot be accessed, invalid type for request.";
      OSTLOG(ShellRequestLog(), ERROR, "Invalid file types specified, nothing to process");
      return 0;
    }
    Json::Value object(Json::objectValue);
    object["cmd"] = command->cmd;
    object["ver"] = "V1";
    object["filegroup"] = fileGroup;
    // Written just when set, so the reader has to take a missing member as false.
    if (command->askwhere) object["askwhere"] = true;
    if (command->custom) {
      std::string display;
      // If the text cannot be converted, the member is left out and the request is still sent.
      if (ostp::encodeUtf8(command->display, display)) object["custom"] = display;
    }
    return WriteCommandFile(serialise(object), u"Error, unable to process file request.");
  } catch (...) {
    OSTLOG(ShellRequestLog(), ERROR, "exception in json handling");
    error_ = u"Error, unable to process file request.";
    return 0;
  }
}

int ShellRequest::WriteUriCommand(const std::list<std::u16string>& paths) {
  try {
    OSTLOG(ShellRequestLog(), DEBUG, "Retrieve file for URI");
    std::string utf8;
    // The limit counts UTF-8 bytes, not characters: a path of 258 bytes passes, one of 259 fails,
    // and a letter such as ü uses two.
    if (paths.empty() || !ostp::encodeUtf8(paths.front(), utf8) || utf8.size() + 1 > kUriPathBytes) {
      OSTLOG(ShellRequestLog(), ERROR, "Unable to convert file from list");
      // The caller shows the text: never an empty box, and a path too long is said to be so.
      error_ = !paths.empty() && utf8.size() + 1 > kUriPathBytes
                   ? u"Error, unable to process uri request: the item's path is longer than 258 bytes."
                   : u"Error, unable to process uri request.";
      return 0;
    }
    OSTLOG(ShellRequestLog(), DEBUG, "Done with list iteration");
    // The path is one parameter's value: encoded, no character of it can end the value or
    // start another parameter.
    Json::Value object(Json::objectValue);
    object["cmd"] = "URI";
    // The slashes are encoded as well: /a b becomes %2Fa%20b.
    object["uri"] = "openasset?path=" + percentEncode(utf8);
    object["ver"] = "V1";
    return WriteCommandFile(serialise(object), u"Error, unable to process uri request.");
  } catch (...) {
    OSTLOG(ShellRequestLog(), ERROR, "exception in json handling");
    error_ = u"Error, unable to process uri request.";
    return 0;
  }
}

int ShellRequest::WriteCommandFile(const std::string& line, const char16_t* errorText) {
  // The file is stored as a text file of its platform of origin would be: CR LF at the line end.
  std::string content = line;
  if (!content.empty() && content.back() == '\n') content.insert(content.size() - 1, "\r");
  // GenerateFileName takes a new request number on each pass, so a retry never asks for the same
  // name again.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char16_t name[kMaxPath];
    if (!GenerateFileName(name, kMaxPath)) {
      error_ = errorText;
      return 0;
    }
    const std::string native = ostp::toNative(name);
    // A name that is taken is never overwritten: another request's file may be waiting there.
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes open report a taken name as EEXIST; any other error ends the attempts.
    if (fd < 0 && errno == EEXIST) continue;
    bool ok = fd >= 0;
    // write may store less than it was given, so done marks where the next call continues. A
    // result of zero counts as failure, which keeps the loop from running forever.
    for (size_t done = 0; ok && done < content.size();) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      // A signal interrupted the call before any byte was written; the same piece is tried again.
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += size_t(n);
    }
    // close can be the first call to report that earlier writes failed, so its result counts too.
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      OSTLOG(ShellRequestLog(), ERROR, "unable to write command file %s", native.c_str());
      // Removes the partial file, so that no cut-off request stays in the commands folder.
      if (fd >= 0) ::unlink(native.c_str());
      error_ = errorText;
      return 0;
    }
    return 1;
  }
  OSTLOG(ShellRequestLog(), ERROR, "failed to generate file name");
  error_ = errorText;
  return 0;
}

// Needs commandsPath_ to be filled first. For process 812, its first request at 09:05:07.042 UTC
// gets the name /ext_812-0-090507042 below that folder.
int ShellRequest::GenerateFileName(char16_t* name, size_t size) {
  try {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char tail[64];
    std::snprintf(tail, sizeof tail, "/ext_%ld-%u-%02d%02d%02d%03d", long(::getpid()), requestNumber.fetch_add(1),
                  utc.tm_hour, utc.tm_min, utc.tm_sec, int(now.tv_usec / 1000));
    const std::u16string full = std::u16string(commandsPath_) + std::u16string(tail, tail + std::strlen(tail));
    if (full.size() + 1 > size) {
      OSTLOG(ShellRequestLog(), ERROR, "failed to generate file name");
      return 0;
    }
    std::char_traits<char16_t>::copy(name, full.c_str(), full.size() + 1);
    OSTLOG(ShellRequestLog(), DEBUG, "generated file name, %s", Narrow(full).c_str());
    return 1;
  } catch (...) {
    OSTLOG(ShellRequestLog(), ERROR, "exception generating file name");
    return 0;
  }
}

int ShellRequest::LaunchOstrel() {
  const long running = ostp::findProcessByName(kProgramName);
  // Zero counts as running too; just a negative result leads to a launch.
  if (running >= 0) {
    if (running == 0)
      OSTLOG(ShellRequestLog(), INFO, "Ostrel is already running 0");
    else
      OSTLOG(ShellRequestLog(), INFO, "Ostrel is already running");
    return 1;
  }
  OSTLOG(ShellRequestLog(), INFO, "Ostrel is not running, attempt launch");
  char16_t folder[kMaxPath];
  const bool found = ReadEnvironment("LocalAppData", folder);
  OSTLOG(ShellRequestLog(), DEBUG, "attempted localappdata retrieval");
  if (!found) {
    OSTLOG(ShellRequestLog(), ERROR, "attempted localappdata retrieval but failed");
    return 0;
  }
  const std::u16string program = std::u16string(folder) + u"/Ostrel/ostrel.exe";
  if (program.size() + 1 > kMaxPath) {
    OSTLOG(ShellRequestLog(), ERROR, "failed to generate file name");
    return 0;
  }
  OSTLOG(ShellRequestLog(), INFO, "Attempt to start Ostrel");
  std::string native;
  int err = 0;
  try {
    native = ostp::toNative(program);
    // The argument list holds the program's own path and nothing else; the request itself reaches
    // it through the command file.
    err = ostp::spawnDetached(native, {native});
  } catch (...) {
    // The exception becomes an error number, so a path that cannot be converted takes the same
    // failure route below as a failed start.
    err = EILSEQ;
  }
  if (err == 0) {
    OSTLOG(ShellRequestLog(), INFO, "CreateProcess for Ostrel successful");
    return 1;
  }
  error_ = u"Unable to start Ostrel process";
  OSTLOG(ShellRequestLog(), ERROR, "failed to start Ostrel process at path %s", Narrow(program).c_str());
  return 0;
}

void IssueOpenCommand(const char16_t* commandLine, ostp::WindowHandle window) {
  try {
    OSTLOG(ShellExtLog(), INFO, "execute open for file %s", Narrow(commandLine).c_str());
    const ostCommand open = OpenCommand();
    ShellRequest request;
    if (request.ProcessCommand(&open, {std::u16string(commandLine)})) {
      OSTLOG(ShellExtLog(), INFO, "open request succeeded");
    } else {
      // Without a window no box is shown and the failure is found in the log alone.
      if (window) ShowError(window, request.ErrorText().c_str());
      OSTLOG(ShellExtLog(), ERROR, "open request failed %s", Narrow(request.ErrorText()).c_str());
    }
  } catch (...) {
    OSTLOG(ShellExtLog(), ERROR, "Error processing open command");
  }
}

}  // namespace ostshell
