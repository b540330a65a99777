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

  private:
    void *handle_ = nullptr;  // kept for the life of the process
};

// libplc_driver.so in the directory of the running executable (a build
// tree), else the installed libplc_driver.so.1 in the library directory
// relative to it (bin/../lib), else the libplc_driver.so.1 that the dynamic
// loader's search finds (a package's multiarch directory).
std::string default_driver_path();

}  // namespace panel
