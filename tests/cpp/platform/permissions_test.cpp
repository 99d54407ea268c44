/*
 * Tests the browser search and the permission answers against real files and the real process
 * environment. The fixture makes two directories, a and b, and each test fills them and points
 * PATH and KEL_BROWSER_PATH at them through ScopedEnv before it asks. The environment belongs to
 * the whole process, so the tests depend on these scopes ending in order and must not share a
 * process with threads that read it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/browser_binary.h"
#include "platform/permissions.h"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable (or unsets it, for none) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was not set is unset again and not left empty, as the two can mean different
  // things to a reader.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Holds the pointer only, so the name must outlive the scope; the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

class BrowserSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's tree. Removing
    // the tree first clears what a crashed run with the same id may have left.
    root_ = fs::path(::testing::TempDir()) / ("browsers-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The directory must exist already, so paths start with a/ or b/. The temporary stream closes at
  // the end of its statement, before the mode is set. The contents are the same in both cases; the
  // mode alone decides whether the file can be executed.
  std::string file(const std::string& relative, bool executable) {
    const fs::path path = root_ / relative;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path.string();
  }
  std::string dir(const char* name) { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(BrowserSearch, TakesTheFirstNameInOrderThatIsAnExecutableFileOnPath) {
  // An override in the caller's own environment would replace the search under test.
  ScopedEnv no_override("KEL_BROWSER_PATH", std::nullopt);
  file("a/chromium", false);                                 // not executable
  fs::create_directories(root_ / "a" / "chromium-browser");  // a directory
  const std::string chrome = file("b/google-chrome", true);
  const std::string edge = file("a/microsoft-edge", true);
  {
    // The two leading colons make empty entries, which neither end the search nor give a hit. The
    // result is google-chrome from b although a, listed earlier, holds microsoft-edge: each name
    // is tried in all directories before the next name.
    ScopedEnv path("PATH", "::" + dir("a") + ":" + dir("b"));
    EXPECT_EQ(find_browser_binary(), chrome);  // names before directories
  }
  {
    // In a, chromium lacks the execute bit and chromium-browser is a directory; both are passed
    // over and the search goes on to microsoft-edge.
    ScopedEnv path("PATH", dir("a"));
    EXPECT_EQ(find_browser_binary(), edge);
  }
  {
    ScopedEnv path("PATH", "");
    EXPECT_EQ(find_browser_binary(), std::nullopt);
  }
}

TEST_F(BrowserSearch, ANonBlankOverrideIsTheOnlyPathTried) {
  const std::string chromium = file("a/chromium", true);
  const std::string custom = file("b/my-browser", true);
  ScopedEnv path("PATH", dir("a"));
  // my-browser is not a name the search knows and b is not on PATH, so the first case can come
  // only from the override. A missing file or a directory gives nothing, although a/chromium would
  // be found on PATH. A blank or empty override counts as none, and the search runs.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {custom, custom},         {dir("b") + "/absent", std::nullopt},
      {dir("b"), std::nullopt}, {" \t", chromium},
      {"", chromium},
  };
  for (const auto& [override_path, expected] : cases) {
    ScopedEnv named("KEL_BROWSER_PATH", override_path);
    EXPECT_EQ(find_browser_binary(), expected) << override_path.value_or("");
  }
}

std::string text_of(const JsonAnswer& answer) {
  return answer ? json::to_compact(*answer) : "error " + answer.error();
}

TEST_F(BrowserSearch, StatusAndExplanationFollowTheRulesOfEachDomain) {
  const std::string browser = file("a/chromium", true);
  // b is empty, so the browser in a can be reached through the override alone, which is how the
  // first two cases differ.
  ScopedEnv path("PATH", dir("b"));
  auto& backend = platform_permission_backend();
  constexpr const char* kNotApplicable =
      R"("fix":null,"message":"Not applicable on Linux for this domain.","status":"not_applicable")";
  struct Case {
    std::optional<std::string> override_path;
    std::string domain;
    std::string explained;  // between "domain" and "target_bundle_id"
  };
  const Case cases[] = {
      {browser, "browser", R"("fix":null,"message":"Granted.","status":"granted")"},
      {std::nullopt, "browser",
       R"("fix":"Install Chromium (Debian package chromium) or Google Chrome, or set )"
       R"(KEL_BROWSER_PATH.","message":"No Chrome/Chromium/Edge binary found in standard )"
       R"(locations.","status":"denied")"},
      {std::nullopt, "screen_capture", R"("fix":null,"message":"Granted.","status":"granted")"},
      {std::nullopt, "contacts", kNotApplicable},
      {std::nullopt, "calendar", kNotApplicable},
      {std::nullopt, "mail", kNotApplicable},
      {std::nullopt, "accessibility", kNotApplicable},
      {std::nullopt, "automation", kNotApplicable},
      {std::nullopt, "camera", kNotApplicable},
      {std::nullopt, "microphone", kNotApplicable},
      {std::nullopt, "health_read", kNotApplicable},
  };
  for (const auto& c : cases) {
    ScopedEnv named("KEL_BROWSER_PATH", c.override_path);
    // The target is echoed in the answer, null when absent, and does not change the verdict.
    for (const std::optional<std::string>& target :
         {std::optional<std::string>(), std::optional<std::string>("com.example.x")}) {
      const std::string target_json = target ? "\"" + *target + "\"" : "null";
      // The status answer is the explanation without fix and message. Keys are sorted, so the part
      // from "status" on is just what remains, for example "status":"granted".
      const std::string status = c.explained.substr(c.explained.find("\"status\""));
      EXPECT_EQ(text_of(permission_explain_json(backend, c.domain, target)),
                R"({"domain":")" + c.domain + "\"," + c.explained + R"(,"target_bundle_id":)" +
                    target_json + "}");
      EXPECT_EQ(text_of(permission_status_json(backend, c.domain, target)),
                R"({"domain":")" + c.domain + "\"," + status + R"(,"target_bundle_id":)" +
                    target_json + "}");
    }
  }
}

TEST(Permissions, OnlyTheTenExactNamesAreDomains) {
  auto& backend = platform_permission_backend();
  // One near miss of each sort: wrong case, trailing space, empty, a shortened name and a hyphen
  // for an underscore. Status and explanation must refuse them with the same text.
  for (const std::string bad : {"Browser", "browser ", "", "health", "screen-capture"}) {
    const std::string expected =
        R"(error {"code":"invalid_domain","message":"unknown permission domain: )" + bad + "\"}";
    EXPECT_EQ(text_of(permission_status_json(backend, bad, std::nullopt)), expected);
    EXPECT_EQ(text_of(permission_explain_json(backend, bad, "t")), expected);
  }
  // The unknown name is quoted back in the message, so its quote and newline have to be escaped
  // there.
  EXPECT_EQ(text_of(permission_status_json(backend, "a\"b\n", std::nullopt)),
            R"(error {"code":"invalid_domain","message":"unknown permission domain: a\"b\n"})");
  // The list keeps an order of its own; unlike object keys, it is not sorted.
  EXPECT_EQ(json::to_compact(permission_domains_json(backend)),
            R"({"domains":["browser","contacts","calendar","mail","accessibility",)"
            R"("screen_capture","automation","camera","microphone","health_read"]})");
}

}  // namespace
}  // namespace kel::platform
