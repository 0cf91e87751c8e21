/*
 * Judges a rule file by comparing what it says with what the device made of it, and turns each
 * difference into a finding with a line, a column and a severity. check_rule_text leads: it
 * settles the encoding, parses the text, stops early if the names cannot match or the device
 * rejected the file, and otherwise lets FileChecker go through the entries. An entry the device
 * holds differently gets a finding on the cause and skips the checks of its id. All findings go
 * into one vector shared by the checker and its caller, which is sorted by position at the end.
 * The device view must come from the same file and profile as the text.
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

#include "rules_reading.h"
#include "rules_text.h"

namespace rules {

namespace {

// What the tool itself holds in memory of a file: far above any rule file or settings
// object (a rule file naming every signal twice is under 200 KiB), far below what would
// hurt to read. The device's own limit for rule files is learnt from the device.
constexpr off_t kMaxInputBytes = 16 * 1024 * 1024;

std::string quoted(const std::string& s) { return "\"" + shown(s) + "\""; }

std::string entry_name(const std::string& section, const std::string& key) {
    return section + " " + shown(key);
}

// Without a comma find returns npos and the whole text comes back: "A1,x" and "A1" both give "A1".
// The text ",x" gives an empty id, which check_entries takes as still to fill in.
std::string before_comma(const std::string& text) { return text.substr(0, text.find(',')); }

// Only the first comma splits, so "A1,b,c" gives "A1" and "b,c". Without a comma both halves are
// the whole text, since the device then reports the id as its name.
std::pair<std::string, std::string> split_ai(const std::string& text) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) return {text, text};
    return {text.substr(0, comma), text.substr(comma + 1)};
}

// The result begins with "; " or is empty, so callers can append it to a message without a test of
// their own.
std::string suggestion(const std::string& name, const std::vector<std::string>& names) {
    const auto near = closest_names(name, names);
    std::vector<std::string> out;
    for (const auto& n : near) out.push_back(shown(n));
    return near.empty() ? "" : "; closest: " + joined(out, ", ");
}

// Counts from 0, the first section of a name, which needs no word here; so 1 is already the
// "second".
const char* ordinal(std::size_t n) {
    switch (n) {
        case 1: return "second";
        case 2: return "third";
        case 3: return "fourth";
        default: return "another";
    }
}

// Space, tab, the ideographic space U+3000 and the no-break space U+00A0. Line ends are left out,
// because kept_line_end deals with them.
bool is_space_cp(char32_t cp) { return cp == ' ' || cp == '\t' || cp == 0x3000 || cp == 0xA0; }

// What in an id makes it other than the controller's: the id's own characters, as
// the device stores them.
std::vector<std::string> id_shape_problems(const std::string& id) {
    std::vector<std::string> out;
    const std::u32string cps = code_points(id);
    if (cps.empty()) return out;
    if (is_space_cp(cps.front())) out.push_back("begins with " + code_point_name(cps.front()));
    // The size test keeps an id of one single blank from being named as both its beginning and its
    // end.
    if (cps.size() > 1 && is_space_cp(cps.back()))
        out.push_back("ends with " + code_point_name(cps.back()));
    // Each character is judged at its first place only, so an id with five commas of the
    // full-width kind gets one remark about them.
    std::set<char32_t> named;
    bool non_ascii = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (!named.insert(cp).second) continue;
        const bool edge = i == 0 || i + 1 == cps.size();
        // The order of these cases matters: quotation marks, comment signs and the full-width
        // comma have messages of their own and must be caught before the general cases for
        // doubtful and non-ASCII characters.
        if (cp == '"' || cp == '\'') {
            out.push_back("holds a quotation mark, which the device keeps as part of the id");
        } else if (cp == ';' || cp == '#') {
            out.push_back(std::string("holds '") + static_cast<char>(cp) +
                          "' and what follows it: comment text the device keeps as part of the id");
        } else if (cp == 0xFF0C) {
            out.push_back(
                "holds a full-width comma U+FF0C '，': the device ends the id only at "
                "',', so what follows is part of it");
        } else if (is_space_cp(cp) && edge) {
            // Blanks at either end were already named above the loop.
            continue;
        } else if (cp == ' ') {
            out.push_back("holds a space");
        } else if (is_doubtful(cp)) {
            out.push_back("holds " + code_point_name(cp));
        } else if (cp >= 0x80 && !non_ascii) {
            // One remark covers all remaining non-ASCII characters and names the first; an id
            // written wholly in another script would otherwise give a remark for each character.
            non_ascii = true;
            out.push_back("holds characters that are not ASCII (the first " + code_point_name(cp) +
                          ")");
        }
    }
    return out;
}

// The form of an id, digits or not and its length. The order serves as the key order of a map, and
// two shapes are equal when neither is less than the other.
struct Shape {
    bool digits = false;
    std::size_t length = 0;
    bool operator<(const Shape& o) const {
        return std::tie(digits, length) < std::tie(o.digits, o.length);
    }
};

Shape shape_of(const std::string& id) {
    Shape s;
    // Counts characters and not bytes, so an id with a three-byte character is not taken for a
    // longer one.
    s.length = code_points(id).size();
    s.digits = !id.empty() &&
               std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    return s;
}

}  // namespace

namespace {

// Checks the entries of one file against the catalog and the device's view. It keeps references to
// all its arguments, which must outlive it, and gathers state while it runs (ids seen, rules
// already matched), so each object is good for a single call of check_entries.
class FileChecker {
public:
    FileChecker(const Catalog& c, int profile, bool yaml, const Reading& reading,
                const DeviceView& device, std::vector<Finding>& findings)
        : c_(c),
          profile_(profile),
          yaml_(yaml),
          reading_(reading),
          device_(device),
          findings_(findings),
          numeric_(c.numeric_names()) {}

    void add(Severity s, const ReadEntry& e, std::string message) {
        findings_.push_back(
            {e.line, e.column, s, entry_name(e.section, e.key), std::move(message)});
    }
    // A finding about the entry's value, at the value.
    void add_value(Severity s, const ReadEntry& e, std::string message) {
        findings_.push_back(
            {e.line, e.value_column, s, entry_name(e.section, e.key), std::move(message)});
    }

    // Every entry of a section the profile reads, in file order; true for those the
    // device holds as the file reads them.
    void check_entries() {
        for (const auto& e : reading_.entries) {
            // Comes before the test for a missing section, because a key of digits outside any
            // section deserves the fuller message of check_id_as_key.
            if (id_shaped(e.key) && (e.section.empty() || c_.reads(profile_, e.section))) {
                check_id_as_key(e);
                continue;
            }
            if (e.section.empty()) {
                findings_.push_back({e.line, e.column, Severity::kWarning, shown(e.key),
                                     "a key outside any section, which no profile reads"});
                continue;
            }
            // Passed over without a word here: check_rule_text reports a section the profile does
            // not read once, not once for each entry.
            if (!c_.reads(profile_, e.section)) continue;
            // rfind from position 0 tests for a beginning, so the placeholder with a profile-3
            // suffix is caught as well as the bare one.
            if (e.key == kPlaceholder || e.key.rfind(std::string(kPlaceholder) + "_", 0) == 0) {
                add(Severity::kWarning, e,
                    std::string("placeholder of an older template, no longer needed: remove it") +
                        (profile_ == 3 ? " (the device logs a line for it every round)" : ""));
                continue;
            }
            if (e.null_value) {
                add(Severity::kError, e, "no value: the device reads the text \"null\"");
                continue;
            }
            // Both an empty value and one like ",upper" have no id yet. Under profile 3 the
            // signal's name is checked only for the second kind.
            if (before_comma(e.value).empty()) {
                // Still to fill in; its name must be right all the same.
                if (e.section == "ALARM" && profile_ == 1 && !c_.is_alarm_point(e.key))
                    add(Severity::kError, e,
                        "no such alarm point" + suggestion(e.key, c_.alarm_points));
                else if (e.section == "ALARM" && profile_ == 3 && !e.value.empty())
                    check_numeric_signal(e, e.key.substr(0, e.key.find('_')),
                                         "compared with a number, it is always the greater");
                else if (e.section == "AI")
                    check_numeric_signal(e, e.key, "the device skips the entry every round");
                to_fill_.push_back(&e);
                continue;
            }
            // The checks below describe what the device does with an entry, which would mislead
            // for one it never took or took with another value.
            if (!device_holds(e)) continue;
            if (e.section == "AI") check_ai(e);
            else if (profile_ == 3) check_compared(e);
            else check_point(e);
        }
        // Has to wait for the end of the loop, since the common form of the ids is known only when
        // all are gathered.
        check_id_forms();
        if (!to_fill_.empty()) {
            // The entries were gathered in file order, so the front and back give the first and
            // last line. A fresh template yields one note this way instead of one for each line.
            const ReadEntry& first = *to_fill_.front();
            findings_.push_back({first.line, 0, Severity::kNote, "",
                                 std::to_string(to_fill_.size()) +
                                     (to_fill_.size() == 1 ? " entry has" : " entries have") +
                                     " no id yet (still to fill in; lines " +
                                     std::to_string(first.line) + " to " +
                                     std::to_string(to_fill_.back()->line) +
                                     "): the device loads them and reports nothing for them"});
        }
    }

private:
    // Digits alone are the form of an id, never of a signal or alarm point's name.
    static bool id_shaped(const std::string& key) {
        // Runs of one or two digits are not taken for ids and go through the ordinary checks of
        // names.
        return key.size() >= 3 &&
               std::all_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    }

    // "0013001002 = spare": an id where the device looks for a name, most often an entry
    // written the wrong way round or a note kept as one.
    void check_id_as_key(const ReadEntry& e) {
        const char* comment = yaml_ ? "'#'" : "';'";
        const std::string note = std::string("; to keep a spare id in the file, note it on a ") +
                                 comment + " comment line";
        if (e.section.empty()) {
            findings_.push_back(
                {e.line, e.column, Severity::kError, shown(e.key),
                 "the id " + quoted(e.key) +
                     " as a key outside any section: the device never reads it, so it is in no "
                     "rule; an entry is NAME " +
                     (yaml_ ? ": " : "= ") + "ID under a section the profile reads" + note});
            return;
        }
        const bool ai = e.section == "AI";
        // The three texts below are chosen by the same test, so the line offered fits the section
        // and profile. For the key 0013001002 in an INI file under profile 3 it reads
        // "<signal>_<suffix> = 0013001002,<comparison>".
        const std::string expected = ai              ? "a signal's name"
                                     : profile_ == 3 ? "<signal>_<suffix>"
                                                     : "an alarm point's name";
        const std::string value = ai              ? e.key + ",<report name>"
                                  : profile_ == 3 ? e.key + ",<comparison>"
                                                  : e.key;
        const std::string name = ai              ? "<signal>"
                                 : profile_ == 3 ? "<signal>_<suffix>"
                                                 : "<alarm point>";
        add(Severity::kError, e,
            "the key " + quoted(e.key) + " is an id, where the device reads " + expected +
                ": it keeps " + quoted(e.value) +
                " under a name that names nothing, so nothing reports this id; write " + name +
                (yaml_ ? ": " : " = ") + value + note);
    }

    // What the device holds under the entry's key; the finding when it is not what the
    // file reads. False when the device does not hold the entry as written.
    bool device_holds(const ReadEntry& e) {
        // Each kind of entry is compared in the shape the device shows it: AI as id and report
        // name by key, profile 1 as the id by key, profile 3 as triples without a key. When the
        // result is false, not_as_written has already added the finding.
        if (e.section == "AI") {
            const auto it = device_.loaded.ai.find(e.key);
            const auto want = split_ai(e.value);
            if (it != device_.loaded.ai.end() && it->second == want) return true;
            not_as_written(
                e,
                it != device_.loaded.ai.end()
                    ? std::optional<std::string>(it->second.first + "," + it->second.second)
                    : std::nullopt,
                [&](const ReadEntry& o) {
                    return it != device_.loaded.ai.end() && split_ai(o.value) == it->second;
                },
                [&](const std::string& key) { return device_.loaded.ai.count(key) != 0; });
            return false;
        }
        if (profile_ == 1) {
            // Of an INI file the device shows only the points it reports.
            if (!device_.loaded.every_alarm_key && !c_.is_alarm_point(e.key)) return true;
            const auto it = device_.loaded.alarm.find(e.key);
            // Profile 1 takes only the part before the comma, so the rest must not count as a
            // difference.
            const std::string want = before_comma(e.value);
            if (it != device_.loaded.alarm.end() && it->second == want) return true;
            not_as_written(
                e,
                it != device_.loaded.alarm.end() ? std::optional<std::string>(it->second)
                                                 : std::nullopt,
                [&](const ReadEntry& o) {
                    return it != device_.loaded.alarm.end() && before_comma(o.value) == it->second;
                },
                [&](const std::string& key) { return device_.loaded.alarm.count(key) != 0; });
            return false;
        }
        // Profile 3 shows each rule as its data name, alarm id and comparison word.
        const auto comma = e.value.find(',');
        // Without a comma, id and word are both the whole value, in line with the message
        // check_compared gives for that case.
        const std::string a = e.value.substr(0, comma);
        const std::string word = comma == std::string::npos ? e.value : e.value.substr(comma + 1);
        const auto want = std::make_tuple(e.key.substr(0, e.key.find('_')), a, word);
        // Entries that differ only in their suffix give equal triples: T_1 and T_2, both
        // "A1,upper", each want (T, A1, upper). The device must show that triple twice for both to
        // count as held.
        auto& pool = compared_pool();
        const auto it = pool.find(want);
        if (it != pool.end()) {
            // Erasing by iterator removes one copy; erasing by value would remove all equal ones,
            // and the next entry of the same content would look lost.
            pool.erase(it);
            return true;
        }
        // The triples carry no suffix, so there is no loaded value or key to trace back to this
        // entry. The callbacks answer false, and the steps that rely on them are passed over.
        not_as_written(
            e, std::nullopt, [](const ReadEntry&) { return false; },
            [](const std::string&) { return false; });
        return false;
    }

    std::multiset<std::tuple<std::string, std::string, std::string>>& compared_pool() {
        // A flag and not a test for emptiness: a pool whose triples have all been matched is empty
        // too, and filling it again would excuse entries the device does not hold.
        if (!pool_ready_) {
            pool_.insert(device_.loaded.compared.begin(), device_.loaded.compared.end());
            pool_ready_ = true;
        }
        return pool_;
    }

    // Why the device does not hold the entry as it reads, in the order a reader would
    // look: where the entry is, how the reader splits lines and values, its key.
    template <class SameAsLoaded, class KeyLoaded>
    void not_as_written(const ReadEntry& e, const std::optional<std::string>& held,
                        SameAsLoaded same_as_loaded, KeyLoaded key_loaded) {
        // Every step that fits adds one finding and returns, so an entry gets only the first
        // cause. Documents and sections are counted from 0, and 0 is the one the device reads.
        if (yaml_ && e.document > 0) {
            add(Severity::kError, e,
                "never read by the device (after the end of the first YAML document at line " +
                    std::to_string(reading_.document_end_line) +
                    "; the device reads only the first)");
            return;
        }
        if (e.section_ordinal > 0) {
            // Looks up where the section of this name first stands, so the message can point at
            // the one that counts.
            std::size_t first = 0;
            for (const auto& s : reading_.sections)
                if (s.name == e.section && s.ordinal == 0) first = s.line;
            add(Severity::kError, e,
                std::string("never read by the device (") + ordinal(e.section_ordinal) + " " +
                    e.section + " section; it reads the one at line " + std::to_string(first) +
                    ")");
            return;
        }
        if (!yaml_ && reading_.bare_cr) {
            add(Severity::kError, e,
                "never read by the device (the file's lines end in a bare CR, U+000D: its INI "
                "reader sees them all as one line)");
            return;
        }
        // Another entry of the same name is the one the device took.
        for (const auto& o : reading_.entries)
            if (&o != &e && o.section == e.section && o.key == e.key && o.section_ordinal == 0 &&
                o.document == 0 && same_as_loaded(o)) {
                add(Severity::kError, e,
                    "never read by the device: it holds the entry of the same name at line " +
                        std::to_string(o.line));
                return;
            }
        // raw_value is what the INI reader sees and value what the line seems to mean. For "A = 7
        // ; spare" these are "7 ; spare" and "7"; quotes around a value differ in the same way.
        if (!yaml_ && e.raw_value != e.value) {
            add_value(
                Severity::kError, e,
                "the device reads the value as " + quoted(e.raw_value) +
                    (e.inline_comment
                         ? ": the INI reader has no comments after a value; put it on a line of "
                           "its own, starting with ';'"
                         : ": the INI reader keeps the quotes; write the value without them") +
                    (e.section == "AI" ? "; its report id becomes " +
                                             quoted(c_.report_id(before_comma(e.raw_value)))
                                       : std::string()));
            return;
        }
        // No cause in the file explained the difference, so the finding just states the value the
        // device shows.
        if (held) {
            add_value(Severity::kError, e, "the device reads the value as " + quoted(*held));
            return;
        }
        if (!yaml_) {
            std::string unquoted = e.key;
            if (unquoted.size() >= 2 && (unquoted.front() == '"' || unquoted.front() == '\''))
                unquoted = unquoted.substr(1, unquoted.size() - 2);
            // Tries the name with each kind of quotation mark around it: for the key T it asks
            // whether the device holds "T" or 'T', marks included.
            for (const std::string& candidate : {"\"" + e.key + "\"", "'" + e.key + "'"})
                if (key_loaded(candidate)) {
                    add(Severity::kError, e,
                        "the device reads the name as " + quoted(candidate) +
                            ": the INI reader keeps the quotes");
                    return;
                }
        }
        add(Severity::kError, e, "never read by the device");
    }

    // An unknown name is answered with the closest numeric signals only, since a text signal would
    // not work here either. The consequence is used only for a signal that exists but holds text.
    void check_numeric_signal(const ReadEntry& e, const std::string& name,
                              const char* consequence) {
        const Signal* s = c_.signal(name);
        if (s == nullptr) {
            add(Severity::kError, e, "no such signal " + quoted(name) + suggestion(name, numeric_));
        } else if (!s->numeric()) {
            add(Severity::kError, e,
                "signal " + quoted(name) + " holds text, not a number: " + consequence);
        }
    }

    // A block scalar's value ends with the line end that '|' and '>' keep.
    static bool kept_line_end(const ReadEntry& e, const std::string& text) {
        return e.block_scalar != 0 && !text.empty() && text.back() == '\n';
    }
    // Removes every line end at the tail, not just one, because a block scalar can keep several.
    static std::string without_line_ends(std::string text) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Why, and how to write it instead.
    static std::string line_end_fix(const ReadEntry& e, const std::string& meant) {
        // In YAML the sign '-' after '|' or '>' drops the final line end. A block under '|' that
        // holds 7 gives "7\n"; writing 7 on the key's line or beginning with '|-' gives "7".
        return std::string("the block scalar '") + e.block_scalar +
               "' keeps the line end (U+000A) after it; write " + quoted(meant) +
               " on the key's line, or begin the block with '" + e.block_scalar + "-'";
    }

    void check_id_chars(const ReadEntry& e, const char* what, const std::string& id) {
        // Tested first, so a kept line end gets advice on how to write the value instead of a
        // remark about an odd character.
        if (kept_line_end(e, id)) {
            const std::string meant = without_line_ends(id);
            add_value(Severity::kError, e,
                      std::string(what) + " " + quoted(id) +
                          ": the device reports it with its line end, which no id of the "
                          "controller has (" +
                          line_end_fix(e, meant) + ")");
            // The id as it was meant still counts towards the section's common form. Ids with
            // other problems are kept out of that count here and below, so they neither shift the
            // form nor get a second finding for it.
            if (id_shape_problems(meant).empty()) ids_by_section_[e.section].push_back({&e, meant});
            return;
        }
        const auto problems = id_shape_problems(id);
        if (!problems.empty())
            add_value(Severity::kError, e,
                      std::string(what) + " " + quoted(id) + " " + joined(problems, "; "));
        else ids_by_section_[e.section].push_back({&e, id});
    }

    // Another entry of the section with the same id.
    void check_shared_id(const ReadEntry& e, const std::string& what, const std::string& id) {
        // emplace leaves an existing entry alone, so the first user of an id stays the one named:
        // a third entry with it is also compared with the first. The section is part of the key,
        // so one id under both AI and ALARM is no clash.
        const auto [it, fresh] =
            ids_.emplace(std::make_pair(e.section, id), entry_name(e.section, e.key));
        // A repeated key has the same entry name and would otherwise be reported as sharing its id
        // with itself.
        if (!fresh && it->second != entry_name(e.section, e.key))
            add(Severity::kWarning, e,
                what + " " + quoted(id) + " is also that of " + it->second +
                    (e.alias.empty()
                         ? std::string()
                         : " (written through the alias *" + e.alias +
                               ", which repeats the value of the anchor &" + e.alias + ")"));
    }

    void check_ai(const ReadEntry& e) {
        check_numeric_signal(e, e.key, "the device skips the entry every round with a line");
        const std::string id = before_comma(e.value);
        // A line end after a comma belongs to the report name and is dealt with here; without a
        // comma it belongs to the id, and check_id_chars names it.
        const auto comma_at = e.value.find(',');
        if (comma_at != std::string::npos && kept_line_end(e, e.value))
            add_value(Severity::kWarning, e,
                      "report name " + quoted(e.value.substr(comma_at + 1)) +
                          ": the device reports the name with its line end (" +
                          line_end_fix(e, without_line_ends(e.value)) + ")");
        if (e.value.find(',') == std::string::npos)
            add(Severity::kWarning, e,
                "no report name (\"<signal id>,<report name>\"): the device reports the id as "
                "its name");
        // Measured in bytes. The check ends here, since the device skips the entry and no report
        // id comes of it.
        if (id.size() < c_.ai_id_min_length) {
            add(Severity::kError, e,
                "signal id " + quoted(id) + " is shorter than " +
                    std::to_string(c_.ai_id_min_length) +
                    " characters: the device skips the entry every round with a line");
            return;
        }
        check_id_chars(e, "signal id", id);
        // One past the last byte that is rewritten: positions 2 and 5 give 6. Only an id with a
        // multi-byte character that reaches into these bytes can be broken, so the loop below
        // looks no further.
        std::size_t reach = 0;
        for (const auto& r : c_.ai_id_rewrite) reach = std::max(reach, r.position + 1);
        bool wide = false;
        // In UTF-8 every byte of a multi-byte character is 0x80 or above, so testing single bytes
        // is enough.
        for (std::size_t i = 0; i < id.size() && i < reach; ++i)
            if (static_cast<unsigned char>(id[i]) >= 0x80) wide = true;
        if (wide)
            add(Severity::kError, e,
                "signal id " + quoted(id) +
                    " has a character of more than one byte where the report id is "
                    "rewritten: the device counts bytes and breaks it into " +
                    quoted(c_.report_id(id)));
        check_shared_id(e, "signal id", id);
        // Different signal ids can become one. If position 2 is rewritten to 'X', "abcde" and
        // "abXde" are both reported as "abXde", and the reports can no longer be told apart.
        const std::string report = c_.report_id(id);
        const auto [it, fresh] =
            reports_.emplace(report, std::make_pair(id, entry_name(e.section, e.key)));
        // The same id used twice is left out here, as check_shared_id has just warned of it.
        if (!fresh && it->second.first != id)
            add(Severity::kError, e,
                "report id " + quoted(report) + " is also that of " + it->second.second +
                    " (signal id " + quoted(it->second.first) + "): the rewrite makes the two one");
    }

    void check_point(const ReadEntry& e) {
        // The message tells apart three mistakes: a signal that is no alarm point, a profile-3 key
        // in a profile-1 file, and a plain wrong name. The id is checked in any case, so both
        // faults show in one run.
        if (!c_.is_alarm_point(e.key)) {
            const auto underscore = e.key.find('_');
            const char* what =
                c_.signal(e.key) != nullptr ? "a signal of the document, not an alarm point"
                : underscore != std::string::npos && c_.signal(e.key.substr(0, underscore))
                    ? "no such alarm point; the key has the form of profile 3's <signal>_<suffix>"
                    : "no such alarm point";
            add(Severity::kError, e, std::string(what) + suggestion(e.key, c_.alarm_points));
        }
        const std::string id = before_comma(e.value);
        const auto comma = e.value.find(',');
        // Only a known comparison word after the comma raises this warning; other text there is
        // ignored by profile 1 without a remark.
        if (comma != std::string::npos &&
            std::find(c_.comparisons.begin(), c_.comparisons.end(), e.value.substr(comma + 1)) !=
                c_.comparisons.end())
            add(Severity::kWarning, e,
                "value " + quoted(e.value) +
                    " has the form of profile 3's \"<alarm id>,<comparison>\": under profile 1 "
                    "the device takes only " +
                    quoted(id));
        check_id_chars(e, "alarm id", id);
        check_shared_id(e, "alarm id", id);
    }

    void check_compared(const ReadEntry& e) {
        const auto underscore = e.key.find('_');
        const std::string name = e.key.substr(0, underscore);
        const auto wide = e.key.find("\xEF\xBC\xBF");  // U+FF3F, a full-width '_'
        // npos is the largest value, so the test also holds when the key has no '_' at all. In
        // that case name is the whole key.
        if (wide != std::string::npos && wide < underscore) {
            add(Severity::kError, e,
                "the key holds a full-width underscore U+FF3F '＿': the device ends the data name "
                "only at '_', so it looks for the signal " +
                    quoted(name));
            return;
        }
        // The device takes the whole key as the data name then: no finding of its own.
        check_numeric_signal(e, name, "compared with a number, it is always the greater");
        const auto comma = e.value.find(',');
        const std::string id = e.value.substr(0, comma);
        // The check goes on after this finding: id is then the whole value, and its characters and
        // sharing are still looked at.
        if (comma == std::string::npos) {
            add(Severity::kError, e,
                "value without its comparison word (\"<alarm id>,<comparison>\"): the device "
                "compares with \"" +
                    shown(e.value) + "\", which is no comparison, and never reports");
        } else {
            const std::string word = e.value.substr(comma + 1);
            const auto known = [&](const std::string& w) {
                return std::find(c_.comparisons.begin(), c_.comparisons.end(), w) !=
                       c_.comparisons.end();
            };
            // A word that would be right without its line end gets the advice on block scalars;
            // the general case below would call it unknown and suggest the same word again.
            if (!known(word) && kept_line_end(e, word) && known(without_line_ends(word))) {
                add_value(Severity::kError, e,
                          "comparison word " + quoted(word) +
                              ": the device compares with it, line end and all, which is no "
                              "comparison it knows, so the rule never fires (" +
                              line_end_fix(e, without_line_ends(e.value)) + ")");
            } else if (!known(word)) {
                // When nothing is close enough, all words the device knows are listed, as there
                // are only a few.
                const std::string near = suggestion(word, c_.comparisons);
                add_value(Severity::kError, e,
                          "unknown comparison word " + quoted(word) +
                              (near.empty() ? "; one of " + joined(c_.comparisons, ", ") : near));
            }
        }
        check_id_chars(e, "alarm id", id);
        check_shared_id(e, "alarm id", id);
    }

    // Ids of one section that differ in form from most of the others there.
    void check_id_forms() {
        for (const auto& [section, ids] : ids_by_section_) {
            // With one or two ids there is no majority to differ from.
            if (ids.size() < 3) continue;
            std::map<Shape, std::size_t> counts;
            for (const auto& [e, id] : ids) ++counts[shape_of(id)];
            const auto most =
                std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            // More than half must agree: of four ids three alike are enough, two are not. Such a
            // majority is unique, so it does not matter which of several equal counts max_element
            // picks.
            if (most->second * 2 <= ids.size()) continue;
            const Shape common = most->first;
            const std::string form =
                std::to_string(common.length) + (common.digits ? " digits" : " characters");
            for (const auto& [e, id] : ids) {
                const Shape s = shape_of(id);
                // Neither shape is less than the other, so they are equal and the id has the
                // common form.
                if (!(s < common) && !(common < s)) continue;
                add(Severity::kWarning, *e,
                    "id " + quoted(id) + " is not of the form of the section's other ids (" + form +
                        ")");
            }
        }
    }

    const Catalog& c_;
    int profile_;
    bool yaml_;
    const Reading& reading_;
    const DeviceView& device_;
    std::vector<Finding>& findings_;
    std::vector<std::string> numeric_;
    // Pointers into reading_.entries, as in ids_by_section_; the reading must not change while the
    // checker is in use.
    std::vector<const ReadEntry*> to_fill_;
    // Section and id, to the name of the entry that used them first.
    std::map<std::pair<std::string, std::string>, std::string> ids_;
    // Report id, to the signal id it came from and the name of that entry.
    std::map<std::string, std::pair<std::string, std::string>> reports_;
    // Holds only ids without a problem in their characters, or what is left of them once a kept
    // line end is removed.
    std::map<std::string, std::vector<std::pair<const ReadEntry*, std::string>>> ids_by_section_;
    // The profile-3 rules of the device that no entry has matched yet; device_holds takes one out
    // for each match.
    std::multiset<std::tuple<std::string, std::string, std::string>> pool_;
    bool pool_ready_ = false;
};

// A reader's rejection on the line and at the character that causes it: the reader
// often names the line after the culprit, and counts its column in bytes.
Finding rejection_finding(const Reading& reading, bool yaml,
                          const std::vector<DoubtfulChar>& doubtful, const std::string& reason) {
    std::size_t line = 0, byte_column = 0;
    const bool positioned = reader_position(reason, line, byte_column);
    Finding f;
    f.severity = Severity::kError;
    const std::string cause = reader_cause(reason);
    if (!positioned) {
        f.message = "the device rejects the file: " + cause;
        return f;
    }
    const auto line_text = [&](std::size_t n) {
        // Lines count from 1. A line outside the file gives an empty text, which none of the
        // searches below can match.
        return n >= 1 && n <= reading.lines.size() ? reading.lines[n - 1] : std::string();
    };
    // The culprit: a doubtful character on the line named or the one before it.
    for (std::size_t n : {line, line - 1}) {
        if (n == 0) continue;
        for (const auto& d : doubtful)
            if (d.line == n) {
                f.line = d.line;
                f.column = d.column;
                f.message = "the device rejects the file: " + d.what + ", " +
                            code_point_name(d.cp) + " (its reader says: " + cause + ")";
                return f;
            }
    }
    if (yaml) {
        // Only a ';' that is the first character after the blanks counts, since one further on may
        // belong to a value.
        for (std::size_t n : {line, line - 1}) {
            const std::string t = line_text(n);
            const auto at = t.find_first_not_of(" \t");
            if (at != std::string::npos && t[at] == ';') {
                f.line = n;
                f.column = char_column(t, at);
                f.message =
                    "the device rejects the file: a ';' comment, which YAML does not know: "
                    "YAML comments start with '#' (its reader says: " +
                    cause + ")";
                return f;
            }
        }
        // A merge key is looked for in the whole file and not only near the named line; the first
        // one found is reported.
        for (std::size_t n = 1; n <= reading.lines.size(); ++n) {
            const std::string& t = reading.lines[n - 1];
            const auto at = t.find("<<:");
            if (at != std::string::npos) {
                f.line = n;
                f.column = char_column(t, at);
                f.message =
                    "the device rejects the file: a merge key '<<', which the device's YAML "
                    "reader does not take; write the entries out (its reader says: " +
                    cause + ")";
                return f;
            }
        }
    }
    f.line = line;
    const std::string t = line_text(line);
    // The reader counts bytes from 1, so one is taken off to get an offset; 0 means it named no
    // column and stays 0.
    f.column = byte_column == 0 ? 0 : char_column(t, byte_column - 1);
    f.message = "the device rejects the file: " + cause;
    return f;
}

// Guesses whether the file was written for another profile. Each AI entry and each alarm point
// without a comparison word speaks for profile 1, each known signal with a word for profile 3.
// More than half of the entries must agree: 6 of 10 give a hint, 5 do not. A file that fits its
// profile gets none.
std::string shape_hint(const Catalog& c, int profile, const Reading& reading) {
    std::size_t p1 = 0, p3 = 0, total = 0;
    for (const auto& e : reading.entries) {
        if (e.section != "ALARM" && e.section != "AI") continue;
        ++total;
        if (e.section == "AI") {
            ++p1;
            continue;
        }
        const auto comma = e.value.find(',');
        const bool word = comma != std::string::npos &&
                          std::find(c.comparisons.begin(), c.comparisons.end(),
                                    e.value.substr(comma + 1)) != c.comparisons.end();
        const auto underscore = e.key.find('_');
        if (c.is_alarm_point(e.key) && !word) ++p1;
        else if (word && c.signal(e.key.substr(0, underscore)) != nullptr) ++p3;
    }
    if (total == 0) return {};
    if (profile != 1 && p1 * 2 > total)
        return "the file has the shape of a profile-1 file (AI signals and alarm points with "
               "ids): is it for --profile 1?";
    if (profile != 3 && p3 * 2 > total)
        return "the file has the shape of a profile-3 file (<signal>_<suffix>: \"<alarm "
               "id>,<comparison>\"): is it for --profile 3?";
    return {};
}

// A known id that the given one is but for blanks, quotes and full-width forms.
std::string same_id_in(const std::string& id, const std::vector<std::string>& known) {
    // Both ids are reduced the same way before they are compared, so it does not matter which of
    // the two has the extra blanks or quotes. The known id "0013" is found for a written "0013 ".
    const auto plain = [](const std::string& s) {
        std::string out;
        for (const char ch : folded(s))
            if (ch != ' ' && ch != '\t' && ch != '"' && ch != '\'') out += ch;
        return out;
    };
    for (const auto& k : known)
        if (plain(k) == plain(id)) return "; it differs only in blanks or quotes from " + quoted(k);
    return {};
}

}  // namespace

const char* severity_name(Severity s) {
    switch (s) {
        case Severity::kError: return "error";
        case Severity::kWarning: return "warning";
        case Severity::kNote: return "note";
    }
    return "error";
}

Syntax syntax_of(const std::string& path) {
    // Anything that does not end in ".yaml" is taken for INI, a name ending in ".yml" included.
    return ends_with(path, ".yaml") ? Syntax::kYaml : Syntax::kIni;
}

bool read_input_file(const std::string& path, std::string& text, std::string& error) {
    // Non-blocking, so that a FIFO given by mistake is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asks about the open descriptor and not the path, so the file examined is the one that is
    // read even if the path is replaced meanwhile.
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
    // Emptied once the file is open; if reading fails later, text may hold a part of the file and
    // must not be used.
    text.clear();
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            // The only way out of the loop with ok still true, so success means the file was read
            // to its end.
            break;
        } else if (text.size() + static_cast<std::size_t>(n) >
                   static_cast<std::size_t>(kMaxInputBytes)) {
            // The limit is tested again while reading, because the file may have grown since its
            // size was asked.
            error = path + " grew past the size of any rule or settings file";
            ok = false;
        } else {
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

namespace {

std::string loads_summary(int profile, const DeviceView& device) {
    if (device.rejected) return "loads nothing: the device rejects the file";
    const auto& l = device.loaded;
    // The ALARM number is the device's own count and not the size of its alarm map, which may hold
    // only the points it reports.
    if (profile == 1)
        return "loads " + std::to_string(l.ai.size()) + " AI and " + std::to_string(l.alarm_count) +
               " ALARM rules";
    if (profile == 3) return "loads " + std::to_string(l.alarm_count) + " ALARM rules";
    return "profile " + std::to_string(profile) + " reads no rules from the file";
}

}  // namespace

// Settings may be null, and then the alarm ids of profile 3 are not looked up; settings_file is
// used only in the message. Every way out sets the summary, and the early ones return a few
// findings about the file as a whole instead of one for each entry.
RuleCheck check_rule_text(const Catalog& c, int profile, Syntax syntax, const std::string& bytes,
                          const DeviceView& device, const Json::Value* settings,
                          const std::string& settings_file) {
    RuleCheck result;
    auto& findings = result.findings;
    const bool yaml = syntax == Syntax::kYaml;

    // The device's YAML reader decodes UTF-16 and UTF-32 itself: judged as it reads them.
    std::string wide_decoded, encoding;
    // Lines and columns in the findings are those of the decoded text, since everything below
    // works on it and not on the bytes.
    const bool wide = yaml && from_wide_unicode(bytes, wide_decoded, encoding);
    const std::string& text = wide ? wide_decoded : bytes;
    if (wide)
        findings.push_back({0, 0, Severity::kNote, "",
                            "the file is " + encoding +
                                ": the device's YAML reader decodes it by its first bytes and "
                                "reads it as checked here; UTF-8 is what other tools expect"});

    // Here the decoding serves only to recognise the encoding. Checking the entries as well would
    // give a finding for each line with the one cause already named.
    if (!yaml && from_wide_unicode(bytes, wide_decoded, encoding)) {
        findings.push_back({1, 1, Severity::kError, "",
                            "the file is " + encoding +
                                ": the device's INI reader takes its bytes as they are, so none "
                                "of its names matches; save it as UTF-8"});
        result.summary = loads_summary(profile, device);
        return result;
    }

    // Names the device compares byte for byte with its own UTF-8 ones.
    const std::size_t bad = invalid_utf8_at(text);
    if (bad != std::string::npos) {
        // Counts the line ends before the first bad byte: the line is one more than their number,
        // and start is where that line begins, which the column is measured from.
        std::size_t line = 1, start = 0;
        for (std::size_t i = 0; i < bad; ++i)
            if (text[i] == '\n') {
                ++line;
                start = i + 1;
            }
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[bad]));
        std::string message = std::string("the file is not UTF-8 (byte ") + byte +
                              "): the device compares its names byte for byte with its own "
                              "UTF-8 names, so none of them matches; save it as UTF-8";
        std::string decoded;
        // The first four names as this encoding would read them let the user see whether the guess
        // is right. With six entries four are listed, followed by an ellipsis.
        if (from_gb18030(text, decoded)) {
            const Reading r = read_as_written(decoded, yaml);
            std::vector<std::string> names;
            for (const auto& e : r.entries)
                if (names.size() < 4) names.push_back(e.key);
            message += "; it reads as GB 18030 (GBK)";
            if (!names.empty())
                message += ", which makes its names " + joined(names, ", ") +
                           (r.entries.size() > names.size() ? ", ..." : "");
        }
        // The part of the line before the bad byte is valid UTF-8, so its characters can be
        // counted for the column.
        findings.push_back({line, char_column(text.substr(start, bad - start), bad - start),
                            Severity::kError, "", message});
        result.summary = loads_summary(profile, device);
        return result;
    }

    const Reading reading = read_as_written(text, yaml);
    const std::vector<DoubtfulChar> doubtful = doubtful_chars(reading, yaml);
    // A rejected file leaves nothing loaded, so the checker would call every entry unread; the one
    // finding about the rejection takes their place.
    if (device.rejected) {
        findings.push_back(rejection_finding(reading, yaml, doubtful, *device.rejected));
        result.summary = loads_summary(profile, device);
        return result;
    }

    std::vector<std::string> read_sections;
    // A profile the catalog does not know leaves the list empty, and every section is then
    // reported as not read.
    if (const auto it = c.profiles.find(profile); it != c.profiles.end())
        read_sections.assign(it->second.sections.begin(), it->second.sections.end());
    for (const auto& s : reading.sections) {
        if (c.reads(profile, s.name)) {
            // The device's reasons begin with the section's name and a space; the space keeps a
            // longer name with the same beginning from matching.
            const bool ignored = std::any_of(
                device.ignored.begin(), device.ignored.end(),
                [&](const std::string& why) { return why.rfind(s.name + " ", 0) == 0; });
            if (s.scalar && s.ordinal == 0 && s.document == 0 && ignored)
                findings.push_back(
                    {s.line, 1, Severity::kWarning, s.name,
                     "holds nothing, the device ignores it: " + s.name + " is not a mapping"});
            continue;
        }
        // Section names are looked up as written: "alarm" is not "ALARM".
        std::string hint;
        // Compares without regard to case: "alarm" finds ALARM and becomes an error, while a
        // section such as "NOTES" finds nothing and stays a warning. The casts are needed because
        // toupper is undefined for negative char values, which bytes above 0x7F can be.
        for (const auto& r : read_sections)
            if (std::equal(s.name.begin(), s.name.end(), r.begin(), r.end(), [](char a, char b) {
                    return std::toupper(static_cast<unsigned char>(a)) ==
                           std::toupper(static_cast<unsigned char>(b));
                }))
                hint = "; closest: " + r;
        // A section meant as one the profile reads is rules that never apply.
        const Severity severity = hint.empty() ? Severity::kWarning : Severity::kError;
        if (hint.empty()) hint = suggestion(s.name, read_sections);
        findings.push_back(
            {s.line, 1, severity, shown(s.name),
             "a section that profile " + std::to_string(profile) + " does not read" + hint});
    }
    FileChecker checker(c, profile, yaml, reading, device, findings);
    checker.check_entries();
    if (const std::string hint = shape_hint(c, profile, reading); !hint.empty())
        findings.push_back({0, 0, Severity::kNote, "", hint});
    // Characters that make a name look like another, on lines no finding names yet.
    std::set<std::size_t> named;
    // Taken after the checker has run, so a line that already has a finding of any kind gets no
    // further warning about its characters. Tabs are left out altogether.
    for (const auto& f : findings) named.insert(f.line);
    for (const auto& d : doubtful)
        if (d.cp != '\t' && named.count(d.line) == 0)
            findings.push_back({d.line, d.column, Severity::kWarning, "",
                                d.what + " (" + code_point_name(d.cp) + ")"});

    // Profile 3 looks every alarm id up among the settings' entries for its name and code.
    if (profile == 3 && settings != nullptr) {
        // Reading a missing member of a const value gives null and adds nothing. With no
        // thresholdSetting the list of known ids is empty, and each alarm id is reported.
        const Json::Value& ts =
            settings->isObject() ? (*settings)["thresholdSetting"] : Json::Value::nullSingleton();
        const std::vector<std::string> known =
            ts.isObject() ? ts.getMemberNames() : std::vector<std::string>();
        for (const auto& e : reading.entries) {
            if (e.section != "ALARM" || e.value.empty()) continue;
            const std::string id = before_comma(e.value);
            // A value such as ",upper" has no id yet and belongs to the note on entries still to
            // fill in.
            if (id.empty() || std::find(known.begin(), known.end(), id) != known.end()) continue;
            findings.push_back({e.line, e.column, Severity::kError, entry_name(e.section, e.key),
                                "alarm id " + quoted(id) + " is not in thresholdSetting of " +
                                    settings_file +
                                    ": the device finds no name or code for it and the "
                                    "controller no level, so it never reports" +
                                    same_id_in(id, known)});
        }
    }

    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
    result.summary = loads_summary(profile, device);
    return result;
}

// Gives "a.yaml:3:5: error: ALARM T: message". A column of 0 is left out, and a line of 0 drops
// both numbers: "a.yaml: note: message".
std::string finding_line(const std::string& file, const Finding& f) {
    std::string out = file;
    if (f.line != 0) out += ":" + std::to_string(f.line);
    if (f.line != 0 && f.column != 0) out += ":" + std::to_string(f.column);
    out += std::string(": ") + severity_name(f.severity) + ": ";
    if (!f.entry.empty()) out += f.entry + ": ";
    return out + f.message;
}

Tally tally(const std::vector<Finding>& findings) {
    Tally t;
    for (const auto& f : findings) {
        // Whatever is neither an error nor a warning counts as a note, so the three numbers add up
        // to the number of findings.
        if (f.severity == Severity::kError) ++t.errors;
        else if (f.severity == Severity::kWarning) ++t.warnings;
        else ++t.notes;
    }
    return t;
}

bool known_profile(int profile) {
    // The numbers are not a range: 4 is refused just like 0 or 6.
    return profile == 1 || profile == 2 || profile == 3 || profile == 5;
}

}  // namespace rules
