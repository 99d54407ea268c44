/*
 * Checks that an error number is turned into the system's reason followed by the number itself,
 * even for 0 and for a number the system does not know.
 */
#include "core/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kel::core {
namespace {

TEST(OsErrorText, ReasonThenNumber) {
  struct Case {
    int error;
    const char* text;
  };
  // The numbers and wording are those of Linux with glibc; ELOOP, for one, is not 40 everywhere.
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {ELOOP, "Too many levels of symbolic links (os error 40)"},
      {0, "Success (os error 0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_error_text(c.error), c.text) << c.error;
}

TEST(OsErrorText, UnknownNumberStillNamesIt) {
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
}  // namespace kel::core
