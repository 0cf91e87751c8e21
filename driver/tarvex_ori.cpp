#include "driver/tarvex_ori.h"

#include <cstring>

TARVEX_ORI::TARVEX_ORI() {
    device_type_ = "tarvex_ori";
    baud_rate_ = 9600;
    slave_addr_ = 1;
    signal_values_.table = &tarvex::document_signal_table();
    signal_values_.values = values_;
}

TARVEX_ORI::~TARVEX_ORI() = default;

bool TARVEX_ORI::InitSetting(const Json::Value& settings) {
    const std::uint32_t id = data_id_;
    std::memcpy(&data_.data_id, &id, sizeof id);
    return Base::InitSetting(settings);
}
