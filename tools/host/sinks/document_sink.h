#pragma once
// Each device's signal document in a file of its own, replaced whole after every
// completed round (and the cache replay), exactly as code 801 gave it.

#include <map>

#include "sink.h"

namespace bench {

class DocumentSink final : public Sink {
public:
    // `pattern`: the file's path, "{id}" standing for the data id.
    explicit DocumentSink(std::string pattern) : pattern_(std::move(pattern)) {}

    std::string name() const override { return "document"; }
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport& report) override;

private:
    std::string pattern_;
    SinkFaults* faults_ = nullptr;
    std::map<unsigned int, std::string> paths_;
};

// `pattern` with its first "{id}" replaced by the data id.
std::string document_path(std::string pattern, unsigned int data_id);

}  // namespace bench
