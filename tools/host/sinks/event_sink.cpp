#include "sinks/event_sink.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/writer.h>

#include "bench_host.h"
#include "json_text.h"

namespace bench {

namespace {

std::string compact(const Json::Value& v) { return compact_json(v); }

}  // namespace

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
    Json::Value e(Json::objectValue);
    e["time"] = round_time_text(boost::posix_time::not_a_date_time);
    e["data_id"] = c.data_id;
    e["call"] = c.call;
    e["args"] = c.args != nullptr ? *c.args : Json::Value(Json::objectValue);
    // The entry a device saves for a record handed back to it is that record already.
    if (c.cache_load && std::string(c.call) == "SaveDeviceHistory") e["args"]["cache_load"] = true;
    write(c.data_id, compact(e));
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
