#pragma once
// The plain copy handler with scripted answers, for tests of resolution: a chosen text for
// successful copies, file-system errors for the next copies, chosen deletion flags, and a
// chosen name for paths under the temp folder (a name decrypted from a container).
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "plaincopyhandler.h"

namespace ostest {

class ScriptedHandler : public PlainCopyHandler {
 public:
  using PlainCopyHandler::PlainCopyHandler;

  std::pair<bool, std::u16string> copyFile(const std::u16string& source, const std::u16string& destination) override;
  // As a real handler keeps to it: a file under landing that is not the entry the pair saw
  // when it decided is left alone (kTargetChangedText).
  std::pair<bool, std::u16string> copyFileKnown(const std::u16string& source, const std::u16string& destination,
                                                const std::u16string& landing,
                                                const std::optional<ostp::FileStatus>* landingSeen) override;
  std::pair<bool, bool> doDelete(std::u16string path) override;
  std::u16string handleName(std::u16string path) override;
  std::u16string handleFileName(std::u16string path) override;

  // Text of a successful copy (empty: the pair's default message).
  std::u16string copyText;
  // Text of a failed copy: the handler's reason.
  std::u16string failText;
  // The next this many copies throw a file-system error (device busy) instead of copying.
  int failingCopies = 0;
  std::errc failure = std::errc::device_or_resource_busy;  // the error they throw
  // Runs as a scripted failure is thrown (someone changes a file meanwhile).
  std::function<void()> onFailure;
  int copyCalls = 0;
  // Deletion flags to answer instead of the real ones (the deletion still happens).
  std::optional<std::pair<bool, bool>> deleteFlags;
  // Names given to paths under the temp folder, in place of the plain handler's.
  std::function<std::u16string(const std::u16string&)> tempName;
  std::u16string tempRoot;
};

}  // namespace ostest
