#pragma once
// The bench host's side of its devices: every host call a device makes is handed, as it
// happens, to whoever listens (the event log). It keeps nothing and answers as a
// controller that takes every call does; what a round came to reaches the outputs
// through the session's round reports, not through here.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/device_host.h"
#include "sink.h"

namespace bench {

class BenchHost : public runtime::DeviceHost {
public:
    // Set up before the devices make calls; listeners are called on the calling thread.
    void listen(HostCallListener listener);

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
    void cache_load(ZRNVDevice& dev, bool begins) override;

private:
    void log(const ZRNVDevice& dev, const char* call, const Json::Value& args,
             const unsigned char* data = nullptr, std::size_t data_len = 0);

    // Whether anyone listens: no call's arguments are written out (a record as hex) for
    // nobody.
    bool heard() const { return heard_.load(std::memory_order_acquire); }
    std::atomic<bool> heard_{false};
    mutable std::mutex mutex_;
    std::vector<HostCallListener> listeners_;
    std::set<const ZRNVDevice*> loading_cache_;
    // The record each device last published: the history entry it saves next is that
    // record, and its bytes go into the event log once.
    std::map<const ZRNVDevice*, std::string> sent_;
};

// "YYYY-MM-DD HH:MM:SS" of a round time; the current local time if it has none.
std::string round_time_text(const boost::posix_time::ptime& t);
// Lower-case hexadecimal of a byte string; appended to `out`.
std::string to_hex(const unsigned char* data, std::size_t len);
void append_hex(std::string& out, const unsigned char* data, std::size_t len);

}  // namespace bench
