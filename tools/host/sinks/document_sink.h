#pragma once
// Each device's signal document in a file of its own, replaced whole after every
// completed round (and the cache replay), exactly as code 801 gave it. The files are
// written on the sink's own thread: a disk that hangs holds up no round. A document is a
// snapshot: a newer one of a device replaces the one still waiting for it (counted as
// superseded, neither lost nor a fault), so that at most one per device waits and none is
// dropped however many devices report at once. At start, the temporary files a kill left
// behind mid-write are removed, with a line.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "sink.h"
#include "sinks/sink_worker.h"

namespace bench {

class DocumentSink final : public Sink {
public:
    // Replaces a file with a text (replace_file); false with a reason.
    using Writer =
        std::function<bool(const std::string& path, const std::string& text, std::string& error)>;
    // Documents waiting to be written, at most, and at least one per device.
    static constexpr std::size_t kQueue = 64;

    // `pattern`: the file's path, "{id}" standing for the data id.
    explicit DocumentSink(std::string pattern, std::size_t queue = kQueue, Writer writer = {});
    ~DocumentSink() override;

    std::string name() const override { return "document"; }
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport& report) override;
    bool keeps_document() const override { return false; }
    bool settle(std::chrono::steady_clock::time_point deadline) override;
    void stop() override;

    // Documents replaced by a newer one of their device before they were written.
    std::uint64_t superseded() const { return superseded_; }

private:
    // A device's file and the newest document waiting for it.
    struct Slot {
        std::string path;
        std::shared_ptr<const std::string> text;  // null: none waiting
    };
    void write_newest(unsigned int data_id);
    void failed(unsigned int data_id, const std::string& error);

    std::string pattern_;
    Writer writer_;
    std::size_t queue_;
    SinkFaults* faults_ = nullptr;
    HostFigures* figures_ = nullptr;
    std::function<void(const std::string&)> print_;
    std::mutex slots_mutex_;  // the poll thread and the sink's
    std::map<unsigned int, Slot> slots_;
    std::atomic<std::uint64_t> superseded_{0};
    SinkWorker worker_;  // last: its thread ends before what it uses goes
};

// `pattern` with its first "{id}" replaced by the data id.
std::string document_path(std::string pattern, unsigned int data_id);

}  // namespace bench
