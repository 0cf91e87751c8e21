/*
 * Turns command-line words into lists of values stored by option name, and reads numbers from text
 * with a range check. Parsing resolves one-letter aliases to long names first, then decides
 * whether the name is a flag or takes a value. It stops at the first word it can't accept and
 * describes it in the error text; options read before that stay stored.
 */
#include "args.h"

#include <cerrno>
#include <cstdlib>

namespace bench {

bool Args::parse(const std::vector<std::string>& argv, const std::set<std::string>& valued,
                 const std::set<std::string>& flags, const std::map<char, std::string>& aliases,
                 std::string& error) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        std::string name;
        std::string value;
        bool inline_value = false;
        // Short options stand alone: "-n 5" can work, but "-n5" has three characters and is
        // refused, as are "-" and "--".
        if (a.size() == 2 && a[0] == '-' && a[1] != '-') {
            const auto it = aliases.find(a[1]);
            if (it == aliases.end()) {
                error = "unknown option " + a;
                return false;
            }
            name = it->second;
        } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
            name = a.substr(2);
            // Only the first equals sign splits, so "--out=a=b" gives the name "out" and the value
            // "a=b".
            const auto eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inline_value = true;
            }
        } else {
            error = "unexpected argument " + a;
            return false;
        }
        if (flags.count(name) != 0) {
            if (inline_value) {
                error = "option --" + name + " takes no value";
                return false;
            }
            // A flag is stored as an empty string, one for each time it was given.
            values_[name].push_back("");
            continue;
        }
        if (valued.count(name) == 0) {
            error = "unknown option --" + name;
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= argv.size()) {
                error = "option --" + name + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, so a value may begin with a dash, as
            // in "--low -5".
            value = argv[++i];
        }
        values_[name].push_back(value);
    }
    return true;
}

// The last value given wins; all() returns them in command-line order.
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
    errno = 0;
    // Hexadecimal only with its prefix: a leading zero is not octal here.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const long long n = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    // Refuses overflow, trailing characters such as "12x" and values outside lo to hi, leaving out
    // unchanged. "010" reads as 10.
    if (errno != 0 || end == text.c_str() || *end != '\0' || n < lo || n > hi) return false;
    out = n;
    return true;
}

}  // namespace bench
