#pragma once
// The event log: one JSON object per line for every host call a device makes, as it
// makes it, and a line for every failure of another output ({"failure": ..., "error": ...}).
// Lines are written whole or not at all.

#include <cstdint>
#include <mutex>

#include "outputs.h"
#include "sink.h"

namespace bench {

class EventSink final : public Sink {
public:
    // With `max_bytes`, the log is moved aside at that size, `keep` old files kept.
    explicit EventSink(std::string path, std::uint64_t max_bytes = 0, int keep = 0)
        : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {}

    std::string name() const override { return "events"; }
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport&) override {}
    void stop() override;

private:
    void host_call(const HostCall& call);
    void fault(const SinkFaults::Note& note);
    void write(unsigned int data_id, const std::string& line);

    const std::string path_;
    const std::uint64_t max_bytes_;
    const int keep_;
    SinkFaults* faults_ = nullptr;
    std::mutex mutex_;
    EventLog log_;
    bool stopped_ = false;
};

}  // namespace bench
