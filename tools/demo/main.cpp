// Loads tarvex_ori.so into the host runtime, runs one poll round against a built-in
// unit image and prints what the plug-in published.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "host/provider.h"
#include "hostsim/recording.h"

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

// Stores a float in two consecutive registers, high word first. 230.0f has the bits 0x43660000, so
// the register at address gets 0x4366 and the next one 0x0000. Copying with memcpy reads the bits
// without breaking the aliasing rules.
void put_float(hostrt::FakeUnit& unit, int address, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    unit.registers[static_cast<std::size_t>(address)] = static_cast<std::uint16_t>(bits >> 16);
    unit.registers[static_cast<std::size_t>(address) + 1] = static_cast<std::uint16_t>(bits);
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : TARVEX_PLUGIN_DEFAULT_PATH;
    // RTLD_NOW resolves the plug-in's symbols during loading, so an undefined function is reported
    // here instead of stopping the program in the middle of a round.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::cerr << "tarvex-demo: cannot load " << path << ": " << dlerror() << "\n";
        return 1;
    }
    // The lookup is by plain name and the cast is unchecked, so GetProviders must match the
    // signature the plug-in exports.
    auto get_providers = reinterpret_cast<GetProviders>(dlsym(lib, "get_providers"));
    if (get_providers == nullptr) {
        std::cerr << "tarvex-demo: " << path << " has no get_providers\n";
        return 1;
    }
    {
        // Objects made by the plug-in live in this inner scope, so that on the normal path their
        // destructors run before dlclose unmaps the code they need.
        auto providers = get_providers();
        // An empty list makes at(0) throw. The raw pointer only borrows the provider, which the
        // vector keeps alive.
        auto* provider = dynamic_cast<ZRNSPDeviceProvider*>(providers.at(0).get());
        if (provider == nullptr) {
            std::cerr << "tarvex-demo: provider is not a serial-device provider\n";
            return 1;
        }
        std::unique_ptr<VDeviceInterface> dev(provider->create());
        hostrt::RecordingHost host;
        hostrt::FakeUnit unit;
        // Side A 230 V / 231 V / 229 V, 12.5 A on phase A, cabinet 26 degrees, 45 %.
        put_float(unit, 0x0100, 230.0f);
        put_float(unit, 0x0102, 231.0f);
        put_float(unit, 0x0104, 229.0f);
        put_float(unit, 0x010E, 12.5f);
        unit.registers[0x01A8] = 26;
        unit.registers[0x01A9] = 45;
        unit.registers[0x01B1] = 0x0001;
        hostrt::bind_device(*dev, &host, &unit);
        dev->data_id_ = 1001;
        auto* modbus = dynamic_cast<SPModbus*>(dev.get());
        Json::Value settings;
        settings["appSetting"]["b_mode"] = 2;
        modbus->InitSetting(settings);
        modbus->RefreshStatus();
        unit.pump();

        std::cout << "device type " << dev->DeviceType() << ", data id " << dev->DataId() << "\n";
        std::cout << unit.requests.size() << " register blocks read\n";
        for (const auto& c : host.calls) {
            std::cout << "host call " << c.name;
            if (c.name == "SendSP") std::cout << " code " << c.code << ", " << c.bytes.size() << " bytes";
            if (c.name == "SaveDeviceHistory") std::cout << " " << c.bytes.size() << " bytes";
            std::cout << "\n";
        }
        // The call is given the buffer's size and reports the length in len, so the text needs no
        // terminator. A nonzero result prints no document but leaves the exit status at 0.
        std::vector<char> doc(1 << 20);
        int len = 0;
        if (dev->DeviceIoControl(801, nullptr, 0, doc.data(), static_cast<int>(doc.size()), len) == 0)
            std::cout << "signal document: " << std::string(doc.data(), static_cast<std::size_t>(len));
    }
    dlclose(lib);
    return 0;
}
