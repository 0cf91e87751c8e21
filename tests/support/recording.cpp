/*
 * Host calls are turned into entries appended to one list, and most of them return a fixed answer
 * or one preset by the test. The unit half works in two steps: submitting only stores a request,
 * and pumping takes requests in order, applies them to the register image and hands the reply or
 * error back to the device. A reply may make the device submit again, and the same pump run then
 * serves that request too, up to its limit.
 */
#include "support/recording.h"

#include <algorithm>

namespace runtime {

// The pointers refer to elements of calls, so they hold only until the next recorded call or
// clear(), either of which may move or destroy the elements.
std::vector<const HostCall*> RecordingHost::named(const std::string& name) const {
    std::vector<const HostCall*> out;
    for (const auto& c : calls)
        if (c.name == name) out.push_back(&c);
    return out;
}

bool RecordingHost::send_sp(ZRNVDevice&, int code, const unsigned char* data, unsigned int len,
                            bool urgent) {
    HostCall c;
    c.name = "SendSP";
    c.code = code;
    // Copied by length, so zero bytes inside a record survive and the caller's buffer need not
    // outlive the call.
    c.bytes.assign(reinterpret_cast<const char*>(data), len);
    c.flag = urgent;
    calls.push_back(std::move(c));
    return true;
}

void RecordingHost::reset(ZRNVDevice&) { calls.push_back(HostCall{"Reset", 0, {}, false, {}, {}}); }

void RecordingHost::refresh_status(ZRNVDevice&) {
    calls.push_back(HostCall{"RefreshStatus", 0, {}, false, {}, {}});
}

bool RecordingHost::open_port(ZRNVDevice&) {
    calls.push_back(HostCall{"OpenPort", 0, {}, false, {}, {}});
    return true;
}

bool RecordingHost::check_threshold(ZRNVDevice&, const std::string& id, const std::string& name,
                                    float value, int kind) {
    HostCall c;
    c.name = "CheckThreshold";
    c.code = kind;
    c.rule.id = id;
    // HostCall has no field of its own for the name, so tests find it in rule.value_text.
    c.rule.value_text = name;
    c.rule.value = value;
    calls.push_back(std::move(c));
    return false;
}

bool RecordingHost::check_threshold_bool(ZRNVDevice&, const rule_value& rule) {
    HostCall c;
    c.name = "CheckThresholdBool";
    c.rule = rule;
    calls.push_back(std::move(c));
    return false;
}

bool RecordingHost::check_ao_report(ZRNVDevice&, const std::string& id, float value) {
    HostCall c;
    c.name = "CheckAOReport";
    c.rule.id = id;
    c.rule.value = value;
    calls.push_back(std::move(c));
    return true;
}

bool RecordingHost::do_batch_check_threshold(ZRNVDevice&, const std::vector<rule_value>& rules) {
    HostCall c;
    c.name = "DoBatchCheckThreshold";
    c.batch = rules;
    calls.push_back(std::move(c));
    return batch_result;
}

bool RecordingHost::save_device_history(ZRNVDevice&, const unsigned char* data, unsigned int len) {
    HostCall c;
    c.name = "SaveDeviceHistory";
    c.bytes.assign(reinterpret_cast<const char*>(data), len);
    calls.push_back(std::move(c));
    return true;
}

int RecordingHost::device_io_control(ZRNVDevice&, int code, const void* in, int in_len, void*, int,
                                     int&) {
    HostCall c;
    c.name = "DeviceIoControl";
    c.code = code;
    // A null or empty input leaves bytes empty. The output buffer and its length are not written.
    if (in != nullptr && in_len > 0) c.bytes.assign(static_cast<const char*>(in), in_len);
    calls.push_back(std::move(c));
    return io_control_result;
}

bool RecordingHost::modbus_init_setting(ZRNVDevice&, const Json::Value& settings) {
    calls.push_back(HostCall{"SPModbus::InitSetting", 0, {}, false, {}, {}});
    // Stored even when the preset answer is false, so a test of a refused setup can still inspect
    // the settings.
    last_settings = settings;
    return init_setting_result;
}

FakeUnit::FakeUnit() : registers(65536, 0), reply_(ModbusRequest::kMaxValues + 8, 0) {}

// The index is the request's position in requests, taken before the append. Silent requests use up
// an index as well, but they are not queued, so clearing silent later does not get them answered.
// The device is held by pointer and must still exist when pump() runs.
bool FakeUnit::submit(SPModbus& dev, const ModbusRequest& request) {
    const std::size_t index = requests.size();
    requests.push_back(request);
    if (!silent) queue_.push_back(Pending{&dev, request, index});
    return true;
}

std::size_t FakeUnit::pump(std::size_t limit) {
    std::size_t done = 0;
    while (head_ < queue_.size() && done < limit) {
        // A copy: delivering the reply may queue the next request and move the storage.
        const Pending p = queue_[head_++];
        // Emptying the queue before delivery lets a follow-up request reuse slot 0. Otherwise a
        // device that sends one request per reply would keep the vector growing. clear() keeps the
        // capacity.
        if (head_ == queue_.size()) {
            queue_.clear();
            head_ = 0;
        }
        ++done;
        const ModbusRequest& req = p.request;
        // Tested before the image is touched, so a write made to fail leaves the registers as they
        // were.
        if (fail_if && fail_if(req, p.index)) {
            deliver_error(*p.dev);
            continue;
        }
        const auto base = static_cast<std::size_t>(req.address);
        // Without the clamp, a negative count would become a huge unsigned number.
        const auto count = static_cast<std::size_t>(std::max(req.count, 0));
        // Address 65530 with count 6 ends at 65536 and passes; count 7 gives 65537 and is answered
        // with an error.
        if (base + count > registers.size()) {
            deliver_error(*p.dev);  // illegal data address
            continue;
        }
        switch (req.function) {
            case ModbusFunction::ReadHolding:
                std::copy_n(registers.begin() + static_cast<std::ptrdiff_t>(base), count,
                            reply_.begin());
                deliver_reply(*p.dev, req, reply_.data(), static_cast<int>(count));
                break;
            case ModbusFunction::WriteSingle:
            case ModbusFunction::WriteMultiple: {
                std::copy_n(req.values.begin(), count,
                            registers.begin() + static_cast<std::ptrdiff_t>(base));
                // A single write echoes its value, a multiple write its quantity: three registers
                // echo 3.
                std::uint16_t echo = req.function == ModbusFunction::WriteSingle
                                         ? req.values[0]
                                         : static_cast<std::uint16_t>(count);
                // Only the answer changes here; the registers already hold the written values.
                if (echo_override) echo = echo_override(req);
                deliver_reply(*p.dev, req, &echo, 1);
                break;
            }
        }
    }
    return done;
}

}  // namespace runtime
