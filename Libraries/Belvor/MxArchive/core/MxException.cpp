/*
 * Carries a status code, an optional file name and the source position of a failure as a C++
 * exception. mxThrow() and mxThrowFile() build the object, record the source position and throw
 * it. Storing a name can fail for lack of memory; the main constructor, assignment and setSource()
 * swallow that, so the status survives without the text.
 */
#include "MxArchive/MxException.h"

#include "core/MxThrow.h"

MxException::MxException(uint32_t status, const char16_t* fileName)
    : status_(status), hasFileName_(0), sourceLine_(0) {
  if (fileName) {
    // Set before the copy, so hasFileName() stays true even if the name could not be stored.
    hasFileName_ = 1;
    try {
      fileName_.append(fileName);
    } catch (...) {
      fileName_.empty();
    }
  }
}

MxException::MxException(const MxException& other)
    : status_(other.status_),
      hasFileName_(other.hasFileName_),
      fileName_(other.fileName_),
      sourceFile_(other.sourceFile_),
      sourceLine_(other.sourceLine_) {}

MxException& MxException::operator=(const MxException& other) {
  if (this != &other) {
    status_ = other.status_;
    hasFileName_ = other.hasFileName_;
    // A failed string copy is swallowed; the status is already copied and the line still follows.
    try {
      fileName_ = other.fileName_;
      sourceFile_ = other.sourceFile_;
    } catch (...) {
    }
    sourceLine_ = other.sourceLine_;
  }
  return *this;
}

MxException::~MxException() = default;

uint32_t MxException::getStatus() const { return status_; }

bool MxException::hasFileName() const { return hasFileName_ != 0; }

const MxString& MxException::getFileName() const { return fileName_; }

const char16_t* MxException::getSourceFile() const {
  return sourceFile_.str() ? sourceFile_.str() : u"";
}

uint32_t MxException::getSourceLine() const { return sourceLine_; }

void MxException::setSource(const char* file, int32_t line) {
  // Converting the name takes memory. Out of memory, the conversion's own exception would
  // have its source set in turn, and so on until the stack ran out: that one goes without.
  static thread_local bool converting = false;
  try {
    sourceFile_.empty();
    if (file && !converting) {
      converting = true;
      sourceFile_.append(file, MxNpos, MxCodePage::Ansi);
      converting = false;
    }
  } catch (...) {
    // Left set, the flag would strip the source file from later exceptions on this thread.
    converting = false;
    sourceFile_.empty();
  }
  sourceLine_ = static_cast<uint32_t>(line);
}

// A null name becomes an empty one, so hasFileName() is true for a file exception built here.
MxFileException::MxFileException(uint32_t status, const char16_t* fileName, uint32_t systemError)
    : MxException(status, fileName ? fileName : u""), systemError_(systemError) {}

MxFileException::MxFileException(const MxFileException& other) = default;

MxFileException& MxFileException::operator=(const MxFileException& other) {
  MxException::operator=(other);
  systemError_ = other.systemError_;
  return *this;
}

MxFileException::~MxFileException() = default;

uint32_t MxFileException::getSystemError() const { return systemError_; }

void mxThrow(uint32_t status, const char* sourceFile, int32_t line) {
  MxException e(status);
  e.setSource(sourceFile, line);
  throw e;
}

void mxThrowFile(uint32_t status, const char16_t* fileName, uint32_t systemError,
                 const char* sourceFile, int32_t line) {
  MxFileException e(status, fileName, systemError);
  e.setSource(sourceFile, line);
  // A throw copies by static type, so the object must be declared as MxFileException for handlers
  // to get the system error.
  throw e;
}
