/*
 * Checks the translation between errno values and Windows error codes with a table and a round
 * trip.
 */
#include "ostplatform/winerror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(WinError, ErrnoMapping) {
  const struct {
    int err;
    // One errno may need two codes: ENOENT is 2 when the file is missing but 3 when the path is.
    uint32_t file;
    uint32_t path;
  } cases[] = {
      {ENOENT, 2, 3},   {ENOTDIR, 3, 3},   {EACCES, 5, 5},     {EPERM, 5, 5},   {EEXIST, 183, 183},
      {ENOTEMPTY, 145, 145}, {ENOSPC, 112, 112}, {ENAMETOOLONG, 206, 206}, {EAGAIN, 32, 32},
      {EXDEV, 17, 17},  {EROFS, 19, 19},   {EFBIG, 223, 223}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostp::win32FromErrno(c.err), c.file) << c.err;
    EXPECT_EQ(ostp::win32PathFromErrno(c.err), c.path) << c.err;
  }
  // Back to the errno whose text tells the user what happened; 0 for the others.
  for (const int err : {ENOSPC, EFBIG, EMFILE, ENOMEM, EIO, EROFS})
    EXPECT_EQ(ostp::errnoFromWin32(ostp::win32FromErrno(err)), err) << err;
  // EACCES maps to 5, yet 5 leads back to no errno.
  EXPECT_EQ(ostp::errnoFromWin32(ostp::win32FromErrno(EACCES)), 0);
  EXPECT_TRUE(ostp::isNotFoundErrno(ENOENT));
  EXPECT_TRUE(ostp::isNotFoundErrno(ENOTDIR));
  EXPECT_FALSE(ostp::isNotFoundErrno(EACCES));
}

}  // namespace
