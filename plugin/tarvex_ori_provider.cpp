#include "plugin/tarvex_ori_provider.h"

#include "driver/register_blocks.h"
#include "driver/tarvex_ori.h"
#include "plugin/tarvex_ori_host.h"

// What hosts are told of the plug-in is what it is.
static_assert(sizeof(TARVEX_ORI_Data_t) == tarvex::kRecordLength, "the record's length");
static_assert(tarvex::kRegisterBlocks.size() == static_cast<std::size_t>(tarvex::kBlocksPerRound),
              "the blocks of a round");

VDeviceInterface* TARVEX_ORIProvider::create() const { return new TARVEX_ORI(); }

std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<TARVEX_ORIProvider>()};
}
