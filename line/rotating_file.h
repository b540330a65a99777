// A file that a capture or a trace goes to, bounded for a panel's flash.
// Past max_bytes, or when asked (SIGUSR1), FILE becomes FILE.1, FILE.1
// becomes FILE.2 and so on up to FILE.keep (the oldest goes), and a new FILE
// begins with the format's header, so that every file is whole on its own:
// at most (keep + 1) x max_bytes on the flash. Records are written whole or
// not at all. A path that is no regular file (a FIFO that Wireshark reads
// live, a terminal) is written as a stream and never rotated.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

namespace line {

struct RotationLimits {
    uint64_t max_bytes = 0;  // a file is rotated before a record takes it past this; 0: no limit
    int keep = 1;            // rotated files kept; 0: a rotation starts FILE afresh
    // An existing FILE is rotated out at the start instead of replaced, so
    // that a restart keeps the capture of the run before it.
    bool keep_existing = false;
};

class RotatingFile {
  public:
    RotatingFile();
    ~RotatingFile();
    RotatingFile(const RotatingFile &) = delete;
    RotatingFile &operator=(const RotatingFile &) = delete;

    // Creates FILE and writes header into it; false with *error (one line,
    // naming the path) when it cannot.
    bool open(const std::string &path, const RotationLimits &limits, const std::string &header,
              std::string *error);
    // Writes one record whole, rotating first when it would take the file
    // past max_bytes (a file takes its header and one record at least) or a
    // rotation was asked for. False, once, with *error when the file failed;
    // a failed file takes nothing more, and keeps the records that were whole.
    bool write(const char *data, size_t size, std::string *error);
    // Asks for a rotation before the next record. Async-signal-safe: for a
    // signal handler or any thread (the flag is only stored and loaded,
    // which every target does without a lock, ARMv5 too).
    void request_rotation() { rotation_requested_.store(true); }
    // Rotates now if a rotation was asked for and the file holds records
    // (a rotation of a file that holds none would push a useful one out).
    bool apply_requested_rotation(std::string *error);
    void close();

    bool is_open() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    uint64_t size() const { return size_; }            // of the current file
    uint64_t rotations() const { return rotations_; }  // since open
    // The file's device and inode, to tell two paths for one file apart.
    bool same_file(const RotatingFile &other) const;

  private:
    bool rotate(std::string *error);
    bool shift_rotated(std::string *error);  // FILE.k to FILE.k+1, FILE to FILE.1
    bool open_current(std::string *error);
    bool write_all(const char *data, size_t size, std::string *error);
    bool fail(const std::string &what, std::string *error);

    std::string path_;
    std::vector<std::string> rotated_paths_;  // FILE.1 .. FILE.keep, made once
    RotationLimits limits_;
    std::string header_;
    int fd_ = -1;
    bool regular_ = false;
    uint64_t size_ = 0;
    uint64_t records_ = 0;  // in the current file
    uint64_t rotations_ = 0;
    std::atomic<bool> rotation_requested_{false};
};

}  // namespace line
