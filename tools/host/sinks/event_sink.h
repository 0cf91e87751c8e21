#pragma once
// The event log: one JSON object per line for every host call a device makes, as it
// makes it, and a line for every failure of another output ({"failure": ..., "error": ...}).
// Lines are written whole or not at all, in the order of the calls, on the sink's own
// thread: a disk that hangs holds up no line's Modbus timing.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "outputs.h"
#include "sink.h"
#include "sinks/sink_worker.h"

namespace bench {

// Appends a value in the compact form the event log's lines have; an object with a
// call's record (`data`) gets it as its member "data", in hex.
void append_event_json(std::string& out, const Json::Value& value);
void append_event_json(std::string& out, const Json::Value& value, const unsigned char* data,
                       std::size_t data_len);

class EventSink final : public Sink {
public:
    // Writes one line into the log (EventLog::append); false with a reason.
    using Append = std::function<bool(EventLog& log, const std::string& line, std::string& error)>;
    // Lines waiting to be written, at most: a few rounds of a few devices' host calls.
    static constexpr std::size_t kQueue = 8192;

    // With `max_bytes`, the log is moved aside at that size, `keep` old files kept.
    explicit EventSink(std::string path, std::uint64_t max_bytes = 0, int keep = 0,
                       std::size_t queue = kQueue, Append append = {});
    ~EventSink() override;

    std::string name() const override { return "events"; }
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport&) override {}
    bool keeps_document() const override { return false; }
    bool settle(std::chrono::steady_clock::time_point deadline) override;
    void stop() override;

private:
    void host_call(const HostCall& call);
    void fault(const SinkFaults::Note& note);
    void write(unsigned int data_id, std::string line);
    void failed(unsigned int data_id, const std::string& error);

    const std::string path_;
    const std::uint64_t max_bytes_;
    const int keep_;
    Append append_;
    SinkFaults* faults_ = nullptr;
    std::function<void(const std::string&)> print_;
    EventLog log_;       // the sink's thread's once started
    SinkWorker worker_;  // last: its thread ends before what it uses goes
};

}  // namespace bench
