/*
 * Keeps the record of one device as a file of lines, each a key, a space and a value in hex. A
 * claim opens the file named after the device, locks it, reads what an earlier tap left and keeps
 * the descriptor, so that the lock and later writes share one open file. Each write replaces the
 * whole text, and release deletes the file. find_link_owner() goes the other way, from a link to
 * the record naming it, and tries the lock to tell a running tap from an ended one.
 */
#include "tap_record.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_lock.h"
#include "errno_text.h"
#include "fd_io.h"

namespace tap {
namespace {

constexpr char kSuffix[] = ".record";
// Bounds what read_all() takes into memory when the file is not one of these records.
constexpr size_t kMaxRecordBytes = 16384;

// Hex keeps any path and the raw settings on one line.
std::string hex(const void *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    // Unsigned, so that a byte such as 0xe9 gives the index 14 and not a negative one.
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

bool unhex(const std::string &text, std::string *bytes) {
    if (text.size() % 2 != 0)
        return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        const long value = strtol(pair, &end, 16);
        // strtol also accepts a sign or a leading space, as in "+5", so the first character is
        // tested by itself. A bad second one, as in "5g", leaves end short of the terminator.
        if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0])))
            return false;
        *bytes += static_cast<char>(value);
    }
    return true;
}

// The record's file name: the device's path with '%' and '/' escaped.
std::string record_name(const std::string &device) {
    // "/dev/ttyS0" becomes "%2Fdev%2FttyS0.record". '%' is escaped too, or the paths "a/b" and
    // "a%2Fb" would share one record.
    std::string name;
    for (char c : device) {
        if (c == '%')
            name += "%25";
        else if (c == '/')
            name += "%2F";
        else
            name += c;
    }
    return name + kSuffix;
}

// Reads from offset 0 whatever the descriptor's position, and leaves that position unmoved. False
// for a read error or for more than kMaxRecordBytes; *text then holds what was read so far.
bool read_all(int fd, std::string *text) {
    text->clear();
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text->append(buffer, static_cast<size_t>(got));
        at += got;
        if (text->size() > kMaxRecordBytes)
            return false;
    }
}

// A directory of the user's own that nobody else may write to.
bool usable_directory(const std::string &dir, std::string *error) {
    // A directory that is already there is no failure, but it has to pass the same checks below as
    // a new one.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = tools::errno_text("cannot make " + dir);
        return false;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link under this name fails the directory test
    // even when it leads to a good directory.
    if (lstat(dir.c_str(), &st) != 0) {
        *error = tools::errno_text(dir);
        return false;
    }
    // Any group or other permission bit refuses it: mode 0750 leaves 0050 after the mask.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        *error = dir + " is not a directory of this user's alone (mode 0700): remove it";
        return false;
    }
    return true;
}

bool is_directory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Only puts the working directory in front: "../x" in /home/u gives "/home/u/../x", with neither
// ".." nor links resolved. An empty path stays empty, and a failed getcwd returns the path as
// given.
std::string absolute_path(const std::string &path) {
    if (path.empty() || path[0] == '/')
        return path;
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        return path;
    std::string whole = std::string(cwd) + "/" + path;
    free(cwd);
    return whole;
}

std::string record_directory(std::string *error) {
    std::string dir;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    // A relative value is passed over like an unset one, since the directory would then change
    // with the place the tap is started from.
    if (runtime != nullptr && runtime[0] == '/')
        dir = std::string(runtime) + "/line-tap";
    else if (geteuid() == 0 && is_directory("/run"))
        dir = "/run/line-tap";
    else if (geteuid() == 0 && is_directory("/var/run"))
        dir = "/var/run/line-tap";  // an image older than /run
    else
        dir = "/tmp/line-tap-" + std::to_string(geteuid());
    return usable_directory(dir, error) ? dir : std::string();
}

// Writes only what is set, and link and pty as a pair. The device "/dev/ttyS0" gives the line
// "device 2f6465762f7474795330".
std::string record_text(const TapRecord &r) {
    std::string text = "device " + hex(r.device.data(), r.device.size()) + "\n";
    if (r.has_settings)
        text += "settings " + hex(&r.settings, sizeof r.settings) + "\n";
    if (!r.link.empty())
        text += "link " + hex(r.link.data(), r.link.size()) + "\n" + "pty " +
                hex(r.pty.data(), r.pty.size()) + "\n";
    if (!r.aside.empty())
        text += "aside " + hex(r.aside.data(), r.aside.size()) + "\n";
    return text;
}

bool parse_record(const std::string &text, TapRecord *record) {
    *record = TapRecord();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;  // cut short while it was written
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t space = line.find(' ');
        if (space == std::string::npos)
            return false;
        const std::string key = line.substr(0, space);
        std::string value;
        if (!unhex(line.substr(space + 1), &value))
            return false;
        // An unknown key, or settings of another size than this build's termios, refuses the
        // record. The settings are the raw bytes of the struct, so the size has to match before
        // they are copied over it.
        if (key == "device")
            record->device = value;
        else if (key == "link")
            record->link = value;
        else if (key == "pty")
            record->pty = value;
        else if (key == "aside")
            record->aside = value;
        else if (key == "settings" && value.size() == sizeof record->settings) {
            memcpy(&record->settings, value.data(), sizeof record->settings);
            record->has_settings = true;
        } else
            return false;
    }
    return !record->device.empty();
}

// Closing drops the lock but leaves the file, so a later claim can still read what is to be put
// back. Only release() deletes it.
RecordClaim::~RecordClaim() {
    if (fd_ >= 0)
        close(fd_);
}

bool RecordClaim::claim(const std::string &dir, const std::string &device, TapRecord *left,
                        std::string *error) {
    *left = TapRecord();
    path_ = dir + "/" + record_name(device);
    // No O_TRUNC: the text an ended tap left must survive the open, to be read once the lock is
    // held.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        *error = tools::errno_text("cannot open " + path_);
        return false;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Kept at once, because the calls that follow may change errno.
        const int why = errno;
        std::string holder = why == EWOULDBLOCK ? tools::lock_holder(fd_) : "";
        if (holder.empty())
            holder = "another line-tap";
        *error = why == EWOULDBLOCK ? device + " is tapped by " + holder
                                    : tools::errno_text("cannot lock " + path_);
        close(fd_);
        // Marks the claim as not held, so that release() and the destructor leave the file and
        // descriptor alone.
        fd_ = -1;
        return false;
    }
    // Read only under the lock, when no other claim can be rewriting the text. A file just created
    // is empty and leaves *left with no device.
    std::string text;
    if (read_all(fd_, &text) && !text.empty())
        parse_record(text, left);
    return true;
}

// Replaces the whole text, so record must carry everything changed so far and not just the newest
// step. The seek is needed from the second write on: the position would otherwise still be at the
// old end, and the gap before it would read as zeros.
bool RecordClaim::write(const TapRecord &record, std::string *error) {
    const std::string text = record_text(record);
    // Shorter than any record before it only at the end: a cut write
    // leaves a line without its newline, which the reader refuses.
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0 ||
        !tools::write_all(fd_, text.data(), text.size())) {
        *error = tools::errno_text("cannot write " + path_);
        return false;
    }
    return true;
}

void RecordClaim::release() {
    if (fd_ < 0)
        return;
    // Unlinked before the close, while this claim still holds the lock. A second call, or one
    // without a claim, returns above.
    unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
}

// Compares links as plain text, so link has to be spelled as it was recorded. The first match ends
// the search; files that cannot be opened, read or parsed are passed over.
bool find_link_owner(const std::string &dir, const std::string &link, LinkOwner *owner) {
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr)
        return false;
    bool found = false;
    // readdir64: a 32-bit readdir gives up on a directory whose entries'
    // offsets need 64 bits, as ext4's do.
    while (struct dirent64 *entry = readdir64(listing)) {
        const std::string name = entry->d_name;
        // The length test keeps the subtraction below from wrapping on a short name, and passes
        // over a file called just ".record".
        if (name.size() <= strlen(kSuffix) ||
            name.compare(name.size() - strlen(kSuffix), std::string::npos, kSuffix) != 0)
            continue;
        const std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::string text;
        TapRecord record;
        if (read_all(fd, &text) && parse_record(text, &record) && record.link == link) {
            owner->record_path = path;
            owner->record = record;
            // A running tap's exclusive lock makes this shared one fail at once. When it succeeds
            // the tap has ended, and the close below drops the lock again.
            owner->held = flock(fd, LOCK_SH | LOCK_NB) != 0;
            owner->holder = owner->held ? tools::lock_holder(fd) : "";
            found = true;
        }
        close(fd);
        if (found)
            break;
    }
    closedir(listing);
    return found;
}

}  // namespace tap
