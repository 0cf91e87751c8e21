#include "inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <json/reader.h>

namespace bench {

namespace {

std::string too_large(const std::string& path, long long size, std::size_t limit) {
    return path + " is too large: " + (size >= 0 ? std::to_string(size) + " bytes" : "more") +
           ", at most " + std::to_string(limit);
}

}  // namespace

bool read_input_file(const std::string& path, std::size_t limit, std::string& out,
                     std::string& error) {
    // Looked at before it is opened: opening a FIFO waits for a writer, a device may
    // never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        error = too_large(path, static_cast<long long>(st.st_size), limit);
        return false;
    }
    // Something else may have been put there since; the open must not block on it either.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return false;
    }
    out.clear();
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        // A file that grows while it is read is as large as it has become.
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            error = too_large(path, -1, limit);
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool parse_json_input(const std::string& text, const std::string& origin, Json::Value& out,
                      std::string& error) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kJsonNestingLimit;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string why;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &out, &why)) return true;
    } catch (const Json::Exception&) {
        // The reader throws where the nesting passes its limit.
        error = origin + " is not valid JSON: nested deeper than " +
                std::to_string(kJsonNestingLimit) + " levels";
        return false;
    }
    // The reader's message spans lines; the diagnostic is one.
    std::string flat;
    for (char c : why) flat += c == '\n' ? ' ' : c;
    while (!flat.empty() && flat.back() == ' ') flat.pop_back();
    error = origin + " is not valid JSON: " + flat;
    return false;
}

bool load_json_input(const std::string& path, Json::Value& out, std::string& error) {
    std::string text;
    return read_input_file(path, kJsonInputLimit, text, error) &&
           parse_json_input(text, path, out, error);
}

}  // namespace bench
