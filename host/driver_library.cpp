#include "driver_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

namespace panel {
namespace {

const char *const kHookNames[6] = {"ruk_plc_read", "ruk_plc_write", "write_sbit",
                                   "write_nbits",  "write_sword",   "write_nwords"};

// dlsym returns a data pointer; the entry points are functions.
template <typename Fn>
void resolve(void *handle, const char *name, Fn *fn, std::string *missing) {
    void *symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        *missing += missing->empty() ? name : std::string(", ") + name;
        return;
    }
    *fn = reinterpret_cast<Fn>(symbol);
}

}  // namespace

bool DriverLibrary::load(const std::string &path, std::string *error) {
    // A name without a slash would be searched for on the library path.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        *error = why != nullptr ? why : path + ": cannot be loaded";
        return false;
    }
    std::string missing;
    resolve(handle, "ruk_plc_driver_info", &driver_info, &missing);
    resolve(handle, "ruk_plc_init", &init, &missing);
    resolve(handle, "ruk_plc_slave_main", &slave_main, &missing);
    for (int i = 0; i < 6; ++i)
        resolve(handle, kHookNames[i], &hooks[i], &missing);
    if (!missing.empty()) {
        *error = path + ": not a driver, missing entry point" +
                 (missing.find(',') == std::string::npos ? " " : "s ") + missing;
        dlclose(handle);
        return false;
    }
    handle_ = handle;
    return true;
}

std::string default_driver_path() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "libplc_driver.so";
    std::string dir(exe, static_cast<size_t>(n));
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    const std::string beside = dir + "/libplc_driver.so";
    if (access(beside.c_str(), F_OK) == 0)
        return beside;
    const std::string installed = dir + "/" PLC_DRIVER_INSTALL_DIR "/libplc_driver.so.1";
    if (access(installed.c_str(), F_OK) == 0)
        return installed;
    // A package keeps the library in the multiarch directory, which only the
    // dynamic loader's own search knows: the file it finds is the driver.
    std::string found = installed;
    if (void *handle = dlopen("libplc_driver.so.1", RTLD_LAZY | RTLD_LOCAL)) {
        struct link_map *map = nullptr;
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name[0] == '/')
            found = map->l_name;
        dlclose(handle);
    }
    return found;
}

}  // namespace panel
