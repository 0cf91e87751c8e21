/*
 * Reads the text of a rule file as YAML or INI, compares its names and ids with a Catalog and
 * returns what does not fit as findings. check_rule_text drives the work: parse_yaml or parse_ini
 * fills a ParsedFile, sections the profile does not read are reported, and an EntryChecker goes
 * through the entries of the others. A file that its reader rejects ends before the entry checks,
 * with the reason in unreadable. The checker remembers keys and ids from earlier entries, so one
 * instance serves one file and needs the entries in file order. Loading the text from disk and
 * printing a finding are separate steps, left to the caller.
 */
#include "rules_check.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/reader.h>
#include <yaml-cpp/yaml.h>

#include "rules_text.h"

namespace rules {

namespace {

// What the tool itself holds in memory of a file: far above any rule file or settings
// object (a rule file naming every signal twice is under 200 KiB), far below what would
// hurt to read. The device's own limit for rule files is learnt from the device.
constexpr off_t kMaxInputBytes = 16 * 1024 * 1024;

// One key with its value, taken from a section the profile reads. A line of 0 means that the place
// in the file is not known.
struct Entry {
    std::string section;
    std::string key;
    std::string value;
    std::size_t line = 0;
    bool null_value = false;  // YAML "key:" with nothing: the device reads the text "null"
};

// What either parser hands over. sections also lists those the profile does not read, so that they
// can be reported, while their keys never reach entries.
struct ParsedFile {
    struct Section {
        std::string name;
        std::size_t line = 0;
        bool read = false;
    };
    std::vector<Section> sections;
    std::vector<Entry> entries;  // of the sections the profile reads, in file order
    std::vector<Finding> findings;
};

// Carriage return counts as blank, so lines of a file with CRLF endings come out the same as those
// with LF. A string of blanks alone gives an empty one.
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string entry_name(const std::string& section, const std::string& key) {
    return section + " " + key;
}

// yaml-cpp counts lines from 0 and gives a node without a place the line -1. A mark of 6 therefore
// becomes 7, and -1 becomes 0, the value Finding uses for no line.
std::size_t yaml_line(const YAML::Node& node) {
    const int line = node.Mark().line;
    return line < 0 ? 0 : static_cast<std::size_t>(line) + 1;
}

// Returns false only after setting unreadable. Entries collected before the failure stay in out,
// but check_rule_text does not examine them.
bool parse_yaml(const Catalog& c, int profile, const std::string& text, ParsedFile& out,
                std::string& unreadable) {
    YAML::Node doc;
    try {
        doc = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        unreadable = e.what();
        return false;
    }
    // An empty file, or one holding only comments, loads as null. It counts as readable and has no
    // entries.
    if (doc.IsNull()) return true;
    if (!doc.IsMap()) {
        unreadable = "top level is not a mapping";
        return false;
    }
    for (const auto& top : doc) {
        if (!top.first.IsScalar()) {
            out.findings.push_back({yaml_line(top.first), "", "a section name that is not text"});
            continue;
        }
        const std::string name = top.first.Scalar();
        const bool read = c.reads(profile, name);
        out.sections.push_back({name, yaml_line(top.first), read});
        // Leaving here, before the content is looked at, means that a list under an unread section
        // does not make the file unreadable.
        if (!read) continue;
        const YAML::Node& section = top.second;
        // The device reads a scalar section as empty and says so itself.
        if (section.IsNull() || section.IsScalar()) continue;
        if (!section.IsMap()) {
            unreadable = "section " + name + " is not a mapping (line " +
                         std::to_string(yaml_line(section)) + ")";
            return false;
        }
        for (const auto& pair : section) {
            Entry e;
            e.section = name;
            e.line = yaml_line(pair.first);
            // A list or a mapping in place of a key or value cannot become text and throws. That
            // fails the whole file, not just the one entry.
            try {
                e.key = pair.first.as<std::string>();
                e.value = pair.second.as<std::string>();
            } catch (const YAML::Exception& ex) {
                unreadable = ex.what();
                return false;
            }
            // Noted from the node itself, because the converted text no longer tells an absent
            // value from the written word null.
            e.null_value = pair.second.IsNull();
            out.entries.push_back(std::move(e));
        }
    }
    return true;
}

// Where each section and key of an INI file stands; the reader keeps no lines.
struct IniLines {
    std::map<std::string, std::size_t> sections;
    std::map<std::pair<std::string, std::string>, std::size_t> keys;
};

// A second pass over text that read_ini has already accepted, made just to find line numbers.
// emplace keeps the first line on which a name stands.
IniLines ini_lines(const std::string& text) {
    IniLines lines;
    std::istringstream in(text);
    std::string section;
    std::size_t n = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++n;
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // In "[ALARM]" the closing bracket is at 6, so five characters are taken from position
            // 1. A header without a bracket does not get this far, as read_ini rejects it.
            section = trimmed(line.substr(1, line.find(']') - 1));
            lines.sections.emplace(section, n);
            continue;
        }
        // A key that comes before the first header is stored under the empty section name, which
        // is where parse_ini looks for it.
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            lines.keys.emplace(std::make_pair(section, trimmed(line.substr(0, eq))), n);
    }
    return lines;
}

bool parse_ini(const Catalog& c, int profile, const std::string& text, ParsedFile& out,
               std::string& unreadable) {
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(text);
        boost::property_tree::read_ini(in, tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
        unreadable = "line " + std::to_string(e.line()) + ": " + e.message();
        return false;
    } catch (const boost::property_tree::ptree_error& e) {
        unreadable = e.what();
        return false;
    }
    const IniLines lines = ini_lines(text);
    // Walking the children directly, instead of asking for a path, keeps a dot within a name from
    // being taken as a separator.
    for (const auto& [name, node] : tree) {
        const auto at = lines.sections.find(name);
        // The tree holds keys outside a section at the same level as the sections. Having no
        // header line is what tells them apart.
        if (at == lines.sections.end()) {
            const auto key_line = lines.keys.find({std::string(), name});
            out.findings.push_back({key_line == lines.keys.end() ? 0 : key_line->second, name,
                                    "a key outside any section, which no profile reads"});
            continue;
        }
        const bool read = c.reads(profile, name);
        out.sections.push_back({name, at->second, read});
        if (!read) continue;
        for (const auto& [key, value] : node) {
            Entry e;
            e.section = name;
            e.key = key;
            e.value = value.data();
            const auto key_line = lines.keys.find({name, key});
            e.line = key_line == lines.keys.end() ? 0 : key_line->second;
            out.entries.push_back(std::move(e));
        }
    }
    return true;
}

// Gives an empty string when no name is near, so callers can append the result to a message
// without testing it.
std::string suggestion(const std::string& name, const std::vector<std::string>& names) {
    const auto near = closest_names(name, names);
    return near.empty() ? "" : "; closest: " + joined(near, ", ");
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Applies the rules for entries and appends to the caller's findings. The catalog and the findings
// vector are held by reference and must outlive it.
class EntryChecker {
public:
    EntryChecker(const Catalog& c, int profile, std::vector<Finding>& findings)
        : c_(c), profile_(profile), findings_(findings), numeric_(c.numeric_names()) {}

    void check(const std::vector<Entry>& entries) {
        for (const auto& e : entries) {
            if (!first_line_.emplace(std::make_pair(e.section, e.key), e.line).second) {
                add(e, "named again after line " + std::to_string(first_line_[{e.section, e.key}]) +
                           "; the later entry replaces the earlier");
            }
            // The rfind from position 0 is a prefix test: "placeholder_1" matches, "placeholders"
            // does not. Such an entry is left out of the checks below, which would report its name
            // as unknown as well.
            if (e.key == kPlaceholder || e.key.rfind(std::string(kPlaceholder) + "_", 0) == 0) {
                add(e,
                    std::string("placeholder of an older template, no longer needed: remove it") +
                        (profile_ == 3 ? " (the device logs a line for it every round)" : ""));
                continue;
            }
            // Must come before the checks below, which would otherwise take the text of the empty
            // value for an id.
            if (e.null_value) {
                add(e, "no value: the device reads the text \"null\"");
                continue;
            }
            // AI entries follow the same rules in whichever profile reads them. For other
            // sections, profile 3 expects a signal with a suffix and a comparison, and the rest
            // expect an alarm point.
            if (e.section == "AI") check_ai(e);
            else if (profile_ == 3) check_compared(e);
            else check_point(e);
        }
    }

private:
    void add(const Entry& e, std::string message) {
        findings_.push_back({e.line, entry_name(e.section, e.key), std::move(message)});
    }

    // Another entry of the section with the same id.
    void check_shared_id(const Entry& e, const std::string& what, const std::string& id) {
        // The first entry to use an id owns it, and later ones are reported against that owner.
        // Comparing the entry names keeps a repeated key, already reported by check, from clashing
        // with itself. The section is part of the map key, so the same id in two sections is
        // accepted.
        const auto [it, fresh] =
            ids_.emplace(std::make_pair(e.section, id), entry_name(e.section, e.key));
        if (!fresh && it->second != entry_name(e.section, e.key))
            add(e, what + " " + quoted(id) + " is also that of " + it->second);
    }

    // The consequence is used only for a signal that exists but holds text. For an unknown name
    // the suggestions come from numeric signals alone, so they do not lead to a name that would
    // fail the next check.
    void check_numeric_signal(const Entry& e, const std::string& name, const char* consequence) {
        const Signal* s = c_.signal(name);
        if (s == nullptr) {
            add(e, "no such signal " + quoted(name) + suggestion(name, numeric_));
        } else if (!s->numeric()) {
            add(e, "signal " + quoted(name) + " holds text, not a number: " + consequence);
        }
    }

    // The signal name and the id are judged independently, so one entry can get a finding for
    // both. Ids that are empty or too short return early and are not remembered for the
    // comparisons at the end.
    void check_ai(const Entry& e) {
        check_numeric_signal(e, e.key, "the device skips the entry every round with a line");
        // The id is the part before the first comma: "A12,x" gives "A12" and ",x" gives an empty
        // id. Without a comma, find returns npos and the whole value is the id.
        const std::string id = e.value.substr(0, e.value.find(','));
        if (id.empty()) {
            add(e,
                "signal id still to fill in: the device skips the entry every round with a line");
            return;
        }
        if (id.size() < c_.ai_id_min_length) {
            add(e, "signal id " + quoted(id) + " is shorter than " +
                       std::to_string(c_.ai_id_min_length) +
                       " characters: the device skips the entry every round with a line");
            return;
        }
        // One past the last rewritten byte: rewrites at 3 and 7 give 8, so bytes 0 to 7 are
        // tested. With no rewrites it stays 0 and wide cannot be set.
        std::size_t reach = 0;
        for (const auto& r : c_.ai_id_rewrite) reach = std::max(reach, r.position + 1);
        bool wide = false, blank = false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            // char may be signed. Without the cast, a byte such as 0xE4 would be negative, miss
            // the 0x80 test and be counted as a control character.
            const auto u = static_cast<unsigned char>(id[i]);
            if (i < reach && u >= 0x80) wide = true;
            if (u <= 0x20 || u == 0x7F) blank = true;
        }
        if (wide)
            add(e, "signal id " + quoted(id) +
                       " has a character of more than one byte where the report id is "
                       "rewritten: the device counts bytes and breaks it into " +
                       quoted(c_.report_id(id)));
        if (blank) add(e, "signal id " + quoted(id) + " holds a space or control character");
        check_shared_id(e, "signal id", id);
        const std::string report = c_.report_id(id);
        // Catches two different signal ids that end as one report id. If position 2 is rewritten
        // to 'X', "AB1C" and "AB2C" both become "ABXC". Equal signal ids are left to
        // check_shared_id, which has just compared them.
        const auto [it, fresh] =
            reports_.emplace(report, std::make_pair(id, entry_name(e.section, e.key)));
        if (!fresh && it->second.first != id)
            add(e, "report id " + quoted(report) + " is also that of " + it->second.second +
                       " (signal id " + quoted(it->second.first) +
                       "): the rewrite makes the two one");
    }

    // An unknown key does not end the check, since its alarm id can still be empty or shared.
    void check_point(const Entry& e) {
        if (!c_.is_alarm_point(e.key)) {
            // Chooses the most telling message for an unknown key. If T1 is a signal, "T1" is
            // called a signal and "T1_high" is recognised as the form profile 3 uses; anything
            // else is simply no alarm point.
            const auto underscore = e.key.find('_');
            const char* what =
                c_.signal(e.key) != nullptr ? "a signal of the document, not an alarm point"
                : underscore != std::string::npos && c_.signal(e.key.substr(0, underscore))
                    ? "no such alarm point; the key has the form of profile 3's <signal>_<suffix>"
                    : "no such alarm point";
            add(e, std::string(what) + suggestion(e.key, c_.alarm_points));
        }
        const std::string id = e.value.substr(0, e.value.find(','));
        if (id.empty()) {
            add(e, "alarm id still to fill in: the point is not reported");
            return;
        }
        check_shared_id(e, "alarm id", id);
    }

    // Splits at the first underscore and the first comma. Key "T1_a" with value "A7,w" gives
    // signal "T1", id "A7" and word "w". A missing part is reported and the remaining parts are
    // still checked.
    void check_compared(const Entry& e) {
        const auto underscore = e.key.find('_');
        const std::string name = e.key.substr(0, underscore);
        if (underscore == std::string::npos)
            add(e, "key without its _<suffix> (<signal>_<suffix>)");
        check_numeric_signal(e, name, "compared with a number, it is always the greater");
        const auto comma = e.value.find(',');
        const std::string id = e.value.substr(0, comma);
        if (comma == std::string::npos) {
            add(e, "value without its comparison word (\"<alarm id>,<comparison>\")");
        } else {
            // The word is everything after the first comma and must match exactly, so a space or a
            // second comma becomes part of it.
            const std::string word = e.value.substr(comma + 1);
            if (std::find(c_.comparisons.begin(), c_.comparisons.end(), word) ==
                c_.comparisons.end()) {
                // When no word is near enough to suggest, the message lists all that are accepted.
                const std::string near = suggestion(word, c_.comparisons);
                add(e, "unknown comparison word " + quoted(word) +
                           (near.empty() ? "; one of " + joined(c_.comparisons, ", ") : near));
            }
        }
        if (id.empty()) {
            add(e, "alarm id still to fill in: the device never reports the entry");
            return;
        }
        check_shared_id(e, "alarm id", id);
    }

    const Catalog& c_;
    int profile_;
    std::vector<Finding>& findings_;
    std::vector<std::string> numeric_;
    // Section and key, to the line of their first entry.
    std::map<std::pair<std::string, std::string>, std::size_t> first_line_;
    // Section and id, to the name of the first entry that used it.
    std::map<std::pair<std::string, std::string>, std::string> ids_;
    // Report id, to the signal id and entry name that first produced it.
    std::map<std::string, std::pair<std::string, std::string>> reports_;
};

}  // namespace

Syntax syntax_of(const std::string& path) {
    return ends_with(path, ".yaml") ? Syntax::kYaml : Syntax::kIni;
}

// text is complete only when this returns true. A read that fails midway leaves the part read so
// far in it.
bool read_input_file(const std::string& path, std::string& text, std::string& error) {
    // Non-blocking, so that a FIFO given by mistake is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Asks about the open descriptor, not the path, so the type and size belong to the very file
    // that is read below.
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        error = "cannot read " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        ok = false;
    } else if (st.st_size > kMaxInputBytes) {
        error = path + " is " + std::to_string(st.st_size) +
                " bytes, more than any rule or settings file";
        ok = false;
    }
    text.clear();
    // The size is tested again before each append, because the file can grow after fstat. Exactly
    // 16 MiB still passes; one byte more is refused without being stored.
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(n) >
                   static_cast<std::size_t>(kMaxInputBytes)) {
            error = path + " grew past the size of any rule or settings file";
            ok = false;
        } else {
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

// Section findings come first, then entry findings, and the sort at the end puts both in file
// order.
RuleCheck check_rule_text(const Catalog& c, int profile, Syntax syntax, const std::string& text) {
    RuleCheck result;
    ParsedFile parsed;
    std::string unreadable;
    const bool ok = syntax == Syntax::kYaml ? parse_yaml(c, profile, text, parsed, unreadable)
                                            : parse_ini(c, profile, text, parsed, unreadable);
    // Taken over before ok is tested, so that findings and section lines gathered ahead of a
    // failure are still returned.
    result.findings = std::move(parsed.findings);
    for (const auto& s : parsed.sections) result.section_lines.emplace(s.name, s.line);
    if (!ok) {
        result.unreadable = unreadable;
        return result;
    }
    std::vector<std::string> read_sections;
    // A profile the catalog does not know leaves the list empty, and its sections are then
    // reported without a suggestion.
    if (const auto it = c.profiles.find(profile); it != c.profiles.end())
        read_sections.assign(it->second.sections.begin(), it->second.sections.end());
    for (const auto& s : parsed.sections) {
        if (s.read) continue;
        // Section names are looked up as written: "alarm" is not "ALARM".
        std::string hint;
        for (const auto& r : read_sections)
            if (std::equal(s.name.begin(), s.name.end(), r.begin(), r.end(), [](char a, char b) {
                    return std::toupper(static_cast<unsigned char>(a)) ==
                           std::toupper(static_cast<unsigned char>(b));
                }))
                hint = "; closest: " + r;
        // A match that differs only in case takes precedence over the search for near names.
        if (hint.empty()) hint = suggestion(s.name, read_sections);
        result.findings.push_back(
            {s.line, s.name,
             "a section that profile " + std::to_string(profile) + " does not read" + hint});
    }
    EntryChecker(c, profile, result.findings).check(parsed.entries);
    // Stable, so findings on the same line keep the order in which they were made. Those without a
    // line have 0 and come first.
    std::stable_sort(result.findings.begin(), result.findings.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return result;
}

std::string finding_line(const std::string& file, const Finding& f) {
    std::string out = file;
    if (f.line != 0) out += ":" + std::to_string(f.line);
    out += ": ";
    if (!f.entry.empty()) out += f.entry + ": ";
    return out + f.message;
}

}  // namespace rules
