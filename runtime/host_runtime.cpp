// The host runtime's implementation of the host device framework and Modbus master.
// Every host call goes to the device's bound back end; an unbound device gets the
// framework's neutral answers, so a plug-in can be exercised with no back end at all.
//
// The binding lives here, outside the host's classes, whose layout is the host's: a
// registry keyed by the device's address. Host calls come from the thread that drives
// a round and from the line's thread, a few thousand per round, so each thread keeps
// the last binding it looked up and takes the registry's lock only when another device
// calls or a binding has changed since.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "runtime/device_host.h"
#include "runtime/log.h"
#include "runtime/modbus_line.h"

namespace {

// Both pointers are borrowed: nothing here deletes them. Either may be null alone. A device with a
// host but no line still gets its host calls answered, while its register requests return -1.
struct Binding {
    runtime::DeviceHost* host = nullptr;
    runtime::ModbusLine* line = nullptr;
};

// Each thread's remembered binding is trusted only while generation_ is unchanged, so code that
// changes map_ must also raise generation_, or other threads go on using the old pointers.
class Registry {
public:
    void bind(const ZRNVDevice* dev, Binding b) {
        std::unique_lock<std::shared_mutex> lk(mutex_);
        // A binding with both pointers null is stored as no entry at all, which find() reports the
        // same way.
        if (b.host == nullptr && b.line == nullptr) map_.erase(dev);
        else map_[dev] = b;
        generation_.fetch_add(1, std::memory_order_release);
    }

    void forget(const ZRNVDevice* dev) {
        std::unique_lock<std::shared_mutex> lk(mutex_);
        // Destroying a device that was never bound leaves the generation alone, so other threads
        // keep their remembered bindings and stay off the lock.
        if (map_.erase(dev) != 0) generation_.fetch_add(1, std::memory_order_release);
    }

    // Remembers one device per thread, misses included, so a thread that alternates between two
    // devices takes the shared lock on each switch.
    Binding find(const ZRNVDevice* dev) {
        thread_local const ZRNVDevice* last_dev = nullptr;
        thread_local Binding last_binding;
        thread_local std::uint64_t last_generation = ~std::uint64_t{0};
        // The generation is read before the map on purpose. Say it reads 4 and a bind then makes
        // it 5: the new binding is remembered under 4, and the next call sees 5 and looks again.
        // Read after the map, an old binding could be remembered under 5 and stay in use.
        const std::uint64_t generation = generation_.load(std::memory_order_acquire);
        if (dev == last_dev && generation == last_generation) return last_binding;
        Binding b;
        {
            std::shared_lock<std::shared_mutex> lk(mutex_);
            const auto it = map_.find(dev);
            if (it != map_.end()) b = it->second;
        }
        last_dev = dev;
        last_binding = b;
        last_generation = generation;
        return b;
    }

private:
    std::shared_mutex mutex_;
    std::unordered_map<const ZRNVDevice*, Binding> map_;
    std::atomic<std::uint64_t> generation_{0};
};

// Never destroyed: a device that outlives static destruction still unbinds safely.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The registry's lock is already released when the pointer comes back, so unbinding does not wait
// for a call in progress. The back end has to outlive calls that have already fetched it.
runtime::DeviceHost* host_of(const ZRNVDevice& dev) { return registry().find(&dev).host; }
runtime::ModbusLine* line_of(const ZRNVDevice& dev) { return registry().find(&dev).line; }

}  // namespace

ttime_t get_ttime(const boost::posix_time::ptime& t) {
    ttime_t s{};
    // A special time such as not_a_date_time has no calendar fields to read, so it gives an
    // all-zero result that callers can tell from a real date by its month of 0.
    if (t.is_special()) return s;
    const auto d = t.date();
    const auto tod = t.time_of_day();
    s.year = static_cast<std::uint16_t>(d.year());
    s.month = static_cast<std::uint8_t>(d.month().as_number());
    s.day = static_cast<std::uint8_t>(d.day());
    s.hour = static_cast<std::uint8_t>(tod.hours());
    s.minute = static_cast<std::uint8_t>(tod.minutes());
    // Fractions of a second are dropped, not rounded: 12:34:56.9 gives second 56.
    s.second = static_cast<std::uint8_t>(tod.seconds());
    return s;
}

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

float VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
    throw std::out_of_range("数据未就绪");
}

bool VDeviceInterface::LoadFromCache(const unsigned char*, int) { return false; }

void VDeviceInterface::RoundDone() {}

ZRNVDevice::ZRNVDevice() = default;
// A new device at the same address must not find this one's back end.
ZRNVDevice::~ZRNVDevice() { registry().forget(this); }

// With no host bound the result is 0 and out_len keeps whatever the caller put in it.
int ZRNVDevice::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                                int& out_len) {
    auto* host = host_of(*this);
    return host ? host->device_io_control(*this, code, in, in_len, out, out_size, out_len) : 0;
}

void ZRNVDevice::Reset() {
    auto* host = host_of(*this);
    if (host) host->reset(*this);
}

bool ZRNVDevice::InitV(ZRNVDevice*, unsigned int data_id, const Json::Value& settings) {
    // The id is set before InitSetting runs, so the settings code can already use it.
    data_id_ = data_id;
    return InitSetting(settings);
}

// The controller pointer is ignored: host calls find their way through the registry instead.
bool ZRNVDevice::Init(std::weak_ptr<ZRNController>, unsigned int data_id,
                      const Json::Value& settings) {
    data_id_ = data_id;
    return InitSetting(settings);
}

bool ZRNVDevice::InitSetting(const Json::Value&) { return true; }

bool ZRNVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

bool ZRNVDevice::SendSP(int code, const unsigned char* data, unsigned int len, bool urgent) {
    auto* host = host_of(*this);
    return host ? host->send_sp(*this, code, data, len, urgent) : false;
}

void ZRNVDevice::SendDelayData(int) {}
bool ZRNVDevice::SendDoData(int, char) { return false; }
int ZRNVDevice::ReadDi(int) { return 0; }
float ZRNVDevice::ReadAi(int) { return 0.0f; }
float ZRNVDevice::Get_SP_Value(unsigned int, const std::string&) { return 0.0f; }

// The check is added to rule_batch_ before the host is asked, so it is recorded even when no back
// end is bound. The id serves as both key and id, the name goes into value_text and the kind into
// level.
bool ZRNVDevice::CheckThreshold(const std::string& id, const std::string& name, const float& value,
                                int kind) {
    rule_value r;
    r.key = id;
    r.id = id;
    r.value_text = name;
    r.value = value;
    r.level = kind;
    rule_batch_.push_back(std::move(r));
    auto* host = host_of(*this);
    return host ? host->check_threshold(*this, id, name, value, kind) : false;
}

bool ZRNVDevice::CheckThresholdBool(int level, const std::string& key, const std::string& id,
                                    const std::string& value_text, const std::string& description,
                                    bool active, unsigned short seq) {
    rule_value r;
    r.level = level;
    r.key = key;
    r.id = id;
    r.value_text = value_text;
    r.description = description;
    r.active = active;
    r.seq = seq;
    rule_batch_.push_back(std::move(r));
    auto* host = host_of(*this);
    // r has been moved from by now, so the host is given the stored element. A later append may
    // move that element, so a host that keeps the rule should copy it.
    return host ? host->check_threshold_bool(*this, rule_batch_.back()) : false;
}

bool ZRNVDevice::CheckAOReport(const std::string& id, float value) {
    auto* host = host_of(*this);
    return host ? host->check_ao_report(*this, id, value) : false;
}

// Works on the caller's list alone; rule_batch_ is neither read nor changed.
bool ZRNVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    auto* host = host_of(*this);
    return host ? host->do_batch_check_threshold(*this, rules) : false;
}

bool ZRNVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len) {
    auto* host = host_of(*this);
    return host ? host->save_device_history(*this, data, len) : false;
}

ZRNSPDevice::ZRNSPDevice() = default;
ZRNSPDevice::~ZRNSPDevice() = default;

void ZRNSPDevice::Reset() { ZRNVDevice::Reset(); }

bool ZRNSPDevice::Init(std::weak_ptr<ZRNController> controller, unsigned int data_id,
                       const Json::Value& settings) {
    return ZRNVDevice::Init(std::move(controller), data_id, settings);
}

// Returns true with or without a host, so the result does not show that a refresh was started.
bool ZRNSPDevice::RefreshStatus() {
    auto* host = host_of(*this);
    if (host) host->refresh_status(*this);
    return true;
}

bool ZRNSPDevice::IsProcessing() { return false; }
bool ZRNSPDevice::IsStalled() { return false; }
int ZRNSPDevice::SendData(const unsigned char*, unsigned int) { return -1; }
int ZRNSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity) { return -1; }

bool ZRNSPDevice::OpenPort() {
    auto* host = host_of(*this);
    return host ? host->open_port(*this) : false;
}
void ZRNSPDevice::ClosePort() {}

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

bool SPModbus::InitSetting(const Json::Value& settings) {
    auto* host = host_of(*this);
    // An unbound device accepts its settings, unlike the host calls above that answer false, so it
    // can be configured with no back end.
    return host ? host->modbus_init_setting(*this, settings) : true;
}

int SPModbus::process(unsigned char*, unsigned int) { return 0; }

namespace {
// A 0 means only that the line took the request. The outcome comes separately, through
// deliver_reply or deliver_error.
int submit(SPModbus& dev, const runtime::ModbusRequest& req) {
    runtime::ModbusLine* line = line_of(dev);
    if (line == nullptr) {
        runtime::log_line("SPModbus no line for request at " + std::to_string(req.address));
        return -1;
    }
    return line->submit(dev, req) ? 0 : -1;
}
}  // namespace

int SPModbus::modbus_read_registers(int start, int count) {
    runtime::ModbusRequest req;
    req.function = runtime::ModbusFunction::ReadHolding;
    // The unit address is copied into the request here, so a later change of slave_addr_ affects
    // only requests made after it.
    req.unit = slave_addr_;
    req.address = start;
    req.count = count;
    return submit(*this, req);
}

int SPModbus::modbus_write_register(int address, int value) {
    runtime::ModbusRequest req;
    req.function = runtime::ModbusFunction::WriteSingle;
    req.unit = slave_addr_;
    req.address = address;
    req.count = 1;
    // Only the low 16 bits are sent: -1 becomes 65535 and 65536 becomes 0.
    req.values[0] = static_cast<std::uint16_t>(value);
    return submit(*this, req);
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
    // This check has to come before the copy below, which relies on count fitting req.values and
    // on values not being null.
    if (count < 1 || count > runtime::ModbusRequest::kMaxValues || values == nullptr) {
        runtime::log_line("SPModbus write of " + std::to_string(count) + " registers refused");
        return -1;
    }
    runtime::ModbusRequest req;
    req.function = runtime::ModbusFunction::WriteMultiple;
    req.unit = slave_addr_;
    req.address = address;
    req.count = count;
    std::copy(values, values + count, req.values.begin());
    return submit(*this, req);
}

namespace runtime {

// Lays the reply out in rsp_words_ in the form the device expects for the request's function, then
// runs process_payload on the calling thread.
void deliver_reply(SPModbus& dev, const ModbusRequest& request, const std::uint16_t* words, int n) {
    // Clearing the whole buffer keeps an earlier reply from showing through: a 2-word reply after
    // an 84-word one leaves zeros from the third word on.
    std::fill(std::begin(dev.rsp_words_), std::end(dev.rsp_words_), 0);
    switch (request.function) {
        case ModbusFunction::ReadHolding:
            // The limited n is also the length passed to process_payload, so a negative count
            // becomes an empty reply and an overlong one is cut to the buffer's size.
            n = std::clamp(n, 0, SPModbus::kRspWords);
            std::copy(words, words + n, dev.rsp_words_);
            break;
        case ModbusFunction::WriteSingle:
            // The unit echoes address and value; the device compares the value.
            dev.rsp_words_[0] = n > 0 ? words[0] : 0;
            break;
        case ModbusFunction::WriteMultiple:
            // The unit echoes address and quantity; the device compares function and quantity.
            dev.rsp_words_[0] = 16;
            // For an echoed quantity of 10 the device sees 16, 10 and then zeros.
            dev.rsp_words_[1] = n > 0 ? words[0] : 0;
            break;
    }
    dev.process_payload(dev.rsp_words_, static_cast<unsigned int>(n));
}

// The device learns only that a request failed; neither the cause nor the address goes with the
// call.
void deliver_error(SPModbus& dev) { dev.on_error(); }

// Binding again replaces the earlier host and line together, so pass both each time; two nulls
// unbind the device.
bool bind_device(VDeviceInterface& dev, DeviceHost* host, ModbusLine* line) {
    auto* modbus = dynamic_cast<SPModbus*>(&dev);
    if (modbus == nullptr) {
        runtime::log_line("runtime: device is not a Modbus device");
        return false;
    }
    // The key is the ZRNVDevice part of the object, the same pointer host_of, line_of and the
    // destructor use; the address of the VDeviceInterface part need not be equal to it.
    registry().bind(modbus, Binding{host, line});
    return true;
}

}  // namespace runtime
