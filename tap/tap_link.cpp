/*
 * Puts the tap's link in place of the device's name and undoes it afterwards. A record of each
 * change is written before the change is made, so a later run can find and undo what a killed tap
 * left. move_aside and make apply the changes, remove reverses them on a normal exit, and put_back
 * does so from a record alone. A signal handler has its own path, working from buffers filled
 * beforehand.
 */
#include "tap_link.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_follow.h"
#include "errno_text.h"

namespace tap {
namespace {

// The target of the link at path; empty when it is none.
std::string link_target(const std::string &path) {
    char target[4096];
    // readlink adds no terminating zero, so the string is built from the returned size. An error
    // and an empty result both give an empty string.
    ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
    if (size <= 0)
        return std::string();
    return std::string(target, static_cast<size_t>(size));
}

bool exists(const std::string &path) {
    // lstat looks at the link itself, so a link whose pty is gone still counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void join(std::string *text, const std::string &part) {
    if (!text->empty())
        *text += ", ";
    *text += part;
}

// Room for the terminating zero is required. A path that does not fit is not copied at all, since
// a shortened one could name another file.
void copy_path(char *to, size_t size, const std::string &from) {
    if (from.size() < size)
        memcpy(to, from.c_str(), from.size() + 1);
}

}  // namespace

std::string aside_path(const std::string &device) { return device + ".line-tap"; }

bool clear_link_path(const std::string &dir, const std::string &link, std::string *said,
                     std::string *error) {
    said->clear();
    if (!exists(link))
        return true;
    LinkOwner owner;
    const std::string target = link_target(link);
    // The link must point to a pty and match the pty in its owner's record. A link that someone
    // has since pointed elsewhere fails this and is left alone.
    const bool tap_link = target.compare(0, 9, "/dev/pts/") == 0 &&
                          find_link_owner(dir, link, &owner) && owner.record.pty == target;
    if (!tap_link) {
        *error = link +
                 " exists and is not a link that line-tap made: remove it or give "
                 "another --link";
        return false;
    }
    if (owner.held) {
        *error = link + " is the link of " +
                 (owner.holder.empty() ? std::string("another line-tap") : owner.holder) + " on " +
                 owner.record.device;
        return false;
    }
    *said = put_back(owner.record);
    // The record goes after put_back has used it, so an interruption in between still leaves it
    // for the next run.
    unlink(owner.record_path.c_str());
    return true;
}

bool TapLink::move_aside(std::string *error) {
    const std::string aside = aside_path(record_->device);
    if (exists(aside)) {
        *error = aside +
                 " exists: a node moved aside by another program? Move it back or "
                 "remove it";
        return false;
    }
    // Recorded before the rename: if the tap dies right after moving the node, the record already
    // says where it went.
    record_->aside = aside;
    if (!claim_->write(*record_, error))
        return false;
    if (rename(record_->device.c_str(), aside.c_str()) != 0) {
        *error = tools::errno_text("cannot move " + record_->device + " aside to " + aside);
        record_->aside.clear();
        // A failure to rewrite the record is dropped here, so that *error keeps the reason the
        // rename failed.
        std::string ignored;
        claim_->write(*record_, &ignored);
        return false;
    }
    moved_ = true;
    return true;
}

bool TapLink::make(const std::string &link, const std::string &pty, std::string *error) {
    record_->link = link;
    record_->pty = pty;
    if (!claim_->write(*record_, error))
        return false;
    // symlink itself refuses a name that exists, so a file that appeared since an earlier check is
    // not overwritten.
    if (symlink(pty.c_str(), link.c_str()) != 0) {
        *error = errno == EEXIST ? link +
                                       " exists and is not a link that line-tap made: remove "
                                       "it or give another --link"
                                 : tools::errno_text("cannot make the link " + link);
        record_->link.clear();
        record_->pty.clear();
        std::string ignored;
        claim_->write(*record_, &ignored);
        return false;
    }
    linked_ = true;
    return true;
}

// The link goes first because it may stand at the device's own path, where it would make exists()
// true and block the move back. Clearing both flags makes a second call do nothing.
void TapLink::remove() {
    if (linked_ && link_target(record_->link) == record_->pty)
        unlink(record_->link.c_str());
    linked_ = false;
    if (moved_ && !exists(record_->device))
        rename(record_->aside.c_str(), record_->device.c_str());
    moved_ = false;
}

// Each step checks the present state and is reported only if it worked, so an empty result means
// nothing was undone. The settings come last because they are applied through the device's path,
// which the rename may just have restored.
std::string put_back(const TapRecord &record) {
    std::string done;
    if (!record.link.empty() && link_target(record.link) == record.pty &&
        unlink(record.link.c_str()) == 0)
        join(&done, "removed the link " + record.link);
    if (!record.aside.empty() && exists(record.aside) && !exists(record.device) &&
        rename(record.aside.c_str(), record.device.c_str()) == 0)
        join(&done, "moved " + record.aside + " back to " + record.device);
    if (record.has_settings && restore_settings_at(record.device, record.settings))
        join(&done, "put back the settings of " + record.device);
    return done;
}

// Copies everything into plain buffers ahead of time, as a signal handler must not allocate
// memory.
void prepare_put_back(const TapRecord &record, int device_fd, PreparedPutBack *prepared) {
    copy_path(prepared->link, sizeof prepared->link, record.link);
    copy_path(prepared->device, sizeof prepared->device, record.device);
    copy_path(prepared->aside, sizeof prepared->aside, record.aside);
    prepared->device_fd = device_fd;
    prepared->has_settings = record.has_settings;
    prepared->settings = record.settings;
}

// Only async-signal-safe calls.
void put_back_in_signal_handler(const PreparedPutBack &p) {
    if (p.link[0] != '\0')
        unlink(p.link);
    if (p.aside[0] != '\0')
        rename(p.aside, p.device);
    // Uses the descriptor already open, so the settings can be put back without opening the device
    // by name.
    if (p.device_fd >= 0 && p.has_settings)
        tcsetattr(p.device_fd, TCSANOW, &p.settings);
}

}  // namespace tap
