#include "pty_link.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace modbus_sim {
namespace {

// The target of the link at path, "" when it is none.
std::string link_target(const std::string &path) {
    char target[256];
    ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
    if (size < 0)
        return std::string();
    return std::string(target, static_cast<size_t>(size));
}

// "/dev/pts/" and a number: where this tool's links point.
bool names_a_pty(const std::string &target) {
    const std::string prefix = "/dev/pts/";
    return target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0 &&
           target.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

}  // namespace

PtyLink::~PtyLink() { remove(); }

std::string PtyLink::refusal(const std::string &path, bool *stale) const {
    *stale = false;
    struct stat at;
    if (lstat(path.c_str(), &at) != 0)
        return errno == ENOENT ? std::string() : "--pty " + path + ": " + strerror(errno);
    const std::string taken = "--pty " + path + " exists";
    if (!S_ISLNK(at.st_mode))
        return taken + " and is not a link: give a path that is free";
    const std::string target = link_target(path);
    if (at.st_uid != geteuid() || !names_a_pty(target))
        return taken + " (a link to " + target + "): give a path that is free";
    // The pty a killed simulator linked to is gone, or its number is ours
    // now; a pty that is still there is someone's, live.
    struct stat pts, own;
    if (stat(target.c_str(), &pts) == 0 && (fstat(slave_, &own) != 0 || pts.st_rdev != own.st_rdev))
        return taken + " (a link to " + target +
               ", which is open: another simulator's, or the link is stale and its number "
               "taken since): give a path that is free";
    *stale = true;
    return std::string();
}

PtyLink::Result PtyLink::make(const std::string &path, std::string *error) {
    remove();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        *error = std::string("cannot make a pseudo-terminal: ") + strerror(errno);
        remove();
        return Result::failed;
    }
    slave_path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw at 9600 8N1, as a serial port is found: the settings a master
    // finds there give nothing of the simulator's line away.
    struct termios tio;
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) {
        *error = slave_path_ + ": " + strerror(errno);
        remove();
        return Result::failed;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(slave_, TCSANOW, &tio) != 0) {
        *error = slave_path_ + ": " + strerror(errno);
        remove();
        return Result::failed;
    }

    bool stale = false;
    *error = refusal(path, &stale);
    if (!error->empty()) {
        remove();
        return Result::refused;
    }
    if (stale && unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = "--pty " + path + ": cannot replace the stale link: " + strerror(errno);
        remove();
        return Result::failed;
    }
    if (symlink(slave_path_.c_str(), path.c_str()) != 0) {
        const bool taken = errno == EEXIST;
        *error = "--pty " + path +
                 (taken ? " exists: give a path that is free"
                        : std::string(": cannot make the link: ") + strerror(errno));
        remove();
        return taken ? Result::refused : Result::failed;
    }
    link_ = path;
    return Result::made;
}

void PtyLink::remove() {
    // Another process may have put something else there since.
    if (!link_.empty() && link_target(link_) == slave_path_)
        unlink(link_.c_str());
    link_.clear();
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
    slave_ = master_ = -1;
    slave_path_.clear();
}

}  // namespace modbus_sim
