// A driver plug-in loaded by path, with every host entry point resolved by name.
#pragma once

#include <string>

#include "plc_driver.h"

namespace panel {

struct DriverLibrary {
    uint16_t *(*driver_info)(uint16_t *info) = nullptr;
    void (*init)(const serial_config *config, serial_port *port) = nullptr;
    void (*slave_main)(int32_t host_word, uint32_t *bit_area, uint16_t *word_area, int32_t semid,
                       int32_t *fd_ptr) = nullptr;
    // The host-driven read and write hooks, resolved so that a library
    // lacking one is refused; this host never calls them.
    int32_t (*hooks[6])(void) = {};

    // dlopen(RTLD_NOW) and dlsym of every entry point; false with *error set
    // (naming each missing entry point) when the library cannot serve.
    bool load(const std::string &path, std::string *error);
    // The library where panel-host's own installation has it: the
    // libplc_driver.so beside the executable (a build tree), else
    // libplc_driver.so.1 in the library directory relative to it (as
    // installed, or as packaged in the multiarch directory), else wherever
    // the dynamic loader's own search finds libplc_driver.so.1.
    bool load_installed(std::string *error);
    // The file loaded.
    const std::string &path() const { return path_; }

  private:
    bool open_handle(const std::string &file, const std::string &name, std::string *error);

    void *handle_ = nullptr;  // kept for the life of the process
    std::string path_;
};

}  // namespace panel
