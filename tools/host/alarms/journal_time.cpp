/*
 * Turns epoch seconds into local time text, spans into short text, and typed text back into epoch
 * seconds. Typed text is tried as a local date and time in three lengths, then as a span back from
 * now, and bench::local_time_seconds decides whether date fields make a time.
 */
#include "alarms/journal_time.h"

#include <cstdio>
#include <ctime>

#include "local_time.h"

namespace alarms {

namespace {

bool fields_to_seconds(int y, int mo, int d, int h, int mi, int s, std::int64_t& out) {
    long offset = 0;
    return bench::local_time_seconds({y, mo, d, h, mi, s}, out, offset);
}

}  // namespace

std::string local_text(std::int64_t t) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

bool parse_when(const std::string& text, std::int64_t now, std::int64_t& out, std::string& error) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    long long n = 0;
    char unit = 0;
    bool ok = false;
    // `tail` catches text after the time: the count is 6 when the input ends there and 7 when more
    // follows, so "2024-05-01 12:30:00x" matches none of the forms.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) ==
        6)
        ok = fields_to_seconds(y, mo, d, h, mi, s, out);
    else if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &h, &mi, &tail) == 5)
        ok = fields_to_seconds(y, mo, d, h, mi, 0, out);
    else if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) == 3)
        ok = fields_to_seconds(y, mo, d, 0, 0, 0, out);
    else if (std::sscanf(text.c_str(), "%9lld%c%c", &n, &unit, &tail) == 2 && n >= 0) {
        // At most nine digits are read, so n * 86400 stays below 8.7e13 and fits. With now =
        // 10000, "2h" gives 10000 - 7200 = 2800; an unlisted unit leaves 0 and fails.
        const long long scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600
                                : unit == 'd' ? 86400 : 0;
        if (scale > 0) {
            out = now - static_cast<std::int64_t>(n * scale);
            ok = true;
        }
    }
    if (!ok)
        error = "\"" + text +
                "\" is no time: YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS] (local), or back from now: "
                "90s, 30m, 12h, 7d";
    return ok;
}

std::string duration_text(double seconds) {
    if (seconds < 0) seconds = 0;
    // Rounding comes before the split, so 59.6 reads "1m 00s", not "60s". What lies below the two
    // units shown is dropped: 10925 gives "3h 02m".
    const auto s = static_cast<long long>(seconds + 0.5);
    char buf[48];
    if (s < 60) std::snprintf(buf, sizeof buf, "%llds", s);
    else if (s < 3600) std::snprintf(buf, sizeof buf, "%lldm %02llds", s / 60, s % 60);
    else if (s < 86400) std::snprintf(buf, sizeof buf, "%lldh %02lldm", s / 3600, s % 3600 / 60);
    else std::snprintf(buf, sizeof buf, "%lldd %02lldh", s / 86400, s % 86400 / 3600);
    return buf;
}

}  // namespace alarms
