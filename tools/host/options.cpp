/*
 * Turns command-line strings into a map from long option name to values, and text into
 * range-checked numbers. Args::parse registers the caller's names with a CLI11 app built for that
 * call and copies the outcome into values_ only after the last check has passed. The getters read
 * that map, so parse has to run first.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>

#include <CLI/CLI.hpp>

namespace bench {

namespace {

// The option's names as CLI11 takes them: "-C,--workdir".
std::string names_of(const std::string& name, const std::map<char, std::string>& aliases) {
    std::string names;
    for (const auto& [letter, long_name] : aliases)
        if (long_name == name) names += std::string("-") + letter + ",";
    return names + "--" + name;
}

}  // namespace

bool Args::parse(const std::vector<std::string>& argv, const std::set<std::string>& valued,
                 const std::set<std::string>& flags, const std::map<char, std::string>& aliases,
                 std::string& error) {
    CLI::App app;
    // Each command prints its own help text; what is left over is reported below.
    app.set_help_flag();
    app.allow_extras();
    // CLI11 keeps a reference to given[name] and fills it during app.parse. Map elements stay in
    // place when others are inserted, so these references hold.
    std::map<std::string, std::vector<std::string>> given;
    std::map<std::string, CLI::Option*> options;
    for (const auto& name : valued)
        options[name] = app.add_option(names_of(name, aliases), given[name])
                            ->expected(1)
                            ->allow_extra_args(false)
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    for (const auto& name : flags)
        options[name] = app.add_flag(names_of(name, aliases))->disable_flag_override();

    for (const auto& a : argv) {
        const auto eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos &&
            flags.count(a.substr(2, eq - 2)) != 0) {
            error = "option " + a.substr(0, eq) + " takes no value";
            return false;
        }
    }
    // CLI11's vector overload expects the arguments last first.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        // "--port: 1 required TEXT missing": the option came without its value.
        const std::string what = e.what();
        error = "option " + what.substr(0, what.find(':')) + " needs a value";
        return false;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
        const std::string& a = extra.front();
        // "-x" and "--bad=3" count as options, the second reported as "--bad"; "-12" counts as an
        // argument.
        const bool option = (a.size() == 2 && a[0] == '-' && a[1] != '-') ||
                            (a.size() > 2 && a.rfind("--", 0) == 0);
        error = (option ? "unknown option " : "unexpected argument ") + a.substr(0, a.find('='));
        return false;
    }
    for (const auto& [name, option] : options) {
        if (option->count() == 0) continue;
        // One empty string per occurrence: has is then true, and get returns "" instead of the
        // fallback.
        if (flags.count(name) != 0) values_[name].assign(option->count(), "");
        else values_[name] = given[name];
    }
    return true;
}

std::string Args::get(const std::string& name, const std::string& fallback) const {
    const auto it = values_.find(name);
    return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> Args::all(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
}

bool parse_number(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an older error would look like one
    // here.
    errno = 0;
    // Hexadecimal only with its prefix: a leading zero is not octal here.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // Parsing stops at the first unusable character, and *end then refuses the text: "010" gives
    // 10, "0x10" gives 16, "12k" and "-0x10" fail.
    const long long n = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || n < lo || n > hi) return false;
    out = n;
    return true;
}

}  // namespace bench
