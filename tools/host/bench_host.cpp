/*
 * Answers device calls with fixed results and passes a description of them to the listeners. A
 * call first checks an atomic flag and returns at once when nobody listens; otherwise it builds
 * JSON arguments and goes through log, which runs the listeners under one mutex. The same mutex
 * guards the set of devices loading their cache and the last published records, which let a
 * history save refer to the publish before it instead of carrying the bytes twice.
 */
#include "bench_host.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace bench {

namespace {

Json::Value rule_json(const rule_value& r) {
    Json::Value v(Json::objectValue);
    v["level"] = r.level;
    v["key"] = r.key;
    v["id"] = r.id;
    v["value_text"] = r.value_text;
    v["description"] = r.description;
    v["active"] = r.active;
    v["seq"] = r.seq;
    v["value"] = static_cast<double>(r.value);
    return v;
}

}  // namespace

std::string round_time_text(const boost::posix_time::ptime& t) {
    // A special value (not a date, or an infinity) has no calendar fields to print, so the clock
    // stands in for it.
    const auto at = t.is_special() ? boost::posix_time::second_clock::local_time() : t;
    const auto d = at.date();
    const auto tod = at.time_of_day();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(d.year()),
                  static_cast<int>(d.month().as_number()), static_cast<int>(d.day()),
                  static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                  static_cast<int>(tod.seconds()));
    return buf;
}

void append_hex(std::string& out, const unsigned char* data, std::size_t len) {
    // Both digits of a byte at once: a record is five thousand of them, every round.
    static const auto pairs = [] {
        static const char digits[] = "0123456789abcdef";
        // Two digits for each of 256 byte values: 0xAF is 175, so its "af" sits at 350 and 351.
        std::array<char, 512> t{};
        for (std::size_t b = 0; b < 256; ++b) {
            t[2 * b] = digits[b >> 4];
            t[2 * b + 1] = digits[b & 0x0F];
        }
        return t;
    }();
    // The old length is taken before growing, so existing text stays and the digits are written
    // behind it: 3 bytes added to 4 characters make 10.
    const std::size_t at = out.size();
    out.resize(at + 2 * len);
    char* p = out.data() + at;
    for (std::size_t i = 0; i < len; ++i, p += 2) std::memcpy(p, &pairs[2 * data[i]], 2);
}

std::string to_hex(const unsigned char* data, std::size_t len) {
    std::string out;
    append_hex(out, data, len);
    return out;
}

void BenchHost::listen(HostCallListener listener) {
    std::lock_guard<std::mutex> lk(mutex_);
    listeners_.push_back(std::move(listener));
    // Set after the listener is in the list; the release pairs with the acquire in heard(). Calls
    // made before this are not reported later.
    heard_.store(true, std::memory_order_release);
}

// Between begin and end, the device's calls are marked as cache loads in log. Without the matching
// end, its later calls would stay marked.
void BenchHost::cache_load(ZRNVDevice& dev, bool begins) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (begins) loading_cache_.insert(&dev);
    else loading_cache_.erase(&dev);
}

// The call holds pointers to the caller's arguments and bytes, so a listener must copy what it
// wants to keep. Listeners run with the mutex held: one that makes a device call into this host,
// or calls listen, on the same thread would lock it twice.
void BenchHost::log(const ZRNVDevice& dev, const char* call, const Json::Value& args,
                    const unsigned char* data, std::size_t data_len) {
    HostCall c;
    c.data_id = dev.data_id_;
    c.call = call;
    c.args = &args;
    c.data = data;
    c.data_len = data_len;
    // One call at a time, in the order the devices make them.
    std::lock_guard<std::mutex> lk(mutex_);
    if (listeners_.empty()) return;
    c.cache_load = loading_cache_.count(&dev) != 0;
    for (const auto& l : listeners_) l(c);
}

bool BenchHost::send_sp(ZRNVDevice& dev, int code, const unsigned char* data, unsigned int len,
                        bool urgent) {
    // With nobody listening the record is not remembered either, which spares the copy.
    if (!heard()) return true;
    Json::Value a(Json::objectValue);
    a["code"] = code;
    // The bytes travel beside the arguments, not in them; a null record is written as an empty
    // string to show there was none.
    if (data == nullptr) a["data"] = std::string();
    a["len"] = len;
    a["urgent"] = urgent;
    if (data != nullptr) {
        // The block ends the lock before log takes the same mutex, which is not recursive.
        std::lock_guard<std::mutex> lk(mutex_);
        sent_[&dev].assign(reinterpret_cast<const char*>(data), len);
    }
    log(dev, "SendSP", a, data, data != nullptr ? len : 0);
    return true;
}

void BenchHost::reset(ZRNVDevice& dev) {
    if (heard()) log(dev, "Reset", Json::Value(Json::objectValue));
}

void BenchHost::refresh_status(ZRNVDevice& dev) {
    if (heard()) log(dev, "RefreshStatus", Json::Value(Json::objectValue));
}

bool BenchHost::open_port(ZRNVDevice& dev) {
    if (heard()) log(dev, "OpenPort", Json::Value(Json::objectValue));
    return true;
}

bool BenchHost::check_threshold(ZRNVDevice& dev, const std::string& id, const std::string& name,
                                float value, int kind) {
    // The answer is the same with or without a listener; the value is reported, not judged here.
    if (!heard()) return false;
    Json::Value a(Json::objectValue);
    a["id"] = id;
    a["name"] = name;
    a["value"] = static_cast<double>(value);
    a["kind"] = kind;
    log(dev, "CheckThreshold", a);
    return false;
}

bool BenchHost::check_threshold_bool(ZRNVDevice& dev, const rule_value& r) {
    if (!heard()) return false;
    // The call's own parameters: a collected rule less the value it carries in a batch.
    Json::Value a = rule_json(r);
    a.removeMember("value");
    log(dev, "CheckThresholdBool", a);
    return false;
}

bool BenchHost::check_ao_report(ZRNVDevice& dev, const std::string& id, float value) {
    if (!heard()) return true;
    Json::Value a(Json::objectValue);
    a["id"] = id;
    a["value"] = static_cast<double>(value);
    log(dev, "CheckAOReport", a);
    return true;
}

bool BenchHost::do_batch_check_threshold(ZRNVDevice& dev, const std::vector<rule_value>& rules) {
    if (!heard()) return false;
    Json::Value a(Json::objectValue);
    // Set as an array first, so that an empty batch is written as [] and not as null.
    a["rules"] = Json::Value(Json::arrayValue);
    for (const auto& r : rules) a["rules"].append(rule_json(r));
    log(dev, "DoBatchCheckThreshold", a);
    return false;
}

// Compares the record with the one the device last published. Equal length and bytes give
// "data_as" and no data: 5000 bytes sent and then saved are logged once. A different record, or a
// second save with no publish between, carries its own bytes.
bool BenchHost::save_device_history(ZRNVDevice& dev, const unsigned char* data, unsigned int len) {
    if (!heard()) return true;
    Json::Value a(Json::objectValue);
    bool as_sent = false;
    if (data != nullptr) {
        std::lock_guard<std::mutex> lk(mutex_);
        const auto it = sent_.find(&dev);
        as_sent = it != sent_.end() && it->second.size() == len &&
                  it->second.compare(0, len, reinterpret_cast<const char*>(data), len) == 0;
        // Held only until the entry that follows it: a device replaced by a reload leaves
        // nothing behind.
        if (it != sent_.end()) sent_.erase(it);
    }
    // The record published just before, as a device saves it: named, not repeated.
    if (as_sent) {
        a["data_as"] = "SendSP";
    } else if (data == nullptr) {
        a["data"] = std::string();
    }
    // The length is given in all cases, so an entry without bytes still tells the record's size.
    a["len"] = len;
    log(dev, "SaveDeviceHistory", a, as_sent ? nullptr : data, as_sent || !data ? 0 : len);
    return true;
}

// The input goes into the arguments as hex; a null or a length of 0 or less gives an empty string,
// which also keeps a negative length from becoming a huge size. The output buffer and its length
// are left as the caller set them.
int BenchHost::device_io_control(ZRNVDevice& dev, int code, const void* in, int in_len, void*,
                                 int out_size, int&) {
    if (!heard()) return 0;
    Json::Value a(Json::objectValue);
    a["code"] = code;
    a["in"] = in != nullptr && in_len > 0
                  ? to_hex(static_cast<const unsigned char*>(in), static_cast<std::size_t>(in_len))
                  : std::string();
    a["in_len"] = in_len;
    a["out_size"] = out_size;
    log(dev, "DeviceIoControl", a);
    return 0;
}

bool BenchHost::modbus_init_setting(ZRNVDevice& dev, const Json::Value& settings) {
    if (!heard()) return true;
    Json::Value a(Json::objectValue);
    // The settings are copied whole into the arguments, which is why the listener check comes
    // first.
    a["settings"] = settings;
    log(dev, "SPModbus::InitSetting", a);
    return true;
}

}  // namespace bench
