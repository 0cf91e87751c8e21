#pragma once
// A line as the controller drives it, whatever carries the requests. A transport (the
// serial line, Modbus TCP) keeps its own shape: open(error), close(), submit(),
// wait_idle(), idle(), failures(), status() and the on_reply/on_failure hooks;
// TransportLine<T> puts any such class behind this interface, and make_line() picks the
// transport for a device's settings.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/line_settings.h"
#include "runtime/modbus_line.h"

namespace runtime {

class Line : public ModbusLine {
public:
    virtual bool open(std::string& error) = 0;
    // Stops after the request under way; queued requests are dropped. Safe to call twice.
    virtual void close() = 0;
    virtual bool wait_idle(std::chrono::milliseconds timeout) = 0;
    virtual bool idle() const = 0;
    virtual std::uint64_t failures() const = 0;
    // Up or down, since when and why, hang-ups and reconnects. A line that cannot go
    // away is always up.
    virtual LineStatus status() const {
        LineStatus s;
        s.up = true;
        return s;
    }

    // Called before a request goes to the transport, on the submitting thread.
    std::function<void(SPModbus&, const ModbusRequest&)> on_request;
    // Called on the line's thread once an outcome has been delivered to the device.
    std::function<void(SPModbus&, const ModbusRequest&)> on_reply;
    std::function<void(SPModbus&, const LineFailure&)> on_failure;
    // Called on the line's thread each time a device's request is asked again.
    std::function<void(SPModbus&, const ModbusRequest&)> on_retry;
    // Called on the line's thread for what a person must hear of (LineEvent). Set
    // before open().
    std::function<void(const LineEvent&)> on_event;
};

// Whether a transport tells its status; one that does not counts as always up.
template <class T, class = void>
constexpr bool kHasStatus = false;
template <class T>
constexpr bool kHasStatus<T, std::void_t<decltype(std::declval<const T&>().status())>> = true;

// Whether a transport tells of events.
template <class T, class = void>
constexpr bool kHasEvents = false;
template <class T>
constexpr bool kHasEvents<T, std::void_t<decltype(std::declval<T&>().on_event)>> = true;

// Whether a transport asks refused requests again and tells of it.
template <class T, class = void>
constexpr bool kHasRetries = false;
template <class T>
constexpr bool kHasRetries<T, std::void_t<decltype(std::declval<T&>().on_retry)>> = true;

template <class Transport>
class TransportLine final : public Line {
public:
    template <class... Args>
    explicit TransportLine(Args&&... args) : transport_(std::forward<Args>(args)...) {}

    bool open(std::string& error) override {
        transport_.on_reply = [this](SPModbus& dev, const ModbusRequest& request) {
            if (on_reply) on_reply(dev, request);
        };
        transport_.on_failure = [this](SPModbus& dev, const LineFailure& failure) {
            if (on_failure) on_failure(dev, failure);
        };
        if constexpr (kHasRetries<Transport>) {
            transport_.on_retry = [this](SPModbus& dev, const ModbusRequest& request) {
                if (on_retry) on_retry(dev, request);
            };
        }
        if constexpr (kHasEvents<Transport>) {
            transport_.on_event = [this](const LineEvent& event) {
                if (on_event) on_event(event);
            };
        }
        return transport_.open(error);
    }
    void close() override { transport_.close(); }
    bool submit(SPModbus& dev, const ModbusRequest& request) override {
        if (on_request) on_request(dev, request);
        return transport_.submit(dev, request);
    }
    bool wait_idle(std::chrono::milliseconds timeout) override {
        return transport_.wait_idle(timeout);
    }
    bool idle() const override { return transport_.idle(); }
    std::uint64_t failures() const override { return transport_.failures(); }
    LineStatus status() const override {
        if constexpr (kHasStatus<Transport>) return transport_.status();
        else return Line::status();
    }

    Transport& transport() { return transport_; }

private:
    Transport transport_;
};

// What identifies one line: devices whose settings give the same key share it.
std::string line_key(const LineSettings& settings);

// The line as a person names it: the serial port, "tcp HOST:PORT" or "rtu-tcp HOST:PORT",
// control characters escaped.
std::string line_name(const LineSettings& settings);

// Whether two devices' settings drive a line the same way (everything but the unit; on
// TCP the framing members mean nothing).
bool same_line(const LineSettings& a, const LineSettings& b);

// The line for a device's settings: Modbus TCP to settings.tcp, RTU over TCP to
// settings.rtu_tcp, else a serial line on settings.port.
std::unique_ptr<Line> make_line(const LineSettings& settings);

}  // namespace runtime
