/*
 * Reads a browser's error output line by line and boils it down to one reason. drain_launch_log
 * reads the pipe in pieces and launch_log_reason takes a finished text; both pass whole lines
 * through add_lines to a ReasonFinder, and then the unterminated rest.
 */
#include "browser/devtools/launch_log.h"

#include <array>
#include <optional>
#include <span>

#include "core/unicode.h"

namespace kel::browser::devtools {

namespace {

constexpr std::string_view kFatalMark = ":FATAL:";

// What is kept of the lines seen so far.
class ReasonFinder {
 public:
  void add(std::string_view line) {
    line = core::trim_white_space(line);
    if (line.empty()) return;
    if (!fatal_) {
      const std::size_t mark = line.find(kFatalMark);
      // For "[1:2:3:FATAL:a.cc:5] No display" the search for "] " starts at the mark, and "No
      // display" is kept. A mark without "] " after it leaves the line an ordinary one.
      const std::size_t end = mark == std::string_view::npos ? mark : line.find("] ", mark);
      if (end != std::string_view::npos) fatal_ = kept(line.substr(end + 2));
    }
    if (!fatal_) last_ = kept(line);
  }
  std::string reason() const { return fatal_.value_or(last_); }

 private:
  static std::string kept(std::string_view line) {
    // The cut counts bytes and can split a character, which the lossy decoding then absorbs.
    return core::decode_utf8_lossy(line.substr(0, kLaunchLogLineBytes));
  }
  std::optional<std::string> fatal_;
  std::string last_;
};

// Feeds the complete lines of `text` to the finder and returns the rest.
std::string_view add_lines(ReasonFinder& finder, std::string_view text) {
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    finder.add(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return text;
}

}  // namespace

std::string launch_log_reason(std::string_view text) {
  ReasonFinder finder;
  finder.add(add_lines(finder, text));
  return finder.reason();
}

async::Task<std::string> drain_launch_log(process::PipeReader pipe) {
  ReasonFinder finder;
  std::string partial;  // an unfinished line, its first kLaunchLogLineBytes
  std::array<char, 4096> buffer;
  while (true) {
    auto read = co_await pipe.read_some(std::span(buffer));
    if (!read || *read == 0) break;
    partial.append(buffer.data(), *read);
    // The rest is a view into partial, so it is copied before partial is overwritten.
    const std::string rest(add_lines(finder, partial));
    partial = rest.substr(0, kLaunchLogLineBytes);
  }
  // The last line may have ended without a newline.
  finder.add(partial);
  co_return finder.reason();
}

}  // namespace kel::browser::devtools
