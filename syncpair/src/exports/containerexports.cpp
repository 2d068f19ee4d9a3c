// The container functions, exported under their plain names. The functions themselves turn
// every failure into their result; the exports add the refusal of null paths (which would
// otherwise name the current folder or nothing at all) and keep anything thrown on the way in
// or out from reaching the host.
#include <utility>

#include "copy/containers.h"
#include "foundation/exportguard.h"
#include "ostsyncpair.h"

using Ostrel::guardedExport;
using Ostrel::nullArgument;

namespace {

// The result of a container function for a bad argument or a failure outside it.
constexpr int kFailure = 2;
// The same for the member reads.
constexpr int kReadFailure = -3;

// Ties the guard to kFailure, so a body that throws gives the host 2. The member reads call
// guardedExport themselves because their failure value is -3.
template <typename F>
int run(const char* name, F&& body) {
  return guardedExport(name, kFailure, std::forward<F>(body));
}

bool nullPaths(const char* name, const void* first, const char* firstName, const void* second,
               const char* secondName) {
  // The || stops at the first null: with both paths null, only the first is passed to
  // nullArgument.
  return nullArgument(name, first, firstName) || nullArgument(name, second, secondName);
}

}  // namespace

// Only the paths are tested here. A null password is passed on as it came, so Ostrel::zipenc
// decides what it means.
OST_EXPORT int zipenc(const char* source, const char* archive, const char* password) {
  if (nullPaths("zipenc", source, "source", archive, "archive")) return kFailure;
  return run("zipenc", [&] { return Ostrel::zipenc(source, archive, password); });
}

// Only the paths are wide; the password stays a byte string, as in the narrow form.
OST_EXPORT int zipenc_w(const char16_t* source, const char16_t* archive, const char* password) {
  if (nullPaths("zipenc_w", source, "source", archive, "archive")) return kFailure;
  return run("zipenc_w", [&] { return Ostrel::zipenc_w(source, archive, password); });
}

// metaFile and compress go through untested: a null metaFile is not refused here, unlike a null
// source or archive.
OST_EXPORT int zipenc_meta(const char* source, const char* archive, const char* password,
                           const char* metaFile, int compress) {
  if (nullPaths("zipenc_meta", source, "source", archive, "archive")) return kFailure;
  return run("zipenc_meta",
             [&] { return Ostrel::zipenc_meta(source, archive, password, metaFile, compress); });
}

OST_EXPORT int zipenc_meta_w(const char16_t* source, const char16_t* archive, const char* password,
                             const char16_t* metaFile, int compress) {
  if (nullPaths("zipenc_meta_w", source, "source", archive, "archive")) return kFailure;
  return run("zipenc_meta_w",
             [&] { return Ostrel::zipenc_meta_w(source, archive, password, metaFile, compress); });
}

OST_EXPORT int zipdec(const char* archive, const char* folder, const char* password) {
  if (nullPaths("zipdec", archive, "archive", folder, "folder")) return kFailure;
  return run("zipdec", [&] { return Ostrel::zipdec(archive, folder, password); });
}

// The last argument is accepted but not read, so the work is the same as zipdec's; only the name
// given to the null test and the guard differs.
OST_EXPORT int zipdec_meta(const char* archive, const char* folder, const char* password,
                           const char*) {
  if (nullPaths("zipdec_meta", archive, "archive", folder, "folder")) return kFailure;
  return run("zipdec_meta", [&] { return Ostrel::zipdec(archive, folder, password); });
}

OST_EXPORT int zipdec_w(const char16_t* archive, const char16_t* folder, const char* password) {
  if (nullPaths("zipdec_w", archive, "archive", folder, "folder")) return kFailure;
  return run("zipdec_w", [&] { return Ostrel::zipdec_w(archive, folder, password); });
}

// Unlike the narrow form, this one hands its last argument on, and a null metaName reaches
// Ostrel::zipdec_meta_w unchanged.
OST_EXPORT int zipdec_meta_w(const char16_t* archive, const char16_t* folder, const char* password,
                             const char16_t* metaName) {
  if (nullPaths("zipdec_meta_w", archive, "archive", folder, "folder")) return kFailure;
  return run("zipdec_meta_w",
             [&] { return Ostrel::zipdec_meta_w(archive, folder, password, metaName); });
}

OST_EXPORT int get_zip_meta(const char* archive, const char* member, const char* folder, char** out) {
  // out must be tested before anything else because the next statement writes through it. That
  // write comes before the archive test so that a refusal leaves no stale pointer: a null archive
  // with a valid out gives -3 and *out null. The old value of *out is overwritten, not freed, so a
  // caller reusing the variable must deal with an earlier result first.
  if (nullArgument("get_zip_meta", out, "out")) return kReadFailure;
  *out = nullptr;
  if (nullArgument("get_zip_meta", archive, "archive")) return kReadFailure;
  // member and folder are not tested here; nulls in them are left to Ostrel::get_zip_meta.
  return guardedExport("get_zip_meta", kReadFailure,
                       [&] { return Ostrel::get_zip_meta(archive, member, folder, out); });
}

OST_EXPORT int get_zip_meta_w(const char16_t* archive, const char16_t* member, const char16_t* folder,
                              char** out) {
  // The same order as in get_zip_meta: test out, clear *out, then test archive, so each return
  // after the first finds *out already initialised.
  if (nullArgument("get_zip_meta_w", out, "out")) return kReadFailure;
  *out = nullptr;
  if (nullArgument("get_zip_meta_w", archive, "archive")) return kReadFailure;
  return guardedExport("get_zip_meta_w", kReadFailure,
                       [&] { return Ostrel::get_zip_meta_w(archive, member, folder, out); });
}

// Here the metadata file is required: a null metaFile gives 2 before the archive is touched,
// whereas zipenc_meta_w lets one through.
OST_EXPORT int zip_update_meta_w(const char16_t* archive, const char16_t* metaFile) {
  if (nullPaths("zip_update_meta_w", archive, "archive", metaFile, "metaFile")) return kFailure;
  return run("zip_update_meta_w", [&] { return Ostrel::zip_update_meta_w(archive, metaFile); });
}
