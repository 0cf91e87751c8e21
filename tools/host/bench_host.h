#pragma once
// The bench host's side of its devices: every host call a device makes goes into the
// event log (one JSON object per line), every history entry into the history store,
// and each device's round outcomes are counted so the main thread can sequence rounds.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "history.h"
#include "outputs.h"
#include "runtime/device_host.h"

namespace bench {

class BenchHost : public runtime::DeviceHost {
public:
    // Either may be left unopened: then nothing is logged or stored.
    bool open_events(const std::string& path, std::string& error);
    void use_history(History* history) { history_ = history; }

    // Failed history saves, document and event-log writes: each is counted and goes into
    // the event log as a line of its own ({"failure": ..., "error": ...}).
    OutputFaults& faults() { return faults_; }
    void note_failure(OutputFaults::Kind kind, const ZRNVDevice& dev, const std::string& what);

    // The device's next history entry is the one it saves for a cached record the host
    // hands it: that record is the history's last row already, and is not added again.
    void expect_cache_save(const ZRNVDevice& dev, bool expect);

    bool send_sp(ZRNVDevice& dev, int code, const unsigned char* data, unsigned int len,
                 bool urgent) override;
    void reset(ZRNVDevice& dev) override;
    void refresh_status(ZRNVDevice& dev) override;
    bool open_port(ZRNVDevice& dev) override;
    bool check_threshold(ZRNVDevice& dev, const std::string& id, const std::string& name,
                         float value, int kind) override;
    bool check_threshold_bool(ZRNVDevice& dev, const rule_value& rule) override;
    bool check_ao_report(ZRNVDevice& dev, const std::string& id, float value) override;
    bool do_batch_check_threshold(ZRNVDevice& dev, const std::vector<rule_value>& rules) override;
    bool save_device_history(ZRNVDevice& dev, const unsigned char* data, unsigned int len) override;
    int device_io_control(ZRNVDevice& dev, int code, const void* in, int in_len, void* out,
                          int out_size, int& out_len) override;
    bool modbus_init_setting(ZRNVDevice& dev, const Json::Value& settings) override;

private:
    void log(const ZRNVDevice& dev, const char* call, const Json::Value& args);
    void write_event(const ZRNVDevice& dev, const std::string& line);

    mutable std::mutex mutex_;
    EventLog events_;
    History* history_ = nullptr;
    OutputFaults faults_;
    std::set<const ZRNVDevice*> cache_saves_;
};

// "YYYY-MM-DD HH:MM:SS" of a round time; the current local time if it has none.
std::string round_time_text(const boost::posix_time::ptime& t);
// Lower-case hexadecimal of a byte string.
std::string to_hex(const unsigned char* data, std::size_t len);

}  // namespace bench
