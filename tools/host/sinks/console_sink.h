#pragma once
// The round summaries on the console: per device and round, the round's time and the
// incoming lines, the cabinet and the alarms; or why the round gave no document.

#include "sink.h"

namespace bench {

class ConsoleSink final : public Sink {
public:
    std::string name() const override { return "console"; }
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport& report) override;
    bool keeps_document() const override { return false; }

private:
    std::function<void(const std::string&)> print_;
};

// The lines the console shows for one report (each ended by '\n').
std::string console_lines(const RoundReport& report);

}  // namespace bench
