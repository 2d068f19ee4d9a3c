// The toolkit's exports as a host sees them: the value classes and conversions are in the
// shared library's dynamic symbol table, its internals and the platform layer are not.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Lists the demangled names that the library defines in its dynamic symbol table. The set is empty
// when the command can't be started, and also when nm or the library is missing, since the error
// text is thrown away; the caller has to check for that.
std::set<std::string> dynamicSymbols() {
  const std::string lib = OST_BINARY_DIR "/Libraries/Belvor/MxArchive/libMxArchive88u.so";
  // The option D picks the dynamic table, C demangles the names, and --defined-only leaves out
  // symbols that the library merely imports from others.
  const std::string cmd = "nm -DC --defined-only '" + lib + "' 2>/dev/null";
  std::set<std::string> names;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // "address type name": keep the name.
    const size_t first = s.find(' ');
    // Only the first two spaces separate columns, because demangled names contain spaces
    // themselves. In "00012340 T MxDate::getDosDateTime() const" they are at 8 and 10, and the
    // name starts at 11. A line without a second space is skipped.
    const size_t second = first == std::string::npos ? first : s.find(' ', first + 1);
    if (second != std::string::npos) names.insert(s.substr(second + 1));
  }
  pclose(p);
  return names;
}

// Looks for a part inside the names rather than for a whole name, so an internal is found whatever
// its scope or parameters are.
bool anyContains(const std::set<std::string>& names, const std::string& part) {
  for (const std::string& n : names)
    if (n.find(part) != std::string::npos) return true;
  return false;
}

TEST(Exports, ValueClassesAndConversionsAreExportedInternalsAreNot) {
  const std::set<std::string> names = dynamicSymbols();
  // This has to stop the test: with an empty set the checks for internals further down would all
  // pass without having looked at anything.
  ASSERT_FALSE(names.empty()) << "libMxArchive88u.so not built or nm missing";
  const char* const exported[] = {
      "MxException::MxException(unsigned int, char16_t const*)",
      "MxException::~MxException()",
      "MxException::setSource(char const*, int)",
      "MxFileException::getSystemError() const",
      "typeinfo for MxException",
      "typeinfo for MxFileException",
      "MxString::MxString(MxString const&)",
      "MxString::MxString(char const*, unsigned int, unsigned int)",
      "MxString::MxString()",
      "MxString::append(char const*, unsigned int, unsigned int)",
      "MxString::append(char16_t const*, unsigned int)",
      "MxString::truncate(unsigned int)",
      "MxString::compareIgnoreCase(char16_t const*, char16_t const*, unsigned int)",
      "MxBuffer::MxBuffer()",
      "MxBuffer::~MxBuffer()",
      "MxBuffer::operator=(MxBuffer const&)",
      "MxBuffer::allocate(unsigned int, bool)",
      "MxBuffer::release()",
      "MxDate::getDosDateTime() const",
      "MxDate::MxDate(unsigned short, unsigned short)",
      "MxDateSpan::getDays() const",
      "MxStat::getName()",
      "MxStat::copy(MxStat const&)",
      "MxCompressMethod::setLevel(unsigned short)",
      "MxCompressMethod::save(void*, unsigned int, unsigned int)",
      "MxObjBaseMT::~MxObjBaseMT()",
      "mxUnicode2Code(MxBuffer&, char16_t const*, unsigned int, unsigned int*, unsigned int)",
      "mxCode2Unicode(MxBuffer&, char const*, unsigned int, unsigned int)",
      "mxMultiStringEncode(char16_t*, char16_t const*, char16_t)",
      "mxMultiStringDecode(char16_t*, char16_t const*, char16_t)",
      "mxSetAnsiCodePage(unsigned int)",
  };
  // Names are compared whole, with parameter types and const, so changing a signature fails here
  // just as dropping the export does. The spelling must be the one nm prints, such as "unsigned
  // int" for a 32-bit count.
  for (const char* name : exported) EXPECT_TRUE(names.count(name)) << name;

  const char* const internal[] = {
      "certlibWideToMultiByte", "certlibMultiByteToWide", "formatUInt32", "storeUInt64",
      "mxResolveCodePage",      "mxCompressMethodTable",  "mxLibraryLoad", "CriticalSection",
      "MxStringObject",         "mxThrow",                "ostp::",
  };
  // A part also matches inside a parameter list or a template argument, so an exported function
  // that takes one of these internal types fails the check too.
  for (const char* part : internal) EXPECT_FALSE(anyContains(names, part)) << part;
}

}  // namespace
