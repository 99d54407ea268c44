/*
 * Builds the text of a BrowserError: a switch picks the fixed prefix of the kind, and `display`
 * joins it to the message.
 */
#include "browser/browser_error.h"

namespace kel::browser {

namespace {

const char* prefix(BrowserError::Kind kind) {
  switch (kind) {
    case BrowserError::Kind::screenshot_failed:
      return "Screenshot capture failed";
    case BrowserError::Kind::accessibility_tree_failed:
      return "Accessibility tree extraction failed";
    case BrowserError::Kind::navigation_failed:
      return "Navigation failed";
    case BrowserError::Kind::input_injection_failed:
      return "Input injection failed";
    case BrowserError::Kind::element_not_found:
      return "Element not found";
    case BrowserError::Kind::platform_internal:
      return "Platform internal error";
    case BrowserError::Kind::wait_timeout:
      return "Wait condition timed out";
    case BrowserError::Kind::browser_not_available:
      return "Browser not available";
    case BrowserError::Kind::not_supported:
      return "Not supported";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new kind lacks its prefix.
  return "Platform internal error";
}

}  // namespace

std::string BrowserError::display() const {
  // A message set on a timeout is ignored; joining an empty one would leave a trailing colon.
  if (kind == Kind::wait_timeout) return prefix(kind);
  return std::string(prefix(kind)) + ": " + message;
}

}  // namespace kel::browser
