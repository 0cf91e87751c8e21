/*
 * Turns files and JSON text into checked values; a failure is reported as false with a one-line
 * reason in error. load_json_input chains the two basic steps, a size-limited read and a strict
 * parse. devices_of_config uses it for each device whose settings are a file name, and puts the
 * device's position in front of the reason. apply_bench_maps takes settings that are already
 * parsed and copies their "bench" member into a device's maps. No state is kept between calls, and
 * names taken from input are escaped before they enter a reason.
 */
#include "inputs.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <json/reader.h>

namespace bench {

namespace {

// Names from a file (a settings file named in a configuration, a member's name) go into
// one-line reasons as they are, but for control characters.
std::string printable(const std::string& text) {
    // Only bytes below 0x20 and the byte 0x7F are replaced: a newline in a name becomes the four
    // characters \x0a, so the reason stays on one line. Bytes from 0x80 up pass unchanged, which
    // keeps UTF-8 names readable.
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

// A negative size means the total is unknown because reading stopped at the limit; the text then
// says "more" in place of a byte count.
std::string too_large(const std::string& path, long long size, std::size_t limit) {
    return printable(path) +
           " is too large: " + (size >= 0 ? std::to_string(size) + " bytes" : "more") +
           ", at most " + std::to_string(limit);
}

}  // namespace

bool read_input_file(const std::string& path, std::size_t limit, std::string& out,
                     std::string& error) {
    // Looked at before it is opened: opening a FIFO waits for a writer, a device may
    // never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot read " + printable(path) + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = printable(path) + " is not a regular file";
        return false;
    }
    // A file of exactly the limit passes. This check only refuses early: the read loop counts
    // again, since some files, such as those under /proc, report size 0 and still have content.
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        error = too_large(path, static_cast<long long>(st.st_size), limit);
        return false;
    }
    // Something else may have been put there since; the open must not block on it either.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + printable(path) + ": " + std::strerror(errno);
        return false;
    }
    // Asked of the descriptor, which stays with the file that was opened whatever happens to the
    // name afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = printable(path) + " is not a regular file";
        return false;
    }
    // Emptied only after the checks, so an earlier refusal leaves the caller's string as it was; a
    // failure inside the loop leaves the part read so far.
    out.clear();
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before a byte arrives; that is no failure of the file,
        // so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + printable(path) + ": " + std::strerror(errno);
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

namespace {

std::string one_line(const std::string& text) {
    std::string flat;
    for (char c : text) flat += c == '\n' ? ' ' : c;
    const auto b = flat.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return flat.substr(b, flat.find_last_not_of(' ') - b + 1);
}

// The reader's first error, "* Line N, Column M\n  message", as "N:M: message" with the
// column counted in characters, as an editor shows it; a key given twice is named so.
std::string first_json_error(const std::string& text, const std::string& why) {
    // The variable used stays 0 unless sscanf gets past both numbers to %n. A text of another form
    // is passed on whole, with a leading space because the caller puts only a colon after the file
    // name.
    unsigned long line = 0, column = 0;
    int used = 0;
    if (std::sscanf(why.c_str(), "* Line %lu, Column %lu%n", &line, &column, &used) < 2 ||
        used <= 0)
        return " not valid JSON: " + one_line(why);
    // The reader may list several errors, each starting with an asterisk on a new line; cutting
    // before the next one keeps the first.
    std::string message = why.substr(static_cast<std::size_t>(used));
    message = one_line(message.substr(0, message.find("\n*")));
    const std::string dup = "Duplicate key: ";
    if (message.rfind(dup, 0) == 0)
        message = "duplicate key " + message.substr(dup.size()) +
                  ": a key may be given once (the later one would replace the earlier)";
    else message = "not valid JSON: " + message;
    // Finds the byte where the reported line starts by passing line - 1 newlines. If the text has
    // fewer, at becomes npos and the reader's byte column is used unchanged.
    std::size_t at = 0;
    for (unsigned long n = 1; n < line && at != std::string::npos; ++n) {
        at = text.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    unsigned long chars = column;
    if (at != std::string::npos && column > 0) {
        // Counts the column - 1 bytes before the error, skipping UTF-8 continuation bytes
        // (10xxxxxx). In the line "é" x, quotes included, the x is byte 6: the five bytes before
        // it hold four characters, so the column becomes 5.
        chars = 1;
        for (std::size_t i = at; i < text.size() && i + 1 < at + column; ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
    }
    return std::to_string(line) + ":" + std::to_string(chars) + ": " + message;
}

}  // namespace

bool parse_json_input(const std::string& text, const std::string& origin, Json::Value& out,
                      std::string& error) {
    // Strict: no comments, no trailing text, and a key given twice is refused rather than
    // silently replaced by the later one.
    Json::CharReaderBuilder builder;
    // Must come before the nesting limit is set: strictMode fills in a whole set of settings, its
    // own stackLimit among them, and would overwrite ours.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = kJsonNestingLimit;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string why;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &out, &why)) return true;
    } catch (const Json::Exception&) {
        // The reader throws where the nesting passes its limit.
        error = printable(origin) + " is not valid JSON: nested deeper than " +
                std::to_string(kJsonNestingLimit) + " levels";
        return false;
    }
    // The message can quote a key from the text, so it is escaped as well. The result reads like
    // "unit.json:3:5: not valid JSON: ...".
    error = printable(origin) + ":" + printable(first_json_error(text, why));
    return false;
}

bool load_json_input(const std::string& path, Json::Value& out, std::string& error) {
    std::string text;
    return read_input_file(path, kJsonInputLimit, text, error) &&
           parse_json_input(text, path, out, error);
}

bool devices_of_config(const Json::Value& config, const std::string& origin,
                       const std::string& base, const Json::Value& fallback,
                       std::vector<ConfiguredDevice>& out, std::string& error) {
    const Json::Value& list = config.isObject() ? config["devices"] : Json::Value::nullSingleton();
    if (!list.isArray() || list.empty()) {
        error = printable(origin) + ": \"devices\" must be a non-empty array";
        return false;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& e = list[i];
        const std::string where = printable(origin) + ": device " + std::to_string(i + 1);
        // Negative numbers, fractions and values beyond unsigned int are refused here, so asUInt
        // below cannot throw. A missing member reads as null and is refused too.
        if (!e.isObject() || !e["data_id"].isUInt()) {
            error = where + " needs a whole-number \"data_id\"";
            return false;
        }
        ConfiguredDevice d;
        d.data_id = e["data_id"].asUInt();
        const Json::Value& st = e["settings"];
        if (st.isString()) {
            const std::filesystem::path named(st.asString());
            const std::filesystem::path p =
                named.is_absolute() ? named : std::filesystem::path(base) / named;
            if (!load_json_input(p.string(), d.settings, error)) {
                // The inner reason already names the settings file; this adds which device of
                // which configuration asked for it.
                error = where + ": " + error;
                return false;
            }
        } else if (st.isObject()) {
            d.settings = st;
        } else if (st.isNull()) {
            d.settings = fallback;
        } else {
            error = where + ": \"settings\" must be a file name or an object";
            return false;
        }
        // Needed for the two sources not yet checked: a settings file may hold an array, and
        // fallback is whatever the caller gave.
        if (!d.settings.isObject()) {
            error = where + ": the settings must be a JSON object";
            return false;
        }
        // Null counts as absent, and d.serial then keeps its empty object, to which "tcp" can
        // still be added below.
        if (!e["serial"].isNull()) {
            if (!e["serial"].isObject()) {
                error = where + ": \"serial\" must be an object";
                return false;
            }
            d.serial = e["serial"];
        }
        if (!e["tcp"].isNull()) d.serial["tcp"] = e["tcp"];  // beside "serial", as in the settings
        // Devices are appended, so out keeps what it held before, and after a failure it also
        // holds the devices ahead of the bad one.
        out.push_back(std::move(d));
    }
    return true;
}

// Entries are written to the device as they are read, so a failure leaves the earlier ones in
// place. Ids not named in the settings keep their values.
bool apply_bench_maps(const Json::Value& settings, ZRNVDevice& dev, std::string& error) {
    const Json::Value& bench =
        settings.isObject() ? settings["bench"] : Json::Value::nullSingleton();
    if (bench.isNull()) return true;
    if (!bench.isObject()) {
        error = "settings member \"bench\" must be an object";
        return false;
    }
    // A map that is absent reads as null, fails isObject and leaves the device's own map
    // untouched.
    const Json::Value& levels = bench["alarm_levels"];
    if (levels.isObject()) {
        for (const auto& id : levels.getMemberNames()) {
            if (!levels[id].isInt()) {
                error =
                    "bench.alarm_levels." + printable(id) + " must be a whole number of int range";
                return false;
            }
            dev.alarm_levels_[id] = levels[id].asInt();
        }
    }
    const Json::Value& thresholds = bench["alarm_thresholds"];
    if (thresholds.isObject()) {
        for (const auto& id : thresholds.getMemberNames()) {
            if (!thresholds[id].isNumeric()) {
                error = "bench.alarm_thresholds." + printable(id) + " must be a number";
                return false;
            }
            dev.alarm_thresholds_[id] = thresholds[id].asFloat();
        }
    }
    const Json::Value& ao = bench["ao_settings"];
    if (ao.isObject()) {
        for (const auto& id : ao.getMemberNames()) {
            const Json::Value& s = ao[id];
            if (!s.isObject()) {
                error = "bench.ao_settings." + printable(id) + " must be an object";
                return false;
            }
            ZRNVDevice::BAOSetting b;
            // The types are checked before converting because asBool would quietly turn a number
            // into a flag and asFloat throws on a string. Null passes both loops.
            for (const char* flag : {"abs_enable", "pct_enable", "period_enable"})
                if (!s[flag].isNull() && !s[flag].isBool()) {
                    error = "bench.ao_settings." + printable(id) + "." + flag +
                            " must be true or false";
                    return false;
                }
            for (const char* num : {"abs_delta", "pct_delta", "period_min"})
                if (!s[num].isNull() && !s[num].isNumeric()) {
                    error = "bench.ao_settings." + printable(id) + "." + num + " must be a number";
                    return false;
                }
            // An absent member converts to false or 0, and the entry is replaced whole, not
            // merged. With only abs_enable true and abs_delta 0.5 given, the other two flags
            // become false and their numbers 0.
            b.abs_enable = s["abs_enable"].asBool();
            b.abs_delta = s["abs_delta"].asFloat();
            b.pct_enable = s["pct_enable"].asBool();
            b.pct_delta = s["pct_delta"].asFloat();
            b.period_enable = s["period_enable"].asBool();
            b.period_min = s["period_min"].asFloat();
            dev.ao_settings_[id] = b;
        }
    }
    return true;
}

}  // namespace bench
