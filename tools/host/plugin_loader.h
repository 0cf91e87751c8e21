#pragma once
// Loads tarvex_ori.so as a controller does: dlopen, get_providers, create devices.

#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"
#include "host/sp_modbus.h"

namespace bench {

class Plugin {
public:
    Plugin() = default;
    // Releases the providers, then the library; every device must be gone by then.
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool load(const std::string& path, std::string& error);
    // A new device of the plug-in's serial-device provider, owned by the caller.
    std::unique_ptr<VDeviceInterface> create(std::string& error) const;

private:
    void* lib_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
    ZRNSPDeviceProvider* provider_ = nullptr;
};

// The plug-in next to this program, else one directory up (the build tree's layout),
// else the one this program was built with.
std::string default_plugin_path();

}  // namespace bench
