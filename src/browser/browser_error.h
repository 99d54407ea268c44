// BrowserError: the error of every browser backend operation.
//
// Each kind displays as its fixed prefix, a colon, a blank and the message
// ("Browser not available: Page closed"); `wait_timeout` displays its prefix
// alone. Callers put their own template around `display()` when they need
// one; the text is handed on unchanged.
#pragma once

#include <string>

namespace kel::browser {

struct BrowserError {
  enum class Kind {
    screenshot_failed,
    accessibility_tree_failed,
    navigation_failed,
    input_injection_failed,
    element_not_found,
    platform_internal,
    wait_timeout,
    browser_not_available,
    not_supported,
  };

  Kind kind = Kind::platform_internal;
  std::string message;

  std::string display() const;

  static BrowserError screenshot_failed(std::string m) {
    return {Kind::screenshot_failed, std::move(m)};
  }
  static BrowserError accessibility_tree_failed(std::string m) {
    return {Kind::accessibility_tree_failed, std::move(m)};
  }
  static BrowserError navigation_failed(std::string m) {
    return {Kind::navigation_failed, std::move(m)};
  }
  static BrowserError input_injection_failed(std::string m) {
    return {Kind::input_injection_failed, std::move(m)};
  }
  static BrowserError element_not_found(std::string m) {
    return {Kind::element_not_found, std::move(m)};
  }
  static BrowserError platform_internal(std::string m) {
    return {Kind::platform_internal, std::move(m)};
  }
  static BrowserError wait_timeout() { return {Kind::wait_timeout, {}}; }
  static BrowserError browser_not_available(std::string m) {
    return {Kind::browser_not_available, std::move(m)};
  }
  static BrowserError not_supported(std::string m) { return {Kind::not_supported, std::move(m)}; }
};

// The poison texts of the blocking locks. C++ locks cannot be poisoned, so
// these never occur; they are kept for callers that match on them.
inline constexpr const char* kPoisonText = "poisoned lock: another task failed inside";

}  // namespace kel::browser
