#pragma once
// The bench host's command-line options, parsed by CLI11: --name VALUE, --name=VALUE,
// a one-letter alias (-C VALUE) and flags. Options that take a value may be repeated.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench {

class Args {
public:
    // `valued`: options that take a value (repeatable); `flags`: options that take none.
    // Short aliases map one-letter options ("-C") to long names ("workdir"). False with
    // one line in `error` on an unknown option, a stray argument or a missing value.
    bool parse(const std::vector<std::string>& argv, const std::set<std::string>& valued,
               const std::set<std::string>& flags, const std::map<char, std::string>& aliases,
               std::string& error);

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    // The last value given, or `fallback`.
    std::string get(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> all(const std::string& name) const;

private:
    std::map<std::string, std::vector<std::string>> values_;
};

// A whole number in decimal or 0x-hexadecimal within [lo, hi]; false otherwise.
bool parse_number(const std::string& text, long long lo, long long hi, long long& out);

}  // namespace bench
