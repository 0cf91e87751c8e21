#pragma once
// The history in SQLite: one row for each completed round, holding the record the device
// saved and its round time. The cache replay at start adds nothing: its record is the
// history's last row already.

#include "history.h"
#include "sink.h"

namespace bench {

class HistorySink final : public Sink {
public:
    // `store` is opened by whoever read it at start (the session, for the cache replay)
    // and outlives the sink.
    explicit HistorySink(History& store) : store_(store) {}

    std::string name() const override { return "history"; }
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport& report) override;

private:
    History& store_;
    SinkFaults* faults_ = nullptr;
};

}  // namespace bench
