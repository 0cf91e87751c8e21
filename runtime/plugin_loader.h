#pragma once
// Loads a device plug-in as a controller does: the library, its one entry point
// get_providers, and devices made by its serial-device provider. Every failure comes
// back as one line that says what is wrong with the file.

#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"
#include "host/sp_modbus.h"

namespace runtime {

class Plugin {
public:
    using Providers = std::vector<std::shared_ptr<Provider>>;

    Plugin() = default;
    // Releases the providers, then the library; every device must be gone by then.
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Checks the file (present, an ELF shared object for this machine), loads it and
    // takes its providers. False with one line in `error`; a second load is refused.
    bool load(const std::string& path, std::string& error);
    bool loaded() const { return provider_ != nullptr; }
    const std::string& path() const { return path_; }

    // Calls the entry point again: a fresh set of providers.
    Providers get_providers() const;
    // A new device of the serial-device provider, owned by the caller.
    std::unique_ptr<VDeviceInterface> create(std::string& error) const;
    // The same, as the Modbus device every serial-line device is; null (with a reason)
    // for a device of another kind.
    std::unique_ptr<SPModbus> create_modbus(std::string& error) const;

private:
    using GetProviders = Providers (*)();

    std::string path_;
    void* lib_ = nullptr;
    GetProviders get_providers_ = nullptr;
    Providers providers_;
    ZRNSPDeviceProvider* provider_ = nullptr;
};

// Why the file at `path` cannot be loaded into this process, read from its ELF header
// before the dynamic loader sees it: missing, not ELF, not a shared object, or built
// for another machine or word size. Empty when nothing is wrong with the header.
std::string plugin_file_problem(const std::string& path);

// The plug-in next to this program, else one or two directories up (the build tree's
// layout), else in ../lib/tarvex-host (the installed package's), else `fallback`.
std::string default_plugin_path(const std::string& fallback);

}  // namespace runtime
