#pragma once
// Configuration of a data device: profile selection, rule files and threshold settings.

#include "framework/log.h"
#include "framework/uni_data_device.h"

template <class Data, class Base, int SpCode>
bool UniDataDevice<Data, Base, SpCode>::InitSetting(const Json::Value& settings) {
    const std::uint32_t id = this->data_id_;
    std::memcpy(static_cast<void*>(&data_), &id, sizeof id);
    return Base::InitSetting(settings);
}
