#pragma once
// The ARM plug-in loaded as a controller loads it, and devices made through its provider.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/provider.h"
#include "host/sp_modbus.h"

namespace arm_target {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

inline GetProviders load_get_providers() {
    static void* lib = dlopen(TARVEX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        ADD_FAILURE() << "dlopen " << TARVEX_PLUGIN_PATH << ": " << dlerror();
        return nullptr;
    }
    return reinterpret_cast<GetProviders>(dlsym(lib, "get_providers"));
}

inline std::unique_ptr<SPModbus> make_device() {
    const GetProviders get_providers = load_get_providers();
    if (get_providers == nullptr) return nullptr;
    auto providers = get_providers();
    auto* provider = dynamic_cast<ZRNSPDeviceProvider*>(providers.at(0).get());
    if (provider == nullptr) return nullptr;
    std::unique_ptr<VDeviceInterface> device(provider->create());
    if (dynamic_cast<SPModbus*>(device.get()) == nullptr) return nullptr;
    return std::unique_ptr<SPModbus>(static_cast<SPModbus*>(device.release()));
}

}  // namespace arm_target
