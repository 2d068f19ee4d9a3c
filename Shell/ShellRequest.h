#pragma once
// One request of the extension: the chosen command and its paths become a command file in the
// commands folder, and the desktop application is started when it is not running.
#include <list>
#include <string>

#include "Utils.h"
#include "ostplatform/msgbox.h"

namespace ostshell {

// The kinds of selected items, as bits.
enum TypeMask : int { kTypeEncrypted = 1, kTypePlain = 2, kTypeFolder = 4 };

struct ostCommand {
  std::string cmd;        // the command word (UTF-8)
  std::u16string display; // the menu text
  int supports = 0;       // TypeMask bits the command accepts
  int rejects = 0;        // TypeMask bits that rule it out
  bool custom = false;    // a command of the application's database: its text travels along
  bool askwhere = false;  // the application asks for a target folder
};

// The command that opening an encrypted file sends.
ostCommand OpenCommand();

class ShellRequest {
 public:
  int ProcessCommand(const ostCommand* command, std::list<std::u16string> paths);
  int GetCommandsPath();
  int WriteCommand(const ostCommand* command, const std::list<std::u16string>& paths);
  int WriteUriCommand(const std::list<std::u16string>& paths);
  int GenerateFileName(char16_t* name, size_t size);
  int LaunchOstrel();

  const std::u16string& ErrorText() const { return error_; }
  const char16_t* CommandsPath() const { return commandsPath_; }

 private:
  // Writes line into a new command file: 1, or 0 with errorText set.
  int WriteCommandFile(const std::string& line, const char16_t* errorText);

  char16_t commandsPath_[kMaxPath] = {};
  std::u16string error_;
};

// Sends the open command for commandLine, taken whole as one path.
void IssueOpenCommand(const char16_t* commandLine, ostp::WindowHandle window);

}  // namespace ostshell
