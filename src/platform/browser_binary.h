// Where the Chromium-family browser of this machine is.
//
// `KEL_BROWSER_PATH`, when set and not blank, names the browser and is the
// only path tried. Otherwise the names chromium, chromium-browser,
// google-chrome, google-chrome-stable, microsoft-edge and
// microsoft-edge-stable are tried, in this order, each in every directory
// of `PATH` (the system's default search path when `PATH` is unset; empty
// entries, which would mean the working directory, are skipped). The first
// executable regular file found is the answer. Nothing is cached: every call
// looks afresh. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>

namespace kel::platform {

std::optional<std::string> find_browser_binary();

}  // namespace kel::platform
