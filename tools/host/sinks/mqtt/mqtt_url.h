#pragma once
// Where the MQTT output connects: mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS), with
// [ADDRESS] for IPv6. A password never travels in the URL: it comes from a file.

#include <cstddef>
#include <string>

namespace bench {

struct MqttUrl {
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 address
    int port = 1883;   // 1883, or 8883 for mqtts, unless given

    // "mqtt://127.0.0.1:1883", "mqtts://[::1]:8883": how console lines name the broker.
    std::string text() const;
};

// False with one line in `error` for anything but the forms above: another scheme, a
// user or password in the URL, a path, a port outside 1 to 65535.
bool parse_mqtt_url(const std::string& text, MqttUrl& out, std::string& error);

// Reads a small file whole: refuses anything but a regular file (a FIFO planted in its
// place must not hang the host) and a file larger than `limit`. A missing file is an error
// with `missing` set.
bool read_small_file(const std::string& path, std::size_t limit, std::string& text, bool& missing,
                     std::string& error);

// Reads a password file: its first line, without the line end. Refuses anything but a
// regular file, an empty password and a file too large to be one.
bool read_password_file(const std::string& path, std::string& password, std::string& error);

}  // namespace bench
