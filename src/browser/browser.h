// browser: browser automation and perception. The browse-script runner keeps one Chromium
// session per runtime and runs scripts of steps on its page (browse_script_runner.h), through
// the backend's operations (browser_backend.h, chromium_backend.h) over the browser's
// DevTools pipe (devtools/); perception/ turns an accessibility snapshot into ranked elements
// and a summary.
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   browser/browse_script_runner.h
#pragma once
