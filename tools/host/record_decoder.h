#pragma once
// Saved records back into signal documents, by the plug-in itself: each data id gets a
// device of its own on a controller without lines, which is handed a record with
// LoadFromCache and asked for its document (code 801). Used from one thread at a time.

#include <map>
#include <mutex>
#include <string>

#include <json/value.h>

#include "runtime/controller.h"
#include "runtime/device_host.h"
#include "runtime/plugin_loader.h"

namespace bench {

class RecordDecoder {
public:
    explicit RecordDecoder(const runtime::Plugin& plugin) : plugin_(plugin) {}

    // A device for this data id, to be set up with these settings; false with a reason.
    bool add(unsigned int data_id, const Json::Value& settings, std::string& error);
    // Sets up the devices added; false with the first fatal problem.
    bool init(std::string& error);
    bool decode(unsigned int data_id, const std::string& record, std::string& document,
                std::string& error);

private:
    const runtime::Plugin& plugin_;
    runtime::NullHost host_;  // rounds of these devices publish and save nothing
    runtime::Controller controller_{host_};
    std::mutex mutex_;
    std::map<unsigned int, std::size_t> index_of_;
};

}  // namespace bench
