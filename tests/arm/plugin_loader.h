#pragma once
// The ARM plug-in loaded as a controller loads it, and devices made through its provider.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/sp_modbus.h"
#include "runtime/plugin_loader.h"

namespace arm_target {

// Loaded once and kept to the end of the process, as in a controller.
inline const runtime::Plugin* plugin() {
    static runtime::Plugin* loaded = [] {
        auto* p = new runtime::Plugin;
        std::string error;
        if (!p->load(TARVEX_PLUGIN_PATH, error)) ADD_FAILURE() << error;
        return p;
    }();
    return loaded->loaded() ? loaded : nullptr;
}

inline std::unique_ptr<SPModbus> make_device() {
    const runtime::Plugin* p = plugin();
    if (p == nullptr) return nullptr;
    std::string error;
    std::unique_ptr<SPModbus> dev = p->create_modbus(error);
    if (!dev) ADD_FAILURE() << error;
    return dev;
}

}  // namespace arm_target
