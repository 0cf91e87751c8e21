#pragma once

#include <memory>
#include <vector>

#include "host/provider.h"

class TARVEX_ORIProvider : public ZRNSPDeviceProvider {
public:
    TARVEX_ORIProvider() = default;
    ~TARVEX_ORIProvider() override = default;
    VDeviceInterface* create() const override;
};

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
// The host resolves this one symbol by name; C linkage keeps the name unmangled.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
