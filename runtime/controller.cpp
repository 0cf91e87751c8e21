/*
 * Runs a set of Modbus devices over shared serial or TCP lines and turns what they do into results
 * a caller can read. The calls build on each other: add_device, then resolve_line for each index,
 * open_lines, init_devices, and only then rounds, cached records, documents and writes. Work is
 * started on a device and wait_idle then waits for the lines to fall quiet. Meanwhile the host
 * wrapper and the line callbacks raise per-device counters, and run_round and load_cache compare
 * these before and after to tell what happened. Failure texts and saved records are shared under
 * failure_mutex_.
 */
#include "runtime/controller.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>

namespace runtime {

namespace {

constexpr int kBlocksPerRound = tarvex::kBlocksPerRound;
constexpr int kWriteOneCode = tarvex::kCodeWriteSingle;
constexpr int kWriteManyCode = tarvex::kCodeWriteMultiple;
constexpr int kWriteOutcomeCode = tarvex::kCodeWriteOutcome;
constexpr int kDocumentCode = tarvex::kCodeDocumentText;
// Only the starting size: fetch_document replaces the buffer when a device reports a longer
// document.
constexpr std::size_t kDocumentBuffer = 256 * 1024;

using namespace std::chrono_literals;

// A null flag means the caller gave no way to stop, so waits then end only by their own condition.
bool raised(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

}  // namespace

// The register count is told only for requests that carry several. A read of 10 registers at
// address 100 gives "read of 10 registers from 100: " followed by failure.what.
std::string describe_failure(const LineFailure& failure) {
    std::ostringstream os;
    switch (failure.request.function) {
        case ModbusFunction::ReadHolding:
            os << "read of " << failure.request.count << " registers from "
               << failure.request.address;
            break;
        case ModbusFunction::WriteSingle:
            os << "write of register " << failure.request.address;
            break;
        case ModbusFunction::WriteMultiple:
            os << "write of " << failure.request.count << " registers from "
               << failure.request.address;
            break;
    }
    os << ": " << failure.what;
    return os.str();
}

// Passes every host call on to the caller's back end and counts, per device, the
// history entries that end a completed round.
class Controller::CountingHost final : public DeviceHost {
public:
    // Both references are kept, so the caller's host must outlive the controller.
    CountingHost(Controller& owner, DeviceHost& next) : owner_(owner), next_(next) {}

    bool send_sp(ZRNVDevice& dev, int code, const unsigned char* data, unsigned int len,
                 bool urgent) override {
        return next_.send_sp(dev, code, data, len, urgent);
    }
    void reset(ZRNVDevice& dev) override { next_.reset(dev); }
    void refresh_status(ZRNVDevice& dev) override { next_.refresh_status(dev); }
    bool open_port(ZRNVDevice& dev) override { return next_.open_port(dev); }
    bool check_threshold(ZRNVDevice& dev, const std::string& id, const std::string& name,
                         float value, int kind) override {
        return next_.check_threshold(dev, id, name, value, kind);
    }
    bool check_threshold_bool(ZRNVDevice& dev, const rule_value& rule) override {
        return next_.check_threshold_bool(dev, rule);
    }
    bool check_ao_report(ZRNVDevice& dev, const std::string& id, float value) override {
        return next_.check_ao_report(dev, id, value);
    }
    bool do_batch_check_threshold(ZRNVDevice& dev, const std::vector<rule_value>& rules) override {
        return next_.do_batch_check_threshold(dev, rules);
    }
    // Forwards first, then counts, whatever the back end returned. The counter rises after the
    // record is in place, so a reader who sees the new count also finds the record that belongs to
    // it. With null data the count still rises and the previous record stays.
    bool save_device_history(ZRNVDevice& dev, const unsigned char* data,
                             unsigned int len) override {
        const bool stored = next_.save_device_history(dev, data, len);
        // A spare that replace_device has not yet put in place is unknown here: its history
        // reaches the back end but is not counted.
        if (ControllerDevice* d = owner_.find(dev)) {
            if (data != nullptr) {
                // The bytes are copied because the buffer belongs to the device. The explicit
                // length keeps zero bytes inside the record, and building the string before taking
                // the lock keeps the lock short.
                auto record =
                    std::make_shared<const std::string>(reinterpret_cast<const char*>(data), len);
                std::lock_guard<std::mutex> lk(owner_.failure_mutex_);
                d->last_saved = std::move(record);
                d->last_saved_time = dev.round_time_;
            }
            ++d->saved;
        }
        return stored;
    }
    int device_io_control(ZRNVDevice& dev, int code, const void* in, int in_len, void* out,
                          int out_size, int& out_len) override {
        return next_.device_io_control(dev, code, in, in_len, out, out_size, out_len);
    }
    bool modbus_init_setting(ZRNVDevice& dev, const Json::Value& settings) override {
        return next_.modbus_init_setting(dev, settings);
    }
    void cache_load(ZRNVDevice& dev, bool begins) override { next_.cache_load(dev, begins); }

private:
    Controller& owner_;
    DeviceHost& next_;
};

Controller::Controller(DeviceHost& host)
    : line_factory(make_line),
      counting_(std::make_unique<CountingHost>(*this, host)),
      // Left uninitialised: the device writes what it answers and only that is read.
      document_buffer_(new char[kDocumentBuffer]),
      document_capacity_(kDocumentBuffer) {}

// Lines are closed first, since their callbacks are handed devices and look them up. The Line
// objects go last because devices were bound to them by plain pointer.
Controller::~Controller() {
    close_lines();
    devices_.clear();
    lines_.clear();
}

// The returned index is how the other methods name the device; the first one added gets 0. Entries
// are never removed, so an index stays valid, even across replace_device.
std::size_t Controller::add_device(std::unique_ptr<SPModbus> device, DeviceConfig config) {
    auto d = std::make_unique<ControllerDevice>();
    d->config = std::move(config);
    d->device = std::move(device);
    d->device->data_id_ = d->config.data_id;
    // The map holds plain pointers to both objects. Each lives in its own heap allocation, so
    // growth of devices_ does not move them.
    by_device_[d->device.get()] = d.get();
    devices_.push_back(std::move(d));
    return devices_.size() - 1;
}

// Gives null for a device that is not registered, such as a spare during init_spare; callers have
// to check.
ControllerDevice* Controller::find(const ZRNVDevice& dev) {
    const auto it = by_device_.find(&dev);
    return it == by_device_.end() ? nullptr : it->second;
}

namespace {

// The device's line from the driver's defaults, its settings' "serial" and "tcp" members,
// the configuration's "serial", then `overrides` (same shape; both may hold "tcp").
bool gather_line(const SPModbus& dev, const DeviceConfig& config, const Json::Value& overrides,
                 DeviceLineSettings& out, std::string& error) {
    // Starting from fresh defaults keeps values of an earlier resolve from lingering when a source
    // no longer names them.
    out = DeviceLineSettings{};
    out.line.baud = dev.baud_rate_;
    out.unit = dev.slave_addr_;
    // Read without adding: the settings stay exactly as the user gave them.
    const Json::Value& settings = config.settings;
    // Returns a reference, never a temporary, because the table below stores addresses. Anything
    // that is not an object, or lacks the name, yields the shared null value, so a missing section
    // needs no special case.
    const auto member = [](const Json::Value& v, const char* name) -> const Json::Value& {
        return v.isObject() && v.isMember(name) ? v[name] : Json::Value::nullSingleton();
    };
    // The settings hold "tcp" and "rtu_tcp" beside "serial"; the other sources carry them
    // in their object.
    const std::array<std::array<const Json::Value*, 3>, 3> sources{
        {{&member(settings, "serial"), &member(settings, "tcp"), &member(settings, "rtu_tcp")},
         {&config.serial, &member(config.serial, "tcp"), &member(config.serial, "rtu_tcp")},
         {&overrides, &member(overrides, "tcp"), &member(overrides, "rtu_tcp")}}};
    // Stops at the first source that is refused, which leaves `out` partly filled; callers must
    // not use it after false.
    for (const auto& source : sources)
        if (!apply_line_source(*source[0], *source[1], *source[2], out, error)) return false;
    return true;
}

bool gather_line(ControllerDevice& d, const Json::Value& overrides, std::string& error) {
    return gather_line(*d.device, d.config, overrides, d.line, error);
}

}  // namespace

// Must run before open_lines, which groups devices by the settings stored here. The unit is
// narrowed to a byte only after validation. Since gather_line takes its default unit from
// slave_addr_, a later resolve starts from the unit set here.
bool Controller::resolve_line(std::size_t index, const Json::Value& overrides, std::string& error) {
    ControllerDevice& d = device(index);
    if (!gather_line(d, overrides, error) || !validate_line_settings(d.line, error)) return false;
    d.device->slave_addr_ = static_cast<unsigned char>(d.line.unit);
    return true;
}

// The typed overrides are applied after the JSON sources, so they have the last word, and
// validation comes after both to judge the final values.
bool Controller::resolve_line(std::size_t index, const LineOverrides& overrides,
                              std::string& error) {
    ControllerDevice& d = device(index);
    if (!gather_line(d, Json::Value::nullSingleton(), error)) return false;
    apply_line_overrides(overrides, d.line);
    if (!validate_line_settings(d.line, error)) return false;
    d.device->slave_addr_ = static_cast<unsigned char>(d.line.unit);
    return true;
}

// Opens one line per distinct key and shares it among the devices with that key. On false, lines
// opened so far stay in lines_ until close_lines or the destructor closes them.
bool Controller::open_lines(std::string& error) {
    // Each line with the settings of the first device on it.
    std::map<std::string, std::pair<Line*, LineSettings>> by_key;
    for (auto& d : devices_) {
        const std::string key = line_key(d->line.line);
        const auto it = by_key.find(key);
        if (it != by_key.end()) {
            // A shared line can run with only one set of settings, so a second device that would
            // need others is refused instead of silently taking those of the first.
            if (!same_line(it->second.second, d->line.line)) {
                error =
                    "devices on " + line_name(d->line.line) + " differ in baud, framing or timeout";
                return false;
            }
            d->bound_line = it->second.first;
            continue;
        }
        std::unique_ptr<Line> line = line_factory(d->line.line);
        // The handler is looked up when the request happens, not copied now, so a caller may set
        // or change it after the lines are open.
        line->on_request = [this](SPModbus& dev, const ModbusRequest& request) {
            if (on_request) on_request(dev, request);
        };
        line->on_reply = [this](SPModbus& dev, const ModbusRequest& request) {
            if (on_reply) on_reply(dev, request);
        };
        // Goes through note_failure so that the device's own count and text are updated before the
        // caller's handler hears of it.
        line->on_failure = [this](SPModbus& dev, const LineFailure& failure) {
            note_failure(dev, failure);
        };
        line->on_retry = [this](SPModbus& dev, const ModbusRequest&) {
            if (ControllerDevice* owner = find(dev)) ++owner->retries;
        };
        line->on_event = [this](const LineEvent& event) {
            if (on_line_event) on_line_event(event);
        };
        // A line that fails to open is not yet in lines_ and is destroyed on return.
        if (!line->open(error)) return false;
        // The plain pointer stays good when ownership moves into lines_ below, as the Line object
        // itself does not move.
        d->bound_line = line.get();
        by_key[key] = {line.get(), d->line.line};
        lines_.push_back(std::move(line));
    }
    // Unit addresses need to differ only within one line: unit 1 on two separate lines is
    // accepted, unit 1 twice on the same line is not. Comparing bound_line works because the loop
    // above has bound all devices.
    for (std::size_t i = 0; i < devices_.size(); ++i)
        for (std::size_t j = i + 1; j < devices_.size(); ++j)
            if (devices_[i]->bound_line == devices_[j]->bound_line &&
                devices_[i]->line.unit == devices_[j]->line.unit) {
                error = "two devices on " + line_name(devices_[i]->line.line) +
                        " with unit address " + std::to_string(devices_[i]->line.unit);
                return false;
            }
    return true;
}

// Answers devices_.size() when nothing matches, so compare with that before using the result as an
// index.
std::size_t Controller::index_of(const std::string& key, int unit) const {
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i]->line.unit == unit && line_key(devices_[i]->line.line) == key) return i;
    return devices_.size();
}

// If two devices share a data_id, the one added first is found.
std::size_t Controller::index_of(unsigned int data_id) const {
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i]->config.data_id == data_id) return i;
    return devices_.size();
}

// The lines stay in lines_, so their failure counts can still be read. The destructor calls this
// again, so closing a line twice has to be harmless.
void Controller::close_lines() {
    for (auto& l : lines_) l->close();
}

// Stores the text before raising the count, so run_round finds a text once it sees a new failure.
// The lock is released before the handler runs; a handler that calls back into methods taking
// failure_mutex_ would otherwise deadlock.
void Controller::note_failure(SPModbus& dev, const LineFailure& failure) {
    if (ControllerDevice* d = find(dev)) {
        {
            std::lock_guard<std::mutex> lk(failure_mutex_);
            d->last_failure = describe_failure(failure);
        }
        ++d->failures;
    }
    if (on_failure) on_failure(dev, failure);
}

// Adds up the counters the lines keep themselves, not the per-device ones that run_round compares.
std::uint64_t Controller::line_failures() const {
    std::uint64_t n = 0;
    for (const auto& l : lines_) n += l->failures();
    return n;
}

// Needs open_lines first, as each device is bound to its line before InitSetting. A false return
// is noted and the loop goes on, while an exception ends it. With three devices where the first
// returns false and the second throws, two problems come back and the third device is neither
// bound nor initialised.
std::vector<DeviceProblem> Controller::init_devices() {
    std::vector<DeviceProblem> problems;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        ControllerDevice& d = *devices_[i];
        bind_device(*d.device, counting_.get(), d.bound_line);
        bool ok = false;
        try {
            ok = d.device->InitSetting(d.config.settings);
        } catch (const std::exception& e) {
            problems.push_back(
                {i, d.config.data_id, true, std::string("InitSetting failed: ") + e.what()});
            return problems;
        }
        if (!ok) problems.push_back({i, d.config.data_id, false, "InitSetting returned false"});
    }
    return problems;
}

// Repeats InitSetting with the stored configuration and keeps the existing binding to host and
// line. An empty result means success.
std::optional<DeviceProblem> Controller::reinit_device(std::size_t index) {
    ControllerDevice& d = device(index);
    try {
        if (d.device->InitSetting(d.config.settings)) return std::nullopt;
    } catch (const std::exception& e) {
        return DeviceProblem{index, d.config.data_id, true,
                             std::string("InitSetting failed: ") + e.what()};
    }
    return DeviceProblem{index, d.config.data_id, false, "InitSetting returned false"};
}

// Works out the line a configuration would lead to without touching any registered device, so it
// can be compared before a swap.
bool Controller::line_for(const SPModbus& spare, const DeviceConfig& config,
                          const LineOverrides& overrides, DeviceLineSettings& out,
                          std::string& error) const {
    if (!gather_line(spare, config, Json::Value::nullSingleton(), out, error)) return false;
    apply_line_overrides(overrides, out);
    return validate_line_settings(out, error);
}

// Prepares a replacement while the old device stays registered. The spare takes the unit and line
// of the device at `index`, not those its own configuration might name, so check these with
// line_for first. Follow success with replace_device.
std::optional<DeviceProblem> Controller::init_spare(std::size_t index, SPModbus& spare,
                                                    const DeviceConfig& config) {
    const ControllerDevice& d = device(index);
    spare.data_id_ = config.data_id;
    spare.slave_addr_ = static_cast<unsigned char>(d.line.unit);
    bind_device(spare, counting_.get(), d.bound_line);
    try {
        if (spare.InitSetting(config.settings)) return std::nullopt;
    } catch (const std::exception& e) {
        return DeviceProblem{index, config.data_id, true,
                             std::string("InitSetting failed: ") + e.what()};
    }
    return DeviceProblem{index, config.data_id, false, "InitSetting returned false"};
}

void Controller::replace_device(std::size_t index, std::unique_ptr<SPModbus> spare,
                                DeviceConfig config) {
    ControllerDevice& d = device(index);
    by_device_.erase(d.device.get());
    by_device_[spare.get()] = &d;
    d.device = std::move(spare);
    d.config = std::move(config);
}

// Waits for the lines one after another in slices of 50 ms, so a stop is noticed within about one
// slice and the deadline can be overrun by as much. Lines that are already idle give true even
// when the deadline has passed. A line found idle is not looked at again.
bool Controller::wait_idle(std::chrono::steady_clock::time_point deadline,
                           const std::atomic<bool>* stop) {
    for (const auto& l : lines_) {
        while (!l->wait_idle(50ms)) {
            if (raised(stop) || std::chrono::steady_clock::now() >= deadline) return false;
        }
    }
    return true;
}

// Takes the worst values of all devices and adds the devices up as if they shared one line. Two
// devices with a 1000 ms timeout, 100 ms recovery and 2 retries give 2 * 38 * 1300 * 3 = 296400,
// plus 25 * 100 and 2000, so 300900 ms. Without devices 2000 ms remain.
std::chrono::milliseconds Controller::default_round_timeout() const {
    long long max_timeout = 0, max_recovery = 0, max_retries = 0;
    for (const auto& d : devices_) {
        max_timeout = std::max<long long>(max_timeout, d->line.line.timeout_ms);
        max_recovery = std::max<long long>(max_recovery, d->line.line.recovery_quiet_ms());
        max_retries = std::max<long long>(max_retries, d->line.line.retries);
    }
    // Every request may be asked again, each time after the recovery silence: room for
    // every attempt to time out and for ten retries a round.
    return std::chrono::milliseconds(static_cast<long long>(devices_.size()) * kBlocksPerRound *
                                         (max_timeout + 300) * (1 + max_retries) +
                                     (5 + 10 * max_retries) * max_recovery + 2000);
}

// Holds the next round back until the wall clock shows another second than the one in which the
// last round or cache load ended. An end at 100.2 s means a wait of about 0.8 s. Testing for
// equality also lets a clock that was set back end the wait.
void Controller::wait_next_second(const std::atomic<bool>* stop) const {
    while (!raised(stop) && std::time(nullptr) == last_end_) std::this_thread::sleep_for(10ms);
}

RoundResult Controller::run_round(std::chrono::milliseconds timeout,
                                  const std::atomic<bool>* stop) {
    RoundResult result;
    const auto start = std::chrono::steady_clock::now();
    struct Counts {
        std::uint64_t saved, failures, retries;
    };
    // The counts are taken before any device is started, since a reply may raise them as soon as
    // its request is out.
    std::vector<Counts> before;
    before.reserve(devices_.size());
    for (const auto& d : devices_)
        before.push_back({d->saved.load(), d->failures.load(), d->retries.load()});
    for (auto& d : devices_) d->device->RefreshStatus();
    // On a stop or timeout no device results are given and last_end_ keeps its value. Requests may
    // still be under way, so wait for the lines again before relying on the devices.
    if (!wait_idle(start + timeout, stop)) {
        result.status = raised(stop) ? RoundStatus::Stopped : RoundStatus::TimedOut;
        return result;
    }
    last_end_ = std::time(nullptr);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.devices.reserve(devices_.size());
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const ControllerDevice& d = *devices_[i];
        DeviceRound r;
        r.device = i;
        r.data_id = d.config.data_id;
        r.seconds = result.seconds;
        r.retries = d.retries.load() - before[i].retries;
        // A saved history entry outweighs failures: with saved going from 4 to 5 and failures from
        // 2 to 3, the device counts as completed. If neither moved, the outcome keeps its initial
        // value.
        if (d.saved.load() > before[i].saved) {
            r.outcome = DeviceOutcome::Completed;
            std::lock_guard<std::mutex> lk(failure_mutex_);
            // Only the pointer is copied. A later round puts a new string in its place and leaves
            // this one unchanged for whoever holds it.
            r.record = d.last_saved;
            r.round_time = d.last_saved_time;
        } else if (d.failures.load() > before[i].failures) {
            r.outcome = DeviceOutcome::Failed;
            std::lock_guard<std::mutex> lk(failure_mutex_);
            r.failure = d.last_failure;
        }
        result.devices.push_back(std::move(r));
    }
    return result;
}

// Feeds a saved record to the device as if a round had delivered it. The two cache_load calls tell
// the host when this begins and ends; the exception is caught between them so that the closing
// call still happens.
CacheResult Controller::load_cache(std::size_t index, const std::string& record) {
    CacheResult r;
    ControllerDevice& d = device(index);
    const std::uint64_t saved_before = d.saved.load();
    counting_->cache_load(*d.device, true);
    try {
        r.accepted = d.device->LoadFromCache(reinterpret_cast<const unsigned char*>(record.data()),
                                             static_cast<int>(record.size()));
    } catch (const std::exception& e) {
        r.error = std::string("LoadFromCache failed: ") + e.what();
    }
    counting_->cache_load(*d.device, false);
    // Set even when the record was refused, so wait_next_second also keeps a distance after a
    // cache load.
    last_end_ = std::time(nullptr);
    // The record is handed back only if the device saved one during this call; otherwise
    // last_saved would be that of an earlier round.
    if (r.accepted && d.saved.load() > saved_before) {
        std::lock_guard<std::mutex> lk(failure_mutex_);
        r.record = d.last_saved;
        r.round_time = d.last_saved_time;
    }
    return r;
}

bool Controller::fetch_document(std::size_t index, std::string& text, std::string& error) {
    VDeviceInterface& dev = *device(index).device;
    // The buffer and its capacity are shared by all devices, so only one fetch may run at a time.
    std::lock_guard<std::mutex> lock(document_mutex_);
    // Two tries are enough for one enlargement. With 262144 bytes of room and a document of
    // 300000, the first try reports 300000, the buffer grows to that, and the second try fills it.
    // If the document has grown again by then, the fetch fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int len = 0;
        int rc = -1;
        try {
            rc = dev.DeviceIoControl(kDocumentCode, nullptr, 0, document_buffer_.get(),
                                     static_cast<int>(document_capacity_), len);
        } catch (const std::exception& e) {
            error = std::string("code 801 failed: ") + e.what();
            return false;
        }
        if (rc == 0 && len >= 0 && static_cast<std::size_t>(len) <= document_capacity_) {
            // The length is given because the device writes no terminating zero.
            text.assign(document_buffer_.get(), static_cast<std::size_t>(len));
            return true;
        }
        // A document larger than the buffer: the device tells its length; ask once more.
        if (len <= static_cast<int>(document_capacity_)) break;
        // The capacity is changed only after the allocation succeeded, so the two still agree if
        // it throws. The larger buffer is kept for later calls.
        document_buffer_.reset(new char[static_cast<std::size_t>(len)]);
        document_capacity_ = static_cast<std::size_t>(len);
    }
    error = "code 801 gave no document";
    return false;
}

// The result belongs to the device: do not free it, and do not keep it past replace_device, which
// destroys the device. Unlike fetch_document it copies nothing.
const Json::Value* Controller::document_value(std::size_t index, std::string& error) {
    VDeviceInterface& dev = *device(index).device;
    const Json::Value* document = nullptr;
    int len = 0;
    int rc = -1;
    try {
        rc = dev.DeviceIoControl(tarvex::kCodeDocumentAddress, nullptr, 0, &document,
                                 static_cast<int>(sizeof document), len);
    } catch (const std::exception& e) {
        error = std::string("code 803 failed: ") + e.what();
        return nullptr;
    }
    // The pointer is used only if the device reports success and exactly the size of a pointer.
    if (rc != 0 || len != static_cast<int>(sizeof document) || document == nullptr) {
        error = "code 803 gave no document";
        return nullptr;
    }
    return document;
}

// Sends the write, waits until the lines are idle, then asks the device how it ended. An exception
// or an outcome of the wrong length leaves `ran` as it was and fills `error`.
WriteResult Controller::write_registers(std::size_t index, int address,
                                        const std::vector<std::uint16_t>& values,
                                        std::chrono::milliseconds confirm_timeout,
                                        const std::atomic<bool>* stop, AfterWrite after) {
    WriteResult r;
    VDeviceInterface& dev = *device(index).device;
    // One value goes out as code 206, any other number as 210. Writing 5 and 6 from address 100
    // sends the words 100, 5, 6, which is 6 bytes.
    r.code = values.size() == 1 ? kWriteOneCode : kWriteManyCode;
    // The request: the first register's address, then the values.
    std::vector<std::uint16_t> words{static_cast<std::uint16_t>(address)};
    words.insert(words.end(), values.begin(), values.end());
    int out_len = 0;
    try {
        dev.DeviceIoControl(r.code, words.data(), static_cast<int>(words.size() * 2), nullptr, 0,
                            out_len);
    } catch (const std::exception& e) {
        r.error = "code " + std::to_string(r.code) + " failed: " + e.what();
        return r;
    }
    // The time allowed starts once the device has taken the request, not at the start of the
    // method.
    const bool idle = wait_idle(std::chrono::steady_clock::now() + confirm_timeout, stop);
    // Nothing may reach the device while the outcome is read.
    if (after == AfterWrite::CloseLines) {
        // Closing takes the place of idleness here, so the outcome is read even if the wait ran
        // out.
        close_lines();
    } else if (!idle) {
        // With the lines left open and still busy, the outcome is not read and keeps its initial
        // value: the write was asked for, but its end is unknown.
        r.ran = true;
        return r;
    }

    std::int32_t outcome = 0;
    out_len = 0;
    try {
        dev.DeviceIoControl(kWriteOutcomeCode, nullptr, 0, &outcome, sizeof outcome, out_len);
    } catch (const std::exception& e) {
        r.error = std::string("code 0 failed: ") + e.what();
        return r;
    }
    // Checks that the device really filled in the four bytes; otherwise the 0 set above would pass
    // for an outcome.
    if (out_len != static_cast<int>(sizeof outcome)) {
        r.error = "the outcome query gave " + std::to_string(out_len) + " bytes";
        return r;
    }
    r.ran = true;
    r.outcome = outcome;
    return r;
}

}  // namespace runtime
