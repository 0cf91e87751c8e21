/*
 * Takes a list of outputs through two passes: each declares its options on one command line, then,
 * once that has parsed, each checks them against a shared plan. The readers built here are
 * callbacks that test one option's text and store its value only when it passes. The remaining
 * helpers put paths and sizes into a settled form.
 */
#include "poll_output.h"

#include <cstdio>
#include <filesystem>

#include "outputs.h"

namespace bench {

void declare_outputs(const Outputs& outputs, CommandLine& line) {
    for (const auto& o : outputs) o->declare(line);
}

bool check_outputs(const Outputs& outputs, PollPlan& plan, std::string& error) {
    for (const auto& o : outputs)
        if (!o->check(plan, error)) return false;
    return true;
}

bool read_outputs(const std::vector<std::string>& argv, PollPlan& plan, Outputs& outputs,
                  std::string& error) {
    CommandLine line;
    declare_outputs(outputs, line);
    // A command line that fails to parse never reaches the checks.
    return line.parse(argv, error) && check_outputs(outputs, plan, error);
}

std::string absolute_path(const std::string& path) {
    if (path.empty() || path == "-" || path == "none" || path == "stderr") return path;
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    // Normalizing works on the text alone and follows no links, so the path need not exist yet.
    return ec ? path : p.lexically_normal().string();
}

CommandLine::Reader size_reader(std::uint64_t least, const char* wording,
                                std::function<void(std::uint64_t)> store) {
    return [least, wording, store](const std::string& text, std::string& why) {
        std::uint64_t bytes = 0;
        if (!parse_size(text, bytes) || bytes < least) {
            why = wording;
            return false;
        }
        store(bytes);
        return true;
    };
}

CommandLine::Reader count_reader(int& target) {
    // The reader keeps a reference, so `target` must outlive the parse.
    return [&target](const std::string& text, std::string& why) {
        long long n = 0;
        if (!parse_number(text, 0, 1000, n)) {
            why = "a number of files from 0 to 1000";
            return false;
        }
        target = static_cast<int>(n);
        return true;
    };
}

std::string size_text(std::uint64_t bytes) {
    const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    std::size_t u = 0;
    std::uint64_t whole = bytes;
    // Divides only while nothing is lost: 67108864 becomes 65536, then 64, giving "64 MiB".
    // 1610612736 stops at 1536 MiB and goes on to the decimal form below, "1.5 GiB".
    while (u + 1 < std::size(units) && whole >= 1024 && whole % 1024 == 0) {
        whole /= 1024;
        ++u;
    }
    if (whole < 1024 || u + 1 == std::size(units)) return std::to_string(whole) + " " + units[u];
    // Not a whole number of the next unit: one decimal of it.
    char text[32];
    double v = static_cast<double>(bytes);
    u = 0;
    while (u + 1 < std::size(units) && v >= 1024) {
        v /= 1024;
        ++u;
    }
    std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
    return text;
}

}  // namespace bench
