// What a running tap has changed, kept in a small file so that the next
// start puts it back after a tap that could not (kill -9, a power cut of the
// process alone): the device's settings as found, the link it made, and the
// device node it moved aside. The tap holds an flock on its record for its
// life, so a record whose lock can be taken is one left behind.
//
// The records live in the user's runtime directory: $XDG_RUNTIME_DIR/
// line-tap, else /run/line-tap (/var/run/line-tap on an image without /run)
// for root, else /tmp/line-tap-UID. It is made 0700 and must belong to the
// user, since a record names paths to rename and remove. Like the
// pseudo-terminals and the /dev nodes a record names, it is gone after a
// reboot, when there is nothing left to put back.
#pragma once

#include <termios.h>

#include <string>
#include <vector>

namespace tap {

struct TapRecord {
    std::string device;  // as given, made absolute
    bool has_settings = false;
    struct termios settings = {};  // the device's, as the tap found them
    std::string link;              // the link the tap made; empty: none yet
    std::string pty;               // what the link names
    std::string aside;             // where the node was moved; empty: not moved
};

// path made absolute against the working directory, as given otherwise.
std::string absolute_path(const std::string &path);

// The record directory, made if missing; empty with *error when it cannot
// be used.
std::string record_directory(std::string *error);

// One record, held under its lock from claim() to release().
class RecordClaim {
  public:
    RecordClaim() = default;
    ~RecordClaim();
    RecordClaim(const RecordClaim &) = delete;
    RecordClaim &operator=(const RecordClaim &) = delete;

    // Takes the record of device in dir. A record left behind is read into
    // *left (left->device empty when there was none). False with *error
    // when another tap holds it (named) or the file cannot be used.
    bool claim(const std::string &dir, const std::string &device, TapRecord *left,
               std::string *error);
    // Writes what the tap has changed so far, before each change is made.
    bool write(const TapRecord &record, std::string *error);
    // Removes the record: everything in it is put back.
    void release();
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
};

// A record in dir that names link. *held: its tap still runs (named in
// *holder). False when none names it.
struct LinkOwner {
    std::string record_path;
    TapRecord record;
    bool held = false;
    std::string holder;
};
bool find_link_owner(const std::string &dir, const std::string &link, LinkOwner *owner);

// The record's text and back; for the file and its tests.
std::string record_text(const TapRecord &record);
bool parse_record(const std::string &text, TapRecord *record);

}  // namespace tap
