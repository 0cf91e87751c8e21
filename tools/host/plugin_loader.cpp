/*
 * Opens a plug-in library, keeps the providers its entry function returns and makes devices from
 * the first one of the serial-device type. A successful load has to come before create, which
 * otherwise reports an error. The library handle, the providers and the chosen raw pointer share
 * one lifetime, ended in the destructor.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace bench {

namespace {
using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();
constexpr const char* kPluginName = "tarvex_ori.so";
}  // namespace

Plugin::~Plugin() {
    // provider_ points into an object that providers_ owns, and the providers' code lies in the
    // library, so dlclose comes last.
    provider_ = nullptr;
    providers_.clear();
    if (lib_ != nullptr) dlclose(lib_);
}

bool Plugin::load(const std::string& path, std::string& error) {
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    void* sym = dlsym(lib_, "get_providers");
    if (sym == nullptr) {
        error = path + " has no get_providers";
        return false;
    }
    GetProviders get_providers;
    static_assert(sizeof get_providers == sizeof sym, "function and data pointers differ");
    // Copying the bytes avoids a cast from data to function pointer, which C++ supports only
    // conditionally.
    std::memcpy(&get_providers, &sym, sizeof sym);
    providers_ = get_providers();
    for (const auto& p : providers_) {
        provider_ = dynamic_cast<ZRNSPDeviceProvider*>(p.get());
        if (provider_ != nullptr) return true;
    }
    error = path + " offers no serial-device provider";
    return false;
}

std::unique_ptr<VDeviceInterface> Plugin::create(std::string& error) const {
    if (provider_ == nullptr) {
        error = "no plug-in loaded";
        return nullptr;
    }
    std::unique_ptr<VDeviceInterface> dev(provider_->create());
    if (!dev) error = "the provider created no device";
    return dev;
}

std::string default_plugin_path() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // For /a/b/c/prog this looks in /a/b/c, /a/b and /a, nearest first.
        for (const fs::path& dir : {self.parent_path(), self.parent_path().parent_path(),
                                    self.parent_path().parent_path().parent_path()}) {
            const fs::path candidate = dir / kPluginName;
            if (fs::exists(candidate, ec)) return candidate.string();
        }
    }
    return TARVEX_PLUGIN_DEFAULT_PATH;
}

}  // namespace bench
