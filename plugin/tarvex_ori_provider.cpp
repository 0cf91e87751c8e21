/*
 * Hands the host one provider, whose create() allocates a new TARVEX_ORI per call.
 */
#include "plugin/tarvex_ori_provider.h"

#include "driver/tarvex_ori.h"

VDeviceInterface* TARVEX_ORIProvider::create() const { return new TARVEX_ORI(); }

std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<TARVEX_ORIProvider>()};
}
