#pragma once
// A controller in the host runtime: it owns devices and their lines, gives each device
// the line its settings name, and drives them in poll rounds, writes and cache loads as
// a monitoring controller does. It prints nothing: every failure comes back in a result
// (the lines' own diagnostics go through runtime/log.h).
// The host back end (where a device's host calls go) is the caller's.
//
// Use: add_device() and resolve_line() for each device, open_lines(), init_devices(),
// then run_round(), write_registers(), load_cache() and fetch_document() as needed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "plugin/tarvex_ori_host.h"
#include "runtime/device_host.h"
#include "runtime/line.h"
#include "runtime/line_settings.h"

namespace runtime {

// One device as the controller is told of it.
struct DeviceConfig {
    unsigned int data_id = 0;
    // Handed to InitSetting as given. Its "serial" member (or "tcp", an address beside
    // it) names the device's line.
    Json::Value settings{Json::objectValue};
    // Overrides of the "serial" member kept outside the settings (a configuration
    // file's entry for the device), with "tcp" among them; they reach the line, never
    // the settings.
    Json::Value serial{Json::objectValue};
};

struct ControllerDevice {
    DeviceConfig config;
    std::unique_ptr<SPModbus> device;
    DeviceLineSettings line;     // valid after resolve_line()
    Line* bound_line = nullptr;  // after open_lines()
    // Counted as the device reports them; compared across a round.
    std::atomic<std::uint64_t> saved{0};     // SaveDeviceHistory calls: completed rounds
    std::atomic<std::uint64_t> failures{0};  // requests its line reported failed
    std::atomic<std::uint64_t> retries{0};   // its requests its line asked again
    std::string last_failure;                // what the last failure was
    // The last history entry the device saved and the round time it carried; under the
    // controller's lock.
    std::shared_ptr<const std::string> last_saved;
    boost::posix_time::ptime last_saved_time;
};

// What stopped a step that did not complete, for the caller to report.
struct DeviceProblem {
    std::size_t device = 0;
    unsigned int data_id = 0;
    bool fatal = false;  // the device cannot be used
    std::string what;
};

enum class DeviceOutcome {
    Completed,  // the round was published and saved
    Failed,     // a request failed; the device's last round stands
    NoRecord,   // the sequence ended without a record
};

struct DeviceRound {
    std::size_t device = 0;
    unsigned int data_id = 0;
    DeviceOutcome outcome = DeviceOutcome::NoRecord;
    std::string failure;  // for Failed: which request failed and why
    double seconds = 0;   // the round's duration, as in the round's result
    // This device's requests asked again during the round (the line's total, over every
    // device on it, is in its LineStatus).
    std::uint64_t retries = 0;
    // For Completed: the record the device saved as its history entry this round, and the
    // round time it stamped.
    std::shared_ptr<const std::string> record;
    boost::posix_time::ptime round_time;
};

enum class RoundStatus {
    Ended,     // every line went idle: each device's outcome is in `devices`
    TimedOut,  // a line was still busy at the round timeout
    Stopped,   // the stop flag was raised while the round ran
};

struct RoundResult {
    RoundStatus status = RoundStatus::Ended;
    double seconds = 0;  // from the start of the round to its end
    std::vector<DeviceRound> devices;
};

// What a register write came to: the outcome the device reports, or a failure to run
// the write at all.
struct WriteResult {
    bool ran = false;  // false: `error` says why nothing can be told
    int code = 0;      // the request code used: 206 (one register) or 210
    // As the device reports it: Pending when no confirmation came within the timeout.
    std::int32_t outcome = static_cast<std::int32_t>(tarvex::WriteOutcome::Pending);
    std::string error;

    bool confirmed() const {
        return outcome == static_cast<std::int32_t>(tarvex::WriteOutcome::Confirmed);
    }
    bool mismatched() const {
        return outcome == static_cast<std::int32_t>(tarvex::WriteOutcome::Mismatched);
    }
    const char* meaning() const { return tarvex::write_outcome_text(outcome); }
};

struct CacheResult {
    bool accepted = false;
    std::string error;  // LoadFromCache threw
    // For an accepted record: the entry the device saved for it (the record as stamped
    // anew) and its round time.
    std::shared_ptr<const std::string> record;
    boost::posix_time::ptime round_time;
};

class Controller {
public:
    // Creates a line for a device's settings; the default opens serial lines.
    using LineFactory = std::function<std::unique_ptr<Line>(const LineSettings&)>;

    explicit Controller(DeviceHost& host);
    // Closes the lines (no more deliveries), then destroys the devices.
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Takes a device made by a plug-in; its data id is set from `config`. Returns its index.
    std::size_t add_device(std::unique_ptr<SPModbus> device, DeviceConfig config);

    // The device's line: the driver's defaults, then its settings' "serial" and "tcp"
    // members, then the configuration's "serial", then `overrides` (same shape; both
    // may hold "tcp"). Sets the device's unit address. False with the reason on a bad or
    // incomplete member.
    bool resolve_line(std::size_t index, const Json::Value& overrides, std::string& error);
    // The same with the program's own options last, typed and checked already.
    bool resolve_line(std::size_t index, const LineOverrides& overrides, std::string& error);

    // One line per port, made by the factory and opened; devices on one port must agree
    // on everything but the unit address and differ in that.
    bool open_lines(std::string& error);
    void close_lines();

    // Binds every device to the host and its line (none before open_lines()) and hands
    // it its settings. A device that throws is a fatal problem and ends the step; one
    // that returns false is reported and kept.
    std::vector<DeviceProblem> init_devices();
    // Runs the device's InitSetting again with its settings, as a controller may to have
    // it read its rule file anew; only between rounds, while its line is idle. A throw
    // is a fatal problem, false a problem the device is kept with; none when it took them.
    std::optional<DeviceProblem> reinit_device(std::size_t index);

    // A reload without a restart: a new device of the plug-in is configured beside the
    // running one and, when the caller takes it, put in its place, so that nothing the old
    // one held (rule entries a file no longer has, a profile) survives.
    // The line `config` would give a device whose defaults are `spare`'s, as resolve_line
    // gives it; nothing changes. False with the reason.
    bool line_for(const SPModbus& spare, const DeviceConfig& config, const LineOverrides& overrides,
                  DeviceLineSettings& out, std::string& error) const;
    // Binds `spare` as the device at `index` is bound (host, line, unit address, data id of
    // `config`) and hands it `config`'s settings; only between rounds. Problems as
    // reinit_device's.
    std::optional<DeviceProblem> init_spare(std::size_t index, SPModbus& spare,
                                            const DeviceConfig& config);
    // Puts the spare in the place of the device at `index`, which is destroyed; only while
    // its line is idle.
    void replace_device(std::size_t index, std::unique_ptr<SPModbus> spare, DeviceConfig config);

    // Starts a round on every device (RefreshStatus) and waits until each line is idle,
    // the round timeout passes or `stop` is raised.
    RoundResult run_round(std::chrono::milliseconds timeout,
                          const std::atomic<bool>* stop = nullptr);
    // 38 x (timeout + 300) x (1 + retries) per device, plus (5 + 10 x retries) x the
    // longest recovery, plus 2 s.
    std::chrono::milliseconds default_round_timeout() const;
    // A device stamps a round to the second and rebuilds its document only for a newer
    // stamp; waits until the second of the last round's end (or cache load) has passed.
    void wait_next_second(const std::atomic<bool>* stop = nullptr) const;

    // Hands the device a saved record, as a controller does on restart.
    CacheResult load_cache(std::size_t index, const std::string& record);

    // The device's signal document (code 801). False with the reason.
    bool fetch_document(std::size_t index, std::string& text, std::string& error);
    // The device's own document (code 803), the one code 801 writes out: it stays the
    // device's and changes with its next round or cache load, so read it only while its
    // line is idle and copy what is kept. Null with the reason.
    const Json::Value* document_value(std::size_t index, std::string& error);

    // What a write leaves of the lines: closed (a one-off write), or open for the rounds
    // that follow it, between which it runs.
    enum class AfterWrite { CloseLines, KeepPolling };

    // Writes one register (code 206) or consecutive ones (code 210) through the device,
    // waits up to `confirm_timeout` for the line, makes sure nothing reaches the device
    // any more (by closing the lines, or once they are idle while polling goes on), and
    // reads the outcome (code 0). A line still busy at the timeout while polling goes on
    // gives Pending, unread.
    WriteResult write_registers(std::size_t index, int address,
                                const std::vector<std::uint16_t>& values,
                                std::chrono::milliseconds confirm_timeout,
                                const std::atomic<bool>* stop = nullptr,
                                AfterWrite after = AfterWrite::CloseLines);

    // Waits until every line is idle; false at the deadline or when `stop` is raised.
    bool wait_idle(std::chrono::steady_clock::time_point deadline,
                   const std::atomic<bool>* stop = nullptr);

    // The device at a unit address on a line (its line_key()), or the one with a data id;
    // size() when there is none.
    std::size_t index_of(const std::string& key, int unit) const;
    std::size_t index_of(unsigned int data_id) const;

    std::size_t size() const { return devices_.size(); }
    ControllerDevice& device(std::size_t index) { return *devices_.at(index); }
    const ControllerDevice& device(std::size_t index) const { return *devices_.at(index); }
    std::size_t line_count() const { return lines_.size(); }
    // Failed requests over every line so far.
    std::uint64_t line_failures() const;

    // Observers, called on the thread that submits or delivers (the line's own thread
    // for everything after a round's first request). Set before open_lines().
    std::function<void(SPModbus&, const ModbusRequest&)> on_request;
    std::function<void(SPModbus&, const ModbusRequest&)> on_reply;
    std::function<void(SPModbus&, const LineFailure&)> on_failure;
    // What a line tells a person (a unit that never answered, down, up again, another
    // device at the port), on the line's thread. Set before open_lines().
    std::function<void(const LineEvent&)> on_line_event;
    LineFactory line_factory;

private:
    class CountingHost;

    ControllerDevice* find(const ZRNVDevice& dev);
    void note_failure(SPModbus& dev, const LineFailure& failure);

    std::unique_ptr<CountingHost> counting_;  // passes host calls on to the caller's back end
    std::vector<std::unique_ptr<ControllerDevice>> devices_;
    std::map<const ZRNVDevice*, ControllerDevice*> by_device_;
    std::vector<std::unique_ptr<Line>> lines_;
    std::mutex failure_mutex_;  // guards each device's last_failure and last_saved
    // Code 801's output, kept from call to call and grown to the largest document asked:
    // a fresh buffer of that size, zero-filled, would cost more than the copy out of it.
    std::mutex document_mutex_;
    std::unique_ptr<char[]> document_buffer_;
    std::size_t document_capacity_ = 0;
    std::time_t last_end_ = 0;
};

// "read of 84 registers from 256: <why>": a failed request in words.
std::string describe_failure(const LineFailure& failure);

}  // namespace runtime
