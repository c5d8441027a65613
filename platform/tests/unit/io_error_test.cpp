#include "platform/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/win32_error_codes.hpp"

namespace {
using platform::ErrorKind;
using platform::IoError;

TEST(IoError, OsErrorDisplayAndDebug) {
  auto e = IoError::from_os(platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(e.display(), "The system cannot find the file specified. (os error 2)");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.debug(), "Os { code: 2, kind: NotFound, message: \"The system cannot find the file specified.\" }");
}

TEST(IoError, HresultFormIsNegativeAndNeverNotFound) {
  EXPECT_EQ(platform::hresult_from_win32(2), static_cast<std::int32_t>(0x80070002u));
  EXPECT_EQ(platform::hresult_from_win32(0), 0);
  EXPECT_EQ(platform::hresult_from_win32(-5), -5);
  auto e = IoError::from_win32_hresult(platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(e.kind(), ErrorKind::Uncategorized);
  EXPECT_EQ(e.display(), "The system cannot find the file specified. (os error -2147024894)");
}

TEST(IoError, CustomAndBareKind) {
  auto custom = IoError::custom(ErrorKind::NotFound, "Device not found");
  EXPECT_EQ(custom.display(), "Device not found");
  EXPECT_EQ(custom.debug(), "Custom { kind: NotFound, error: \"Device not found\" }");
  auto bare = IoError::from_kind(ErrorKind::NotFound);
  EXPECT_EQ(bare.display(), "entity not found");
  EXPECT_EQ(bare.debug(), "Kind(NotFound)");
}

TEST(IoError, HostErrnoMapsToWindowsCodes) {
  EXPECT_EQ(IoError::from_errno(EADDRNOTAVAIL).raw_os_error(), platform::WSAEADDRNOTAVAIL);
  EXPECT_EQ(IoError::from_errno(EADDRNOTAVAIL).kind(), ErrorKind::AddrNotAvailable);
  EXPECT_EQ(IoError::from_errno(EACCES).raw_os_error(), platform::ERROR_ACCESS_DENIED);
  // An errno without a Windows counterpart keeps the host's text.
  auto odd = IoError::from_errno(ENOTBLK);
  EXPECT_NE(odd.display().find("Block device required"), std::string::npos) << odd.display();
}

// Callers that speak the host's codes read the errno an error was made of;
// it is no part of the error as Windows would report it.
TEST(IoError, KeepsTheHostErrnoItWasMadeOf) {
  EXPECT_EQ(IoError::from_errno(EAGAIN).host_errno(), EAGAIN);
  EXPECT_EQ(IoError::from_errno(ENOTBLK).host_errno(), ENOTBLK);
  errno = EMSGSIZE;
  EXPECT_EQ(IoError::last_errno().host_errno(), EMSGSIZE);
  EXPECT_EQ(IoError::from_os(platform::ERROR_ACCESS_DENIED).host_errno(), std::nullopt);
  EXPECT_EQ(IoError::custom(ErrorKind::Other, "x").host_errno(), std::nullopt);
  // EACCES and EPERM are both "access denied" to Windows.
  EXPECT_EQ(IoError::from_errno(EACCES), IoError::from_errno(EPERM));
  EXPECT_EQ(IoError::from_errno(EACCES), IoError::from_os(platform::ERROR_ACCESS_DENIED));
  EXPECT_EQ(IoError::from_errno(EACCES).display(), IoError::from_os(platform::ERROR_ACCESS_DENIED).display());
}
// Host failures keep their cause in both forms the program stores codes in:
// a fitting Windows code where there is one, the host's own text otherwise.
TEST(IoError, HostErrnoKeepsItsCauseInHresultFormToo) {
  struct Case {
    int err;
    std::int32_t code;
    std::string text;
  };
  const Case cases[] = {
      {EROFS, platform::ERROR_WRITE_PROTECT, "The media is write protected."},
      {EBADFD, platform::ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
      {ENOSPC, platform::ERROR_DISK_FULL, "There is not enough space on the disk."},
      {ELOOP, 0, "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    const auto plain = IoError::from_errno(c.err);
    if (c.code != 0) {
      EXPECT_EQ(plain.raw_os_error(), c.code) << c.err;
    }
    const auto hresult = IoError::from_win32_hresult(*plain.raw_os_error());
    EXPECT_TRUE(plain.display().starts_with(c.text + " (os error ")) << plain.display();
    EXPECT_TRUE(hresult.display().starts_with(c.text + " (os error ")) << hresult.display();
    EXPECT_NE(hresult.kind(), ErrorKind::NotFound) << c.err;
  }
}
}  // namespace
