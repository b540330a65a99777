/*
 * Loads a driver library and resolves its entry points by name, accepting it only when all are
 * present. load and load_installed both end in open_handle, which sets handle_ and path_ on
 * success alone. A refusal may already have filled some function pointers before the library is
 * closed, so they may be called only after a load returned true.
 */
#include "driver_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <vector>

namespace panel {
namespace {

// The order fixes the slot each name takes in hooks, and the count must match the loop in
// open_handle.
const char *const kHookNames[6] = {"ruk_plc_read", "ruk_plc_write", "write_sbit",
                                   "write_nbits",  "write_sword",   "write_nwords"};
constexpr char kBuiltName[] = "libplc_driver.so";
constexpr char kInstalledName[] = "libplc_driver.so.1";

// dlsym returns a data pointer; the entry points are functions.
template <typename Fn>
void resolve(void *handle, const char *name, Fn *fn, std::string *missing) {
    void *symbol = dlsym(handle, name);
    // A missing name is collected rather than ending the search, so one error lists them all,
    // joined by ", ".
    if (symbol == nullptr) {
        *missing += missing->empty() ? name : std::string(", ") + name;
        return;
    }
    *fn = reinterpret_cast<Fn>(symbol);
}

// The directory of the running executable, "" when it cannot be read.
std::string executable_dir() {
    char exe[PATH_MAX];
    // readlink writes no terminating null, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string dir(exe, static_cast<size_t>(n));
    size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

}  // namespace

bool DriverLibrary::open_handle(const std::string &file, const std::string &name,
                                std::string *error) {
    // RTLD_NOW makes an unresolved function fail here instead of in the running slave loop;
    // RTLD_LOCAL keeps the driver's symbols out of libraries loaded later.
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        *error = why != nullptr ? why : name + ": cannot be loaded";
        return false;
    }
    std::string missing;
    resolve(handle, "ruk_plc_driver_info", &driver_info, &missing);
    resolve(handle, "ruk_plc_init", &init, &missing);
    resolve(handle, "ruk_plc_slave_main", &slave_main, &missing);
    for (int i = 0; i < 6; ++i)
        resolve(handle, kHookNames[i], &hooks[i], &missing);
    // A comma means at least two names: "ruk_plc_init" alone gives "entry point", "ruk_plc_init,
    // write_sbit" gives "entry points".
    if (!missing.empty()) {
        *error = name + ": not a driver, missing entry point" +
                 (missing.find(',') == std::string::npos ? " " : "s ") + missing;
        dlclose(handle);
        return false;
    }
    handle_ = handle;
    path_ = name;
    return true;
}

// Messages and path() keep the name as given: "x.so" is opened as "./x.so" but reported as "x.so".
bool DriverLibrary::load(const std::string &path, std::string *error) {
    // A name without a slash would be searched for on the library path.
    return open_handle(path.find('/') == std::string::npos ? "./" + path : path, path, error);
}

bool DriverLibrary::load_installed(std::string *error) {
    const std::string dir = executable_dir();
    if (!dir.empty()) {
        std::vector<std::string> candidates = {
            dir + "/" + kBuiltName, dir + "/" PLC_DRIVER_INSTALL_DIR "/" + kInstalledName};
#ifdef PLC_DRIVER_PACKAGE_DIR
        candidates.push_back(dir + "/" PLC_DRIVER_PACKAGE_DIR "/" + kInstalledName);
#endif
        for (const std::string &file : candidates) {
            // The first file that exists decides, even if it fails to load, so a broken library
            // beside the executable is reported rather than hidden by an installed one.
            if (access(file.c_str(), F_OK) == 0)
                return load(file, error);
        }
    }
    if (!open_handle(kInstalledName, kInstalledName, error))
        return false;
    // The loader's search found it: name the file it chose.
    struct link_map *map = nullptr;
    // If the loader gives no name, path_ keeps the bare library name and the load still counts.
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0')
        path_ = map->l_name;
    return true;
}

}  // namespace panel
