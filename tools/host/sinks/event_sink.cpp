#include "sinks/event_sink.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/writer.h>

#include "bench_host.h"
#include "json_text.h"

namespace bench {

namespace {

std::string compact(const Json::Value& v) { return compact_json(v); }

// A string jsoncpp would write as it stands: printable ASCII but the quote and the
// backslash. The record's hex, the call names and the times all are.
bool plain(const char* begin, const char* end) {
    // Eight bytes at a time (a record's hex is ten thousand of them): a byte below 0x20,
    // from 0x7f up, or one of the two, shows as a high bit.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    const char* p = begin;
    for (; end - p >= 8; p += 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        const std::uint64_t bad = ((x - 0x20 * kOnes) & ~x) | ((x + 0x01 * kOnes) | x) |
                                  zero_byte(x ^ ('"' * kOnes)) | zero_byte(x ^ ('\\' * kOnes));
        if ((bad & kHigh) != 0) return false;
    }
    for (; p != end; ++p)
        if (*p < 0x20 || *p > 0x7e || *p == '"' || *p == '\\') return false;
    return true;
}

}  // namespace

// The compact form jsoncpp writes (members in its order, no spaces), without copying the
// call's arguments into a line object first and without its writer's per-character
// escaping of a record's ten thousand hex digits; what is not plain goes through jsoncpp.
void append_event_json(std::string& out, const Json::Value& v) {
    append_event_json(out, v, nullptr, 0);
}

namespace {

void append_name(std::string& out, const char* name, const char* end) {
    if (plain(name, end)) {
        out += '"';
        out.append(name, end);
        out += '"';
    } else {
        out += compact(Json::Value(name, end));
    }
    out += ':';
}

}  // namespace

void append_event_json(std::string& out, const Json::Value& v, const unsigned char* data,
                       std::size_t data_len) {
    switch (v.type()) {
        case Json::nullValue: out += "null"; return;
        case Json::intValue: out += std::to_string(v.asLargestInt()); return;
        case Json::uintValue: out += std::to_string(v.asLargestUInt()); return;
        case Json::booleanValue: out += v.asBool() ? "true" : "false"; return;
        case Json::realValue: out += Json::valueToString(v.asDouble()); return;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (v.getString(&begin, &end) && plain(begin, end)) {
                out += '"';
                out.append(begin, end);
                out += '"';
            } else {
                out += compact(v);
            }
            return;
        }
        case Json::arrayValue: {
            out += '[';
            for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
                if (i > 0) out += ',';
                append_event_json(out, v[i]);
            }
            out += ']';
            return;
        }
        case Json::objectValue: {
            out += '{';
            bool first = true;
            // The record's bytes as "data", where jsoncpp's order of names puts it.
            const auto put_data = [&] {
                if (!first) out += ',';
                first = false;
                out += "\"data\":\"";
                append_hex(out, data, data_len);
                out += '"';
                data = nullptr;
            };
            for (auto it = v.begin(); it != v.end(); ++it) {
                const char* end = nullptr;
                const char* name = it.memberName(&end);
                if (data != nullptr &&
                    std::string_view(name, static_cast<std::size_t>(end - name)) > "data")
                    put_data();
                if (!first) out += ',';
                first = false;
                append_name(out, name, end);
                append_event_json(out, *it);
            }
            if (data != nullptr) put_data();
            out += '}';
            return;
        }
    }
}

EventSink::EventSink(std::string path, std::uint64_t max_bytes, int keep, std::size_t queue,
                     Append append)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      keep_(keep),
      append_(std::move(append)),
      worker_(queue) {
    if (!append_)
        append_ = [](EventLog& log, const std::string& line, std::string& error) {
            return log.append(line, error);
        };
}

EventSink::~EventSink() { stop(); }

bool EventSink::start(const std::vector<SinkDevice>&, SinkContext& context, std::string& error) {
    if (!log_.open(path_, error)) return false;
    log_.set_rotation(max_bytes_, keep_);
    faults_ = context.faults;
    print_ = context.print;
    worker_.start();
    if (faults_ != nullptr) faults_->listen([this](const SinkFaults::Note& n) { fault(n); });
    if (context.listen_host_calls)
        context.listen_host_calls([this](const HostCall& c) { host_call(c); });
    return true;
}

bool EventSink::settle(std::chrono::steady_clock::time_point deadline) {
    return worker_.settle(deadline);
}

void EventSink::stop() {
    // Lines of calls made from now on are not written, as before the log was opened.
    worker_.stop([this](const std::string& text) {
        if (print_) print_("tarvex-host: " + name() + ": " + text + "\n");
    });
}

void EventSink::host_call(const HostCall& c) {
    // The members in jsoncpp's order, as the log has always had them.
    std::string line = "{\"args\":";
    line.reserve(256);
    const Json::Value none(Json::objectValue);
    const Json::Value& args = c.args != nullptr ? *c.args : none;
    // The entry a device saves for a record handed back to it is that record already.
    if (c.cache_load && std::string(c.call) == "SaveDeviceHistory") {
        Json::Value marked = args;
        marked["cache_load"] = true;
        append_event_json(line, marked, c.data, c.data_len);
    } else {
        append_event_json(line, args, c.data, c.data_len);
    }
    line += ",\"call\":";
    append_event_json(line, Json::Value(c.call));
    line += ",\"data_id\":" + std::to_string(c.data_id) + ",\"time\":\"" +
            round_time_text(boost::posix_time::not_a_date_time) + "\"}";
    write(c.data_id, std::move(line));
}

void EventSink::fault(const SinkFaults::Note& n) {
    if (n.sink == name() || !n.has_device) return;  // the log is what failed, or no device's
    Json::Value e(Json::objectValue);
    e["time"] = round_time_text(boost::posix_time::not_a_date_time);
    e["data_id"] = n.data_id;
    e["failure"] = n.failure;
    e["error"] = n.error;
    write(n.data_id, compact(e));
}

void EventSink::write(unsigned int data_id, std::string line) {
    // The line is made on the caller's thread (its time is the call's); only the disk
    // waits on the sink's.
    worker_.post(
        [this, data_id, line = std::move(line)] {
            std::string error;
            if (!append_(log_, line, error)) failed(data_id, error);
        },
        [this, data_id](const std::string& why) { failed(data_id, why); });
}

void EventSink::failed(unsigned int data_id, const std::string& error) {
    if (faults_ != nullptr) faults_->note_device(name(), data_id, "event-log write", error);
}

}  // namespace bench
