/*
 * Declares the class chain a device driver builds on. VDeviceInterface carries identity, cached
 * records and control codes, ZRNVDevice adds settings, child devices, sending and threshold
 * checks, and ZRNSPDevice adds the port and the polling. Host and plug-in share state through
 * public fields, so the layout of the classes binds both sides as much as the order of their
 * virtual functions does.
 */
#pragma once
// Host device framework: the classes a serial-line device plug-in derives from.
// Only what plug-ins rely on is declared; the virtual operations stand in the
// host's slot order, which the plug-in's vtable must reproduce exactly.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

class ZRNController;
class ZRNVDevice;

// Packed 7-byte local time stamp: year (little-endian), month, day, hour, minute, second.
struct ttime_t {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
} __attribute__((packed));
// Without the packed attribute, the 2-byte alignment of year would pad the struct from 7 to 8
// bytes.
static_assert(sizeof(ttime_t) == 7, "the host's time stamp is 7 bytes");

ttime_t get_ttime(const boost::posix_time::ptime& t);

// One threshold rule the host collects during a round and evaluates in one batch.
struct rule_value {
    int level = 0;
    std::string key;
    std::string id;
    std::string value_text;
    std::string description;
    bool active = false;
    unsigned short seq = 0;
    float value = 0.0f;
};

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

class VDeviceInterface {
public:
    VDeviceInterface();

    // Single-value query; the framework's default has no value to give.
    virtual float Get_Value(unsigned int index, const std::string& name) const;
    // Goes through the virtual pointer overload, so a driver that overrides that one serves both
    // forms. Overriding just one hides the other name in the derived class, though not for calls
    // through this base.
    virtual bool LoadFromCache(const std::string& bytes) {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()));
    }
    virtual bool LoadFromCache(const unsigned char* bytes, int len);
    virtual unsigned int DataId() const { return data_id_; }
    virtual const std::string& DeviceType() const { return device_type_; }
    // Lengths are in bytes. The controller reads out_len as the size of the answer, and for the
    // document a value above out_size tells it how large a buffer to bring.
    virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                                int& out_len) = 0;
    virtual void RoundDone();
    virtual bool UseControllerDb() { return use_controller_db_; }
    // Callers of a provider's create() destroy the device through this base, which needs a virtual
    // destructor.
    virtual ~VDeviceInterface();

    // The controller's add_device() writes this directly, without going through Init().
    unsigned int data_id_ = 0;
    std::string device_type_;
    bool use_controller_db_ = false;
    bool data_ready_ = false;
    // A default-constructed ptime is not_a_date_time, so this holds no usable time until one is
    // assigned.
    boost::posix_time::ptime round_time_;
};

class ZRNVDevice : public VDeviceInterface {
public:
    // Analog-report setting and state of one signal id; a new entry is all zero.
    struct BAOSetting {
        bool abs_enable = false;
        float abs_delta = 0.0f;
        bool pct_enable = false;
        float pct_delta = 0.0f;
        bool period_enable = false;
        float period_min = 0.0f;
        std::uint32_t last_time = 0;
        float last_value = 0.0f;
    };

    ZRNVDevice();
    ~ZRNVDevice() override;

    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                        int& out_len) override;

    virtual void Reset();
    virtual bool InitV(ZRNVDevice* parent, unsigned int data_id, const Json::Value& settings);
    virtual bool Init(std::weak_ptr<ZRNController> controller, unsigned int data_id,
                      const Json::Value& settings);
    virtual bool InitSetting(const Json::Value& settings);
    virtual bool IsSupportDevice(const std::string& type) const;
    // The defaults describe a device without children: a null pointer for any index, and an empty
    // list.
    virtual std::shared_ptr<ZRNVDevice> GetChildVDevice(unsigned int) { return {}; }
    virtual std::vector<std::shared_ptr<ZRNVDevice>> GetAllChildVDevices() { return {}; }
    virtual bool SendSP(int code, const unsigned char* data, unsigned int len, bool urgent);
    virtual void SendDelayData(int delay_ms);
    virtual bool SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual float Get_SP_Value(unsigned int index, const std::string& name);

    // Threshold services; what they report is collected into rule_batch_.
    bool CheckThreshold(const std::string& id, const std::string& name, const float& value,
                        int kind);
    // The parameters follow the fields of rule_value in order, without value. Like the other
    // services here it is not virtual, so it takes no vtable slot.
    bool CheckThresholdBool(int level, const std::string& key, const std::string& id,
                            const std::string& value_text, const std::string& description,
                            bool active, unsigned short seq);
    bool CheckAOReport(const std::string& id, float value);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    bool SaveDeviceHistory(const unsigned char* data, unsigned int len);

    unsigned short check_seq_ = 0;
    std::vector<rule_value> rule_batch_;
    bool alarm_flag_ = false;
    std::map<std::string, int> alarm_levels_;
    std::map<std::string, float> alarm_thresholds_;
    // Asking for an unknown id with operator[] adds an entry with its three enable flags off;
    // find() asks without adding.
    std::map<std::string, BAOSetting> ao_settings_;
};

// Reset() and Init() reuse the slots of the base, while the functions from RefreshStatus() on add
// new ones in the order written. process() is pure, so a derived class has to supply it.
class ZRNSPDevice : public ZRNVDevice {
public:
    ZRNSPDevice();
    ~ZRNSPDevice() override;

    void Reset() override;
    bool Init(std::weak_ptr<ZRNController> controller, unsigned int data_id,
              const Json::Value& settings) override;

    // Starts a poll round. The controller ignores the result and judges the round by the history
    // entries and failures that follow.
    virtual bool RefreshStatus();
    virtual int process(unsigned char* frame, unsigned int len) = 0;
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* data, unsigned int len);
    virtual int SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
    virtual bool OpenPort();
    virtual void ClosePort();

    // The controller's resolve_line() starts from this speed before it applies the configured
    // settings.
    int baud_rate_ = 9600;
};

// Devices receive this as a weak_ptr in Init(), so they don't keep it alive and must lock it
// before use.
class ZRNController {
public:
    virtual ~ZRNController() = default;
};
