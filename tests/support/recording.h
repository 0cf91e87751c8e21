#pragma once
// The recording back end, a test double of the host: every host call a device makes,
// in order, with its arguments; and a unit simulated as an in-memory register image
// behind a queue. Tests, benchmarks and fuzz targets link it; the tools never do.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/device_host.h"
#include "runtime/modbus_line.h"

namespace runtime {

struct HostCall {
    std::string name;   // "SendSP", "Reset", "RefreshStatus", "OpenPort", "CheckThreshold", ...
    int code = 0;       // SendSP code, DeviceIoControl code, CheckThreshold kind
    std::string bytes;  // SendSP / SaveDeviceHistory payload
    bool flag = false;  // SendSP urgent flag
    rule_value rule;    // CheckThreshold(Bool) and CheckAOReport arguments
    std::vector<rule_value> batch;  // DoBatchCheckThreshold argument
};

class RecordingHost : public DeviceHost {
public:
    std::vector<HostCall> calls;
    bool batch_result = false;  // what DoBatchCheckThreshold answers
    int io_control_result = 0;  // what the host's DeviceIoControl answers
    bool init_setting_result = true;
    Json::Value last_settings;  // what reached SPModbus::InitSetting

    std::vector<const HostCall*> named(const std::string& name) const;
    void clear() { calls.clear(); }

    bool send_sp(ZRNVDevice&, int code, const unsigned char* data, unsigned int len,
                 bool urgent) override;
    void reset(ZRNVDevice&) override;
    void refresh_status(ZRNVDevice&) override;
    bool open_port(ZRNVDevice&) override;
    bool check_threshold(ZRNVDevice&, const std::string& id, const std::string& name, float value,
                         int kind) override;
    bool check_threshold_bool(ZRNVDevice&, const rule_value& rule) override;
    bool check_ao_report(ZRNVDevice&, const std::string& id, float value) override;
    bool do_batch_check_threshold(ZRNVDevice&, const std::vector<rule_value>& rules) override;
    bool save_device_history(ZRNVDevice&, const unsigned char* data, unsigned int len) override;
    int device_io_control(ZRNVDevice&, int code, const void* in, int in_len, void* out,
                          int out_size, int& out_len) override;
    bool modbus_init_setting(ZRNVDevice&, const Json::Value& settings) override;
};

// A unit as a flat holding-register image. Requests queue up and are executed by
// pump(), so a request issued while a reply is delivered waits its turn instead of
// recursing, as on a real line.
class FakeUnit : public ModbusLine {
public:
    FakeUnit();

    std::vector<std::uint16_t> registers;  // 65536 holding registers
    std::vector<ModbusRequest> requests;   // every request, in order of submission
    // Makes the request fail (on_error) when it returns true; index counts requests from 0.
    std::function<bool(const ModbusRequest&, std::size_t index)> fail_if;
    // Replaces the echo of a write (value or quantity) when set.
    std::function<std::uint16_t(const ModbusRequest&)> echo_override;
    // When true, requests are recorded but never answered.
    bool silent = false;

    bool submit(SPModbus& dev, const ModbusRequest& request) override;
    // Executes queued requests until none is left or the limit is reached; returns how many.
    std::size_t pump(std::size_t limit = 100000);

private:
    struct Pending {
        SPModbus* dev;
        ModbusRequest request;
        std::size_t index;
    };
    // A request is about 270 bytes, so a deque would allocate and free a node for each;
    // the vector's storage stays from round to round.
    std::vector<Pending> queue_;
    std::size_t head_ = 0;
    std::vector<std::uint16_t> reply_;
};

}  // namespace runtime
