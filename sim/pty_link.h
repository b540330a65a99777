// A pseudo-terminal pair of the simulator's own, its slave end named by a
// symbolic link for a master to open as it opens a serial device. Holding the
// master end, the simulator reads back the rate and stop bits that the master
// sets on the slave end (a pty carries no parity or data bits).
#pragma once

#include <string>

namespace modbus_sim {

class PtyLink {
  public:
    enum class Result {
        made,
        refused,  // the link's path is taken: a bad command line
        failed,   // the system refused the pty or the link
    };

    PtyLink() = default;
    ~PtyLink();  // remove()
    PtyLink(const PtyLink &) = delete;
    PtyLink &operator=(const PtyLink &) = delete;

    // Makes the pair and the link to its slave end at path. A path that
    // exists is refused unless it is a link of this user's to a pty that is
    // gone (one a simulator left when it was killed), which is replaced.
    // Not made, *error holds one line and nothing is left behind.
    Result make(const std::string &path, std::string *error);

    int master_fd() const { return master_; }
    const std::string &slave_path() const { return slave_path_; }
    const std::string &link_path() const { return link_; }

    // Removes the link while it still names this pty, and closes both ends.
    void remove();

  private:
    std::string refusal(const std::string &path, bool *stale) const;

    int master_ = -1;
    int slave_ = -1;  // held open, so that a master closing it is no hang-up
    std::string slave_path_;
    std::string link_;
};

}  // namespace modbus_sim
