// The host calls the device through its vtable, compiled from its own headers: every
// virtual operation must sit in the host's slot. A pointer to a virtual member function
// carries its vtable offset, which lets the order be checked without the host.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/tarvex_ori.h"
#include "host/provider.h"

namespace {

template <class Pmf>
long slot_of(Pmf pmf) {
    static_assert(sizeof(Pmf) == 2 * sizeof(std::ptrdiff_t), "Itanium-style member pointer");
    std::ptrdiff_t words[2];
    std::memcpy(words, &pmf, sizeof words);
#if defined(__arm__) || defined(__aarch64__)
    // ARM C++ ABI: the first word is the byte offset, the low bit of the second marks virtual.
    if ((words[1] & 1) == 0) return -1;
    return static_cast<long>(words[0] / static_cast<std::ptrdiff_t>(sizeof(void*)));
#else
    // Generic Itanium ABI: a virtual function's first word is its byte offset plus one.
    if ((words[0] & 1) == 0) return -1;
    return static_cast<long>((words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
#endif
}

}  // namespace

TEST(VirtualSlots, DeviceOperationsSitInTheHostsOrder) {
    using T = TARVEX_ORI;
    // Slots 8 and 9 are the complete-object and deleting destructors.
    EXPECT_EQ(slot_of(&T::Get_Value), 0);
    EXPECT_EQ(slot_of(static_cast<bool (T::*)(const std::string&)>(&T::LoadFromCache)), 1);
    EXPECT_EQ(slot_of(static_cast<bool (T::*)(const unsigned char*, int)>(&T::LoadFromCache)), 2);
    EXPECT_EQ(slot_of(&T::DataId), 3);
    EXPECT_EQ(slot_of(&T::DeviceType), 4);
    EXPECT_EQ(slot_of(&T::DeviceIoControl), 5);
    EXPECT_EQ(slot_of(&T::RoundDone), 6);
    EXPECT_EQ(slot_of(&T::UseControllerDb), 7);
    EXPECT_EQ(slot_of(&T::Reset), 10);
    EXPECT_EQ(slot_of(&T::InitV), 11);
    EXPECT_EQ(slot_of(&T::Init), 12);
    EXPECT_EQ(slot_of(&T::InitSetting), 13);
    EXPECT_EQ(slot_of(&T::IsSupportDevice), 14);
    EXPECT_EQ(slot_of(&T::GetChildVDevice), 15);
    EXPECT_EQ(slot_of(&T::GetAllChildVDevices), 16);
    EXPECT_EQ(slot_of(&T::SendSP), 17);
    EXPECT_EQ(slot_of(&T::SendDelayData), 18);
    EXPECT_EQ(slot_of(&T::SendDoData), 19);
    EXPECT_EQ(slot_of(&T::ReadDi), 20);
    EXPECT_EQ(slot_of(&T::ReadAi), 21);
    EXPECT_EQ(slot_of(&T::Get_SP_Value), 22);
    EXPECT_EQ(slot_of(&T::RefreshStatus), 23);
    EXPECT_EQ(slot_of(&T::process), 24);
    EXPECT_EQ(slot_of(&T::IsProcessing), 25);
    EXPECT_EQ(slot_of(&T::IsStalled), 26);
    EXPECT_EQ(slot_of(&T::SendData), 27);
    EXPECT_EQ(slot_of(&T::SendParityData), 28);
    EXPECT_EQ(slot_of(&T::OpenPort), 29);
    EXPECT_EQ(slot_of(&T::ClosePort), 30);
    EXPECT_EQ(slot_of(&T::process_payload), 31);
    EXPECT_EQ(slot_of(&T::on_error), 32);
    EXPECT_EQ(slot_of(&T::RunCheckThreshold), 33);
    EXPECT_EQ(slot_of(&T::GenJsonData), 34);
}

TEST(VirtualSlots, ProviderCreateFollowsTheDestructors) {
    EXPECT_EQ(slot_of(&ZRNSPDeviceProvider::create), 2);
}
