// panel-host: stands in for the operator-panel runtime. Loads the driver
// plug-in, hands it COM1's settings, the LB and LW areas and their semaphore,
// runs its slave loop in a process of its own and shows what it does.
#include <signal.h>

#include "host_options.h"
#include "host_session.h"

int main(int argc, char **argv) {
    // A lost standard output shows as EPIPE, in the host as in the driver's process.
    signal(SIGPIPE, SIG_IGN);
    panel::HostSession session(panel::parse_host_options(argc, argv));
    session.open_outputs();
    session.load_scenario();
    session.load_driver();
    session.open_line();
    session.set_up_port();
    // Nothing that outlives the process exists before this point.
    session.claim_state_file();
    session.create_areas();
    session.start_driver();
    session.start_outputs();
    session.start_simulator();
    session.start_web_panel();
    session.start_line_tap();
    session.start_signal_thread();
    session.publish_state();
    session.watch();
}
