#pragma once
// The host runtime's side of a device: where the host calls a plug-in makes go.
// A back end implements this (the recording one for tests, the bench host's for tools).

#include <string>
#include <vector>

#include <json/value.h>

#include "host/sp_modbus.h"

namespace runtime {

class DeviceHost {
public:
    virtual ~DeviceHost() = default;

    virtual bool send_sp(ZRNVDevice& dev, int code, const unsigned char* data, unsigned int len,
                         bool urgent) = 0;
    virtual void reset(ZRNVDevice& dev) = 0;
    virtual void refresh_status(ZRNVDevice& dev) = 0;
    virtual bool open_port(ZRNVDevice& dev) = 0;
    virtual bool check_threshold(ZRNVDevice& dev, const std::string& id, const std::string& name,
                                 float value, int kind) = 0;
    virtual bool check_threshold_bool(ZRNVDevice& dev, const rule_value& rule) = 0;
    virtual bool check_ao_report(ZRNVDevice& dev, const std::string& id, float value) = 0;
    virtual bool do_batch_check_threshold(ZRNVDevice& dev,
                                          const std::vector<rule_value>& rules) = 0;
    virtual bool save_device_history(ZRNVDevice& dev, const unsigned char* data,
                                     unsigned int len) = 0;
    virtual int device_io_control(ZRNVDevice& dev, int code, const void* in, int in_len, void* out,
                                  int out_size, int& out_len) = 0;
    virtual bool modbus_init_setting(ZRNVDevice& dev, const Json::Value& settings) = 0;
    // Told before and after the controller hands the device a saved record: the calls in
    // between (a round completion, its history entry) come from that record, not from
    // the unit.
    virtual void cache_load(ZRNVDevice& /*dev*/, bool /*begins*/) {}
};

// A host that takes every call and keeps nothing; a back end that watches only a few
// calls derives from it and overrides those.
class NullHost : public DeviceHost {
public:
    bool send_sp(ZRNVDevice&, int, const unsigned char*, unsigned int, bool) override {
        return true;
    }
    void reset(ZRNVDevice&) override {}
    void refresh_status(ZRNVDevice&) override {}
    bool open_port(ZRNVDevice&) override { return true; }
    bool check_threshold(ZRNVDevice&, const std::string&, const std::string&, float, int) override {
        return false;
    }
    bool check_threshold_bool(ZRNVDevice&, const rule_value&) override { return false; }
    bool check_ao_report(ZRNVDevice&, const std::string&, float) override { return true; }
    bool do_batch_check_threshold(ZRNVDevice&, const std::vector<rule_value>&) override {
        return false;
    }
    bool save_device_history(ZRNVDevice&, const unsigned char*, unsigned int) override {
        return true;
    }
    int device_io_control(ZRNVDevice&, int, const void*, int, void*, int, int&) override {
        return 0;
    }
    bool modbus_init_setting(ZRNVDevice&, const Json::Value&) override { return true; }
};

}  // namespace runtime
