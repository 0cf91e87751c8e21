/*
 * Gives each data id its own plug-in device on one controller and remembers the index the
 * controller returned for it. Devices are added first, then configured together by init(), and
 * only then can decode() load a record into one and fetch the document from that same device. One
 * mutex covers the controller and the index map.
 */
#include "record_decoder.h"

namespace bench {

bool RecordDecoder::add(unsigned int data_id, const Json::Value& settings, std::string& error) {
    std::unique_ptr<SPModbus> dev = plugin_.create_modbus(error);
    if (!dev) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    index_of_[data_id] =
        controller_.add_device(std::move(dev), runtime::DeviceConfig{data_id, settings, {}});
    return true;
}

bool RecordDecoder::init(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A problem that is not fatal is passed over, and init() still succeeds.
    for (const auto& p : controller_.init_devices()) {
        if (p.fatal) {
            error = "data id " + std::to_string(p.data_id) + ": " + p.what;
            return false;
        }
    }
    return true;
}

bool RecordDecoder::decode(unsigned int data_id, const std::string& record, std::string& document,
                           std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_of_.find(data_id);
    if (it == index_of_.end()) {
        error = "no decoder for data id " + std::to_string(data_id);
        return false;
    }
    const runtime::CacheResult cache = controller_.load_cache(it->second, record);
    if (!cache.accepted) {
        // The fallback text gives the record's size, so that a refusal without a reason still says
        // something.
        error = cache.error.empty() ? "LoadFromCache refused a record of " +
                                          std::to_string(record.size()) + " bytes"
                                    : cache.error;
        return false;
    }
    return controller_.fetch_document(it->second, document, error);
}

}  // namespace bench
