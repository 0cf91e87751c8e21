/*
 * Answers the calls devices make on their host by recording them. An override packs its arguments
 * into a JSON object, log adds the time, data id and call name, and write_event appends the result
 * as one line. Saving history is the one call that also stores data and whose answer depends on
 * the outcome. A single mutex guards the event log, the history store and the set of expected
 * cache saves. Output failures go through note_failure, which counts them and, unless the log
 * itself failed, writes a line too.
 */
#include "bench_host.h"

#include <cstdio>
#include <memory>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/writer.h>

namespace bench {

namespace {

// Empty indentation keeps the whole object on one line, which the line-based log depends on. Text
// outside ASCII is written as UTF-8 instead of being escaped.
std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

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

// A special value such as not_a_date_time has no calendar fields to format, so it is replaced by
// the clock first. The log functions pass one on purpose to get the current time.
std::string round_time_text(const boost::posix_time::ptime& t) {
    const auto at = t.is_special() ? boost::posix_time::second_clock::local_time() : t;
    const auto d = at.date();
    const auto tod = at.time_of_day();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(d.year()),
                  static_cast<int>(d.month().as_number()), static_cast<int>(d.day()),
                  static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                  static_cast<int>(tod.seconds()));
    return buf;
}

// Each byte gives two digits, high half first: the bytes 0x0A 0xFF become "0aff".
std::string to_hex(const unsigned char* data, std::size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

bool BenchHost::open_events(const std::string& path, std::string& error) {
    return events_.open(path, error);
}

void BenchHost::note_failure(OutputFaults::Kind kind, const ZRNVDevice& dev,
                             const std::string& what) {
    // Indexed by the kind's numeric value, so the order here must follow the enumerators of
    // OutputFaults::Kind.
    static const char* const kNames[] = {"history save", "document write", "event-log write"};
    faults_.note(
        kind, "data id " + std::to_string(dev.data_id_) + ": " + kNames[kind] + " failed: " + what);
    // write_event calls this function again when an append fails, so carrying on would recurse
    // without end while the log can't be written.
    if (kind == OutputFaults::kEventLogWrite) return;  // the log is what failed
    Json::Value e(Json::objectValue);
    e["time"] = round_time_text(boost::posix_time::not_a_date_time);
    e["data_id"] = dev.data_id_;
    e["failure"] = kNames[kind];
    e["error"] = what;
    write_event(dev, compact(e));
}

// Devices are told apart by address. Marking one twice still covers a single save, and passing
// false withdraws a mark that no save has used up.
void BenchHost::expect_cache_save(const ZRNVDevice& dev, bool expect) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (expect) {
        cache_saves_.insert(&dev);
    } else {
        cache_saves_.erase(&dev);
    }
}

void BenchHost::write_event(const ZRNVDevice& dev, const std::string& line) {
    std::string error;
    bool written = true;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        written = events_.append(line, error);
    }
    if (!written) note_failure(OutputFaults::kEventLogWrite, dev, error);
}

void BenchHost::log(const ZRNVDevice& dev, const char* call, const Json::Value& args) {
    Json::Value e(Json::objectValue);
    e["time"] = round_time_text(boost::posix_time::not_a_date_time);
    e["data_id"] = dev.data_id_;
    e["call"] = call;
    e["args"] = args;
    write_event(dev, compact(e));
}

// Nothing is transmitted: the request is logged and reported as accepted. A null data pointer is
// logged as an empty string, while len still shows the length the device passed.
bool BenchHost::send_sp(ZRNVDevice& dev, int code, const unsigned char* data, unsigned int len,
                        bool urgent) {
    Json::Value a(Json::objectValue);
    a["code"] = code;
    a["data"] = data != nullptr ? to_hex(data, len) : std::string();
    a["len"] = len;
    a["urgent"] = urgent;
    log(dev, "SendSP", a);
    return true;
}

void BenchHost::reset(ZRNVDevice& dev) { log(dev, "Reset", Json::Value(Json::objectValue)); }

void BenchHost::refresh_status(ZRNVDevice& dev) {
    log(dev, "RefreshStatus", Json::Value(Json::objectValue));
}

bool BenchHost::open_port(ZRNVDevice& dev) {
    log(dev, "OpenPort", Json::Value(Json::objectValue));
    return true;
}

bool BenchHost::check_threshold(ZRNVDevice& dev, const std::string& id, const std::string& name,
                                float value, int kind) {
    Json::Value a(Json::objectValue);
    a["id"] = id;
    a["name"] = name;
    // Widening to double shows the float's own rounding in the log: 0.1f appears as
    // 0.10000000149011612.
    a["value"] = static_cast<double>(value);
    a["kind"] = kind;
    log(dev, "CheckThreshold", a);
    return false;
}

bool BenchHost::check_threshold_bool(ZRNVDevice& dev, const rule_value& r) {
    // The call's own parameters: a collected rule less the value it carries in a batch.
    Json::Value a = rule_json(r);
    a.removeMember("value");
    log(dev, "CheckThresholdBool", a);
    return false;
}

bool BenchHost::check_ao_report(ZRNVDevice& dev, const std::string& id, float value) {
    Json::Value a(Json::objectValue);
    a["id"] = id;
    a["value"] = static_cast<double>(value);
    log(dev, "CheckAOReport", a);
    return true;
}

bool BenchHost::do_batch_check_threshold(ZRNVDevice& dev, const std::vector<rule_value>& rules) {
    Json::Value a(Json::objectValue);
    // Setting the array type first makes an empty batch appear as [] instead of null.
    a["rules"] = Json::Value(Json::arrayValue);
    for (const auto& r : rules) a["rules"].append(rule_json(r));
    log(dev, "DoBatchCheckThreshold", a);
    return false;
}

bool BenchHost::save_device_history(ZRNVDevice& dev, const unsigned char* data, unsigned int len) {
    Json::Value a(Json::objectValue);
    a["data"] = data != nullptr ? to_hex(data, len) : std::string();
    a["len"] = len;
    bool cached = false;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // erase returns how many entries it removed, so this tests the mark and uses it up in one
        // step under the lock. The device's next save is stored as usual.
        cached = cache_saves_.erase(&dev) != 0;
    }
    if (cached) a["cache_load"] = true;
    // The call is logged before it is stored, so a failure line comes after the call it belongs
    // to.
    log(dev, "SaveDeviceHistory", a);
    bool stored = true;
    // With no history store, null data or a cached record there is nothing to store, and the
    // device is told the save succeeded.
    if (history_ != nullptr && data != nullptr && !cached) {
        std::string error;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            // The row carries the device's round time, not the time of saving.
            // open_history_for_restart later compares that text with the stamp inside the record.
            stored =
                history_->save(dev.data_id_, round_time_text(dev.round_time_), data, len, error);
        }
        // Must run after the lock is released: note_failure reaches write_event, which takes the
        // same non-recursive mutex and would deadlock.
        if (!stored) note_failure(OutputFaults::kHistorySave, dev, error);
    }
    return stored;
}

int BenchHost::device_io_control(ZRNVDevice& dev, int code, const void* in, int in_len, void*,
                                 int out_size, int&) {
    Json::Value a(Json::objectValue);
    a["code"] = code;
    // A negative length would turn into a huge size_t in the cast, so only positive lengths are
    // converted. The output buffer and its length are left untouched.
    a["in"] = in != nullptr && in_len > 0
                  ? to_hex(static_cast<const unsigned char*>(in), static_cast<std::size_t>(in_len))
                  : std::string();
    a["in_len"] = in_len;
    a["out_size"] = out_size;
    log(dev, "DeviceIoControl", a);
    return 0;
}

bool BenchHost::modbus_init_setting(ZRNVDevice& dev, const Json::Value& settings) {
    Json::Value a(Json::objectValue);
    a["settings"] = settings;
    log(dev, "SPModbus::InitSetting", a);
    return true;
}

}  // namespace bench
