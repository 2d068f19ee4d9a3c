#pragma once
// The stub library: an encrypted ZIP archive of stubs, found through the settings (or given
// by path), opened with the library passwords from the settings, and vouched for by a list of
// stub hashes that only the administrator can change. Opening happens before every lookup
// until it succeeds; a library that cannot be opened finds nothing.
#include <memory>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxSfx.h"
#include "MxArchive/MxString.h"
#include "zip/ZipSfxEngine.h"

class ZipSfxLibrary : public MxObjectImpl<MxZipSfxLibrary> {
 public:
  static MxPtr<ZipSfxLibrary> create(MxObject* session, const char16_t* path);

  void* getInterface(uint32_t id) override;
  void getEngines(MxPtr<MxObjectIterator<MxZipSfxEngine>>& out) override;
  void getEngine(MxPtr<MxZipSfxEngine>& out, const char16_t* name) override;
  void getEngineById(MxPtr<MxZipSfxEngine>& out, uint32_t id) override;
  void createOptions(MxPtr<MxZipSfxOptions>& out, MxZipSfxEngine* engine) override;

  bool isOpen() const { return static_cast<bool>(archive_); }

 private:
  ZipSfxLibrary() = default;
  bool open();
  MxPtr<MxZipSfxEngine> makeEngine(MxArchiveItem* item);

  MxPtr<MxObject> session_;
  MxString path_;
  MxPtr<MxArchiveContext> context_;
  MxPtr<MxExtractArchiveFile> archive_;
  MxPtr<MxObjectIterator<MxZipSfxEngine>> cached_;
  std::shared_ptr<const ZipSfxHashList> hashes_;
};
