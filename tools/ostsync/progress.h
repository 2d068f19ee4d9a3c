#pragma once
// The host's progress line: while a sync pass runs on a terminal, one line on the standard
// error stream, redrawn in place a few times a second, says how many files and bytes of the
// pass are done, at what rate, and which file the engine is at.
//
// The engine tells nothing during a pass, so the host works it out from the outside: before
// the pass it compares both pair folders with the state files (a file that is new or whose
// time differs from its record will be copied: that is the pass's total), and while the pass
// runs it watches both trees (inotify): a file that takes its name on one side is the copy of
// the pending file of the same plain name on the other side; the file last opened among the
// pending ones is the current one.
#include <functional>
#include <memory>
#include <string>

namespace ostsynchost {

// Writes text and a line end on the standard error stream; a progress line on the screen is
// erased first and drawn again at its next redraw.
void printLine(const std::string& text);

// The text with its control characters (a line end, the escape that starts a terminal's
// command) shown as \xNN: a file name may hold any of them, and printed as they are they would
// break the line or drive the terminal.
std::string terminalSafe(const std::string& text);

// --progress / --no-progress / neither: on, off, on when the standard error stream is a terminal.
enum class ProgressMode { Auto, On, Off };

// Whether a pass shows a progress line: never with --json.
bool progressShown(ProgressMode mode, bool json);

struct ProgressPair {
  std::string inside, outside;         // absolute, no "/" at the end
  std::string insideState, outsideState;  // the two state files
  // The plain name of a file name met outside ("" when it names no container): the
  // ".ostrel" suffix taken off, an encrypted name decrypted.
  std::function<std::string(const std::string&)> plainName;
};

// One pass's progress line: shown from construction (a pass with nothing to copy only after a
// short wait, so that a quick one draws nothing) until destruction, which erases it.
class PassProgress {
 public:
  explicit PassProgress(const ProgressPair& pair);
  ~PassProgress();
  PassProgress(const PassProgress&) = delete;
  PassProgress& operator=(const PassProgress&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The line for the figures given (exposed for its format): "3/10 files, 1.2 MiB of 4.0 MiB,
// 512 KiB/s, 2 files/s: sub/name", cut to width columns.
std::string progressText(long filesDone, long filesTotal, unsigned long long bytesDone, unsigned long long bytesTotal,
                         double bytesPerSecond, double filesPerSecond, const std::string& current, size_t width);

}  // namespace ostsynchost
