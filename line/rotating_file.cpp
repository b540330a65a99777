#include "rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errno_text.h"
#include "fd_io.h"

namespace line {

RotatingFile::RotatingFile() = default;

RotatingFile::~RotatingFile() { close(); }

bool RotatingFile::open(const std::string &path, const RotationLimits &limits,
                        const std::string &header, std::string *error) {
    close();
    path_ = path;
    limits_ = limits;
    header_ = header;
    rotated_paths_.clear();
    for (int k = 1; k <= limits.keep; ++k)
        rotated_paths_.push_back(path + "." + std::to_string(k));
    rotations_ = 0;
    rotation_requested_.store(false);

    struct stat st;
    if (limits.keep_existing && limits.keep > 0 && stat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > 0 && !shift_rotated(error))
        return false;
    // Not blocking on a FIFO that nobody reads yet: that is refused now.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = errno == ENXIO ? "cannot write " + path + ": a FIFO that nobody reads"
                                : tools::errno_text("cannot write " + path);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    regular_ = S_ISREG(st.st_mode);
    size_ = 0;
    records_ = 0;
    if (!write_all(header_.data(), header_.size(), error))
        return false;
    size_ = header_.size();
    return true;
}

bool RotatingFile::write(const char *data, size_t size, std::string *error) {
    if (fd_ < 0)
        return false;
    if (!apply_requested_rotation(error))
        return false;
    if (limits_.max_bytes > 0 && records_ > 0 && size_ + size > limits_.max_bytes && !rotate(error))
        return false;
    if (!write_all(data, size, error))
        return false;
    size_ += size;
    ++records_;
    return true;
}

bool RotatingFile::apply_requested_rotation(std::string *error) {
    if (fd_ < 0 || !rotation_requested_.load())
        return fd_ >= 0;
    // A request that comes between the two is served by this rotation.
    rotation_requested_.store(false);
    return records_ == 0 || rotate(error);
}

void RotatingFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool RotatingFile::same_file(const RotatingFile &other) const {
    struct stat a, b;
    return fd_ >= 0 && other.fd_ >= 0 && fstat(fd_, &a) == 0 && fstat(other.fd_, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool RotatingFile::shift_rotated(std::string *error) {
    for (size_t k = rotated_paths_.size(); k-- > 1;) {
        if (rename(rotated_paths_[k - 1].c_str(), rotated_paths_[k].c_str()) != 0 &&
            errno != ENOENT)
            return fail("cannot rename " + rotated_paths_[k - 1], error);
    }
    if (rename(path_.c_str(), rotated_paths_[0].c_str()) != 0)
        return fail("cannot rename " + path_, error);
    return true;
}

bool RotatingFile::rotate(std::string *error) {
    if (!regular_)
        return true;  // a stream has no end to rotate at
    if (!rotated_paths_.empty() && !shift_rotated(error))
        return false;
    // The open descriptor keeps writing to the file renamed, so the new one
    // is made before the old one is let go.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("cannot write " + path_, error);
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
    records_ = 0;
    ++rotations_;
    if (!write_all(header_.data(), header_.size(), error))
        return false;
    size_ = header_.size();
    return true;
}

bool RotatingFile::write_all(const char *data, size_t size, std::string *error) {
    if (tools::write_all(fd_, data, size))
        return true;
    const int why = errno;
    // A record cut short by a full flash would make the whole file
    // unreadable: it goes, and the file ends with its last whole record.
    // Should that fail too, the write's error is still the one to say.
    const bool cut = regular_ && ftruncate(fd_, static_cast<off_t>(size_)) == 0;
    (void)cut;
    errno = why;
    return fail("cannot write " + path_, error);
}

bool RotatingFile::fail(const std::string &what, std::string *error) {
    *error = tools::errno_text(what);
    close();
    return false;
}

}  // namespace line
