#pragma once
// Whether a volume compares names case-sensitively: 1 yes (ext4 and most Linux volumes),
// 0 no (vfat, exfat, ntfs, cifs, or a casefolded folder), -1 the probe cannot tell.
#include <string>

namespace ostp {

int volumeCaseSensitivity(const std::string& nativePath);

// Tests run the case-folding behaviour on ordinary volumes with an override:
// 0 or 1 answers that for every path, -1 answers "cannot tell", kNoOverride ends it.
constexpr int kNoOverride = -2;
void setCaseSensitivityOverride(int answer);
int caseSensitivityOverride();

}  // namespace ostp
