// One run of line-tap, from the device's lock to the summary: every way out
// (a signal, the end of --duration, a side of the line that failed, a start
// that could not be finished) removes the link, puts a moved node back and
// the device's settings as they were found, and says the summary.
#pragma once

#include "tap_options.h"

namespace tap {

// The exit status: 0 when it ended as asked, 1 when it could not start or
// the line went away.
int run_tap(const TapOptions &options);

}  // namespace tap
