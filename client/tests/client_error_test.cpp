/*
 * Checks the display and debug text of each ClientError variant, and that io() passes an IoError's
 * text through unchanged. Also checks that to_error() keeps the display text and reports no
 * causes.
 */
#include "client/client_error.hpp"

#include <gtest/gtest.h>

#include <string>

using client::ClientError;
using platform::IoError;

namespace {

// Built by a helper so the expected value can be recreated for the equality check in the loop.
IoError no_driver() { return IoError::custom(platform::ErrorKind::NotFound, "No driver found"); }

TEST(ClientError, DisplayAndDebugOfEveryVariant) {
  const IoError os = IoError::from_os(5);  // access denied
  struct Case {
    ClientError error;
    std::string display;
    std::string debug;
  };
  // Every variant except open_or_create_tap wraps os. The expected debug text is the variant name
  // around the inner error's debug text.
  const Case cases[] = {
      {ClientError::io(os), os.display(), "Io(" + os.debug() + ")"},
      {ClientError::open_or_create_tap(no_driver()), "Failed to open or create TAP: No driver found",
       "OpenOrCreateTap(Custom { kind: NotFound, error: \"No driver found\" })"},
      {ClientError::turn_on_tap(os), "Failed to turn on TAP: " + os.display(), "TurnOnTap(" + os.debug() + ")"},
      {ClientError::set_ip(os), "Failed to set IP to TAP: " + os.display(), "SetIp(" + os.debug() + ")"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's expected display text.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // No variant reports a source; io_error returns the wrapped error instead.
    EXPECT_EQ(c.error.source(), nullptr);
    EXPECT_EQ(c.error.io_error(), c.error.kind() == ClientError::Kind::OpenOrCreateTap ? no_driver() : os);
  }
}

TEST(ClientError, IoIsTransparentForEveryKindOfIoError) {
  // The operating-system form carries " (os error N)" and an HRESULT shows negative.
  const IoError errors[] = {IoError::from_os(2), IoError::from_win32_hresult(1168), no_driver(),
                            IoError::from_kind(platform::ErrorKind::TimedOut)};
  // Covers the OS, HRESULT, custom and kind-only forms of IoError.
  for (const auto& e : errors) {
    EXPECT_EQ(ClientError::io(e).display(), e.display());
  }
  EXPECT_NE(IoError::from_win32_hresult(1168).display().find("(os error -2147023728)"), std::string::npos);
}

TEST(ClientError, AsGeneralErrorDisplaysTheSame) {
  const auto error = ClientError::open_or_create_tap(no_driver());
  // The general error keeps the display text without listing the inner error as a separate cause.
  const base::Error general = error.to_error();
  EXPECT_EQ(general.display(), "Failed to open or create TAP: No driver found");
  EXPECT_TRUE(general.causes().empty());
}

}  // namespace
