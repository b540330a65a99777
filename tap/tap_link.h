// Where the driver finds the tap: a symbolic link to the tap's pty, at
// --link or, with the device node renamed aside, at the device's own path.
// Each change is written to the tap's record before it is made, so that
// whatever way the tap ends, it or the next start puts things back.
#pragma once

#include <string>

#include "tap_record.h"

namespace tap {

// The name a node is moved aside to.
std::string aside_path(const std::string &device);

// A link path that exists is refused unless it is a link of a tap that has
// ended, which is then put back (*said names what was). False with *error.
bool clear_link_path(const std::string &dir, const std::string &link, std::string *said,
                     std::string *error);

class TapLink {
  public:
    TapLink(RecordClaim *claim, TapRecord *record) : claim_(claim), record_(record) {}
    ~TapLink() { remove(); }
    TapLink(const TapLink &) = delete;
    TapLink &operator=(const TapLink &) = delete;

    // Moves the device node aside; false with *error (the node stays).
    bool move_aside(std::string *error);
    // Makes link name pty; false with *error when the path exists or the
    // link cannot be made.
    bool make(const std::string &link, const std::string &pty, std::string *error);
    // Removes the link and puts a moved node back; async-signal-safe once
    // made (the paths are prepared beforehand).
    void remove();

  private:
    RecordClaim *claim_;
    TapRecord *record_;
    bool linked_ = false;
    bool moved_ = false;
};

// Puts back what a tap that ended left in its record: removes its link
// when it still names the pty it made, moves its node back, and gives the
// device its settings as found. Returns what was done, "" for nothing.
std::string put_back(const TapRecord &record);

// The same from a signal handler: the paths and settings of a record
// prepared before the handler may run.
struct PreparedPutBack {
    char link[512] = {};
    char device[512] = {};
    char aside[512] = {};
    int device_fd = -1;
    bool has_settings = false;
    struct termios settings = {};
};
void prepare_put_back(const TapRecord &record, int device_fd, PreparedPutBack *prepared);
void put_back_in_signal_handler(const PreparedPutBack &prepared);

}  // namespace tap
