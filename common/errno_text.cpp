/*
 * Joins a caller's label with the text of the current errno.
 */
#include "errno_text.h"

#include <errno.h>
#include <string.h>

namespace tools {

std::string errno_text(const std::string &what) { return what + ": " + strerror(errno); }

}  // namespace tools
