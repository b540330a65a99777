// line-tap: relays a Modbus RTU line between the driver and the device
// through a pseudo-terminal, and shows and keeps what both say, decoded and
// timed with the driver's own rules.
#include "tap_options.h"
#include "tap_session.h"

int main(int argc, char **argv) { return tap::run_tap(tap::parse_tap_options(argc, argv)); }
