// How the tools name a failed system call in their messages.
#pragma once

#include <string>

namespace tools {

// "what: " and the text of the current errno ("semget: No space left on device").
std::string errno_text(const std::string &what);

}  // namespace tools
