/*
 * Takes the --mqtt URL apart into TLS, host and port, and reads the password from its file. The
 * parser fills a local MqttUrl and hands it over only after the last check, so a refused URL
 * leaves the caller's value alone. read_password_file builds on read_small_file, which opens,
 * checks and reads through one descriptor and likewise sets its text only on success.
 */
#include "mqtt_url.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace bench {

namespace {

bool parse_port(const std::string& text, int& port) {
    // At most five digits keep n within 99999, so it cannot overflow before the range is checked.
    if (text.empty() || text.size() > 5) return false;
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
    port = n;
    return true;
}

}  // namespace

std::string MqttUrl::text() const {
    // A colon in the host means an IPv6 address, whose brackets the parser took off; without them
    // the port could not be told from the address.
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

bool parse_mqtt_url(const std::string& text, MqttUrl& out, std::string& error) {
    // A URL with a user part may carry a password: it is not repeated.
    const std::string what =
        "--mqtt " + (text.find('@') == std::string::npos ? text : std::string("URL")) + ": ";
    MqttUrl url;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        url.tls = true;
        url.port = 8883;
        rest = text.substr(8);
    } else {
        error = what + "give mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return false;
    }
    // One closing slash is let pass; a second one is refused as a path below.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Tested before the path, so that a password with a slash in it still gets the advice on
    // passwords.
    if (rest.find('@') != std::string::npos) {
        error = what + "no user or password in the URL: give --mqtt-user and --mqtt-password-file";
        return false;
    }
    if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos ||
        rest.find('#') != std::string::npos) {
        error = what + "an MQTT URL has no path; the topics' prefix is --mqtt-prefix";
        return false;
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            error = what + "the IPv6 address has no closing ]";
            return false;
        }
        // In [::1]:1883 the bracket closes at 4, so the host is the three characters from 1 and
        // `after` is :1883.
        url.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = what + "after ] comes :PORT or nothing";
                return false;
            }
            port = after.substr(1);
            if (port.empty()) {
                error = what + "the port after the colon is empty";
                return false;
            }
        }
    } else {
        const auto colon = rest.find(':');
        // Unbracketed, ::1:1883 could be an address with a port or a longer address, so it is
        // refused and not guessed at.
        if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos) {
            error = what + "write an IPv6 address in brackets: mqtt://[::1]:1883";
            return false;
        }
        // Without a colon the count is npos, which takes the whole rest.
        url.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                error = what + "the port after the colon is empty";
                return false;
            }
        }
    }
    if (url.host.empty()) {
        error = what + "the broker's host is missing";
        return false;
    }
    // With no port given, the scheme's default stays in url.port.
    if (!port.empty() && !parse_port(port, url.port)) {
        error = what + "the port must be a number from 1 to 65535";
        return false;
    }
    out = url;
    return true;
}

bool read_small_file(const std::string& path, std::size_t limit, std::string& text, bool& missing,
                     std::string& error) {
    missing = false;
    // O_NONBLOCK lets the open of a FIFO return without a writer, so that the check below can
    // refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        missing = errno == ENOENT;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so that the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return false;
    }
    // Checked before the buffer is allocated at the file's size.
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        ::close(fd);
        error = path + ": larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, so the read's error is kept first.
            const int e = errno;
            ::close(fd);
            error = path + ": " + std::strerror(e);
            return false;
        }
        // The file shrank after fstat: what was read counts, and the resize below cuts off the
        // unused zero bytes.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    text = std::move(out);
    return true;
}

bool read_password_file(const std::string& path, std::string& password, std::string& error) {
    std::string text;
    bool missing = false;
    if (!read_small_file(path, 4096, text, missing, error)) {
        // The error already starts with the path, so only the option is put before it.
        error = "--mqtt-password-file " + error;
        return false;
    }
    // Cutting at either character also handles CR LF ends; spaces remain part of the password.
    const auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    if (text.empty()) {
        error = "--mqtt-password-file " + path + ": the first line is empty";
        return false;
    }
    password = std::move(text);
    return true;
}

}  // namespace bench
