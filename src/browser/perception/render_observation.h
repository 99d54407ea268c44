// The observation summary: a perception written as short plain text for a
// language-model agent (warnings, the visible text, the interactive elements
// with the ids that click and type take).
//
// The text is a pure function of the perception's elements and its modal,
// cookie-banner and loading signals. It is always valid UTF-8: long names
// are cut on character boundaries (visible text above 80 bytes to at most 77
// plus "...", element names above 40 bytes to at most 37 plus "..."). At
// most 50 element lines are written, then a count of the rest.
#pragma once

#include <string>
#include <vector>

#include "browser/perception/pipeline.h"

namespace kel::browser {

// Enabled elements of an interactive kind with a positive size, in rank order.
std::vector<const PageElement*> interactive_elements(const std::vector<PageElement>& elements);

std::string render_observation(const PagePerception& perception);

}  // namespace kel::browser
