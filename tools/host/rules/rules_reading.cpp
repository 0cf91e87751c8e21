/*
 * Takes the text of a rule file apart into sections and entries with their lines and columns, and
 * works even on text that a strict reader rejects. The text is split into lines first; then the
 * YAML or the INI pass fills one Reading from them. For YAML, a second pass parses the whole text
 * and replaces the values read line by line, which cannot cover aliases or values over several
 * lines. The same lines are later searched for look-alike characters, and two helpers pull the
 * position and the cause out of a reader's error message.
 */
#include "rules_reading.h"

#include <cstdio>
#include <cstring>
#include <map>

#include <yaml-cpp/yaml.h>

#include "rules_text.h"

namespace rules {

namespace {

// Stands for "no section open" where an index into the sections is expected.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::string trimmed(const std::string& s, const char* blanks = " \t") {
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Ends a line at "\n", "\r\n" or a lone "\r": "a\r\nb\rc" gives a, b and c and sets bare_cr. The
// flag is only ever set here, never cleared. A line end at the very end of the text adds no empty
// line.
std::vector<std::string> split_lines(const std::string& text, bool& bare_cr) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            } else {
                bare_cr = true;
            }
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// One "key: value" line of YAML read by the YAML reader alone, so that quotes, escapes
// and comments read as YAML reads them.
bool yaml_pair(const std::string& text, std::string& key, std::string& value, bool& null_value,
               bool& mapping_value) {
    try {
        const YAML::Node n = YAML::Load(text);
        // Exactly one pair is wanted: plain text, a list item or "{a: 1, b: 2}" is refused.
        if (!n.IsMap() || n.size() != 1) return false;
        const auto it = n.begin();
        if (!it->first.IsScalar()) return false;
        key = it->first.Scalar();
        null_value = it->second.IsNull();
        mapping_value = it->second.IsMap();
        // A list or a map leaves the value empty, so an empty value alone does not mean that
        // nothing was written.
        value = it->second.IsScalar() ? it->second.Scalar() : std::string();
        return true;
    } catch (const YAML::Exception&) {
        return false;
    }
}

// The value after a line's "key:" (from the first ": " or a final ':'), without the
// blanks before it; empty when there is none.
std::string value_text_of(const std::string& line, std::size_t from) {
    // Only a colon before a blank or at the end of the line ends a key, as in YAML: in "a:b: c"
    // the first colon is passed over and the value is "c".
    for (std::size_t colon = line.find(':', from); colon != std::string::npos;
         colon = line.find(':', colon + 1))
        if (colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t') {
            const auto v = line.find_first_not_of(" \t", colon + 1);
            return v == std::string::npos ? std::string() : line.substr(v);
        }
    return {};
}

// "key: *name", which a line read alone cannot resolve: the key, and the alias's name.
bool yaml_alias_pair(const std::string& body, std::string& key, std::string& alias) {
    const std::string value = value_text_of(body, 0);
    if (value.size() < 2 || value[0] != '*') return false;
    // For "T1: *x # note" the value text is "*x # note" and the name is cut at the blank, giving
    // "x".
    alias = value.substr(1, value.find_first_of(" \t#") - 1);
    // Puts a null where the alias stood, so that the YAML reader can still parse the key with its
    // quotes and escapes. This works because the value text is always the tail of the body.
    const std::string stand_in = body.substr(0, body.size() - value.size()) + "~";
    std::string ignored;
    bool null_value = false, mapping = false;
    return !alias.empty() && yaml_pair(stand_in, key, ignored, null_value, mapping);
}

// Values as the YAML reader makes them of the whole first document, given to the
// entries of each section's first occurrence in order, key by key: block scalars with
// the line end they keep, aliases resolved, flow scalars over several lines.
void values_of_document(Reading& r, const std::string& text) {
    YAML::Node doc;
    try {
        doc = YAML::Load(text);
    } catch (const YAML::Exception&) {
        return;  // what the device makes of a file it rejects is its own finding
    }
    if (!doc.IsMap()) return;
    // The pointers stay valid because nothing is added to r.entries while they are in use. The
    // line end between section and key keeps "a" with "bc" apart from "ab" with "c".
    std::map<std::string, std::vector<ReadEntry*>> waiting;  // "section\nkey" -> entries
    for (auto& e : r.entries)
        if (e.document == 0 && e.section_ordinal == 0)
            waiting[e.section + '\n' + e.key].push_back(&e);
    // Counts the pairs already handed out for a key, so the second pair with the same key goes to
    // the second entry and not over the first.
    std::map<std::string, std::size_t> taken;
    for (const auto& s : r.sections) {
        if (s.document != 0 || s.ordinal != 0) continue;
        // Caught for each section separately: an error in one leaves the rest of its entries with
        // their line-by-line values, and the next section is still filled.
        try {
            const YAML::Node section = doc[s.name];
            if (!section.IsMap()) continue;
            for (const auto& pair : section) {
                if (!pair.first.IsScalar()) continue;
                const std::string id = s.name + '\n' + pair.first.Scalar();
                const auto it = waiting.find(id);
                if (it == waiting.end() || taken[id] >= it->second.size()) continue;
                // The place is used up before the kind of value is checked, so a list still
                // consumes its entry and the entry keeps what the line reading gave it.
                ReadEntry& e = *it->second[taken[id]++];
                if (!pair.second.IsScalar() && !pair.second.IsNull()) continue;
                e.null_value = pair.second.IsNull();
                e.value = pair.second.IsScalar() ? pair.second.Scalar() : std::string();
            }
        } catch (const YAML::Exception&) {
        }
    }
}

// Goes by indentation: a pair at the start of a line opens a section, and an indented pair is an
// entry of the open section. Lines that are not a single readable pair are passed over without an
// error.
void read_yaml(Reading& r) {
    std::map<std::string, std::size_t> seen;
    std::size_t document = 0;
    bool content = false;
    std::size_t current = kNone;
    for (std::size_t i = 0; i < r.lines.size(); ++i) {
        std::string line = r.lines[i];
        if (i == 0 && r.bom) line.erase(0, 3);
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == '#') continue;
        if (line.rfind("---", 0) == 0 && (line.size() == 3 || line[3] == ' ' || line[3] == '\t')) {
            if (content) {
                ++document;
                if (r.document_end_line == 0) r.document_end_line = i + 1;
            }
            current = kNone;
            content = true;
            continue;
        }
        if (line.rfind("...", 0) == 0 && (line.size() == 3 || line[3] == ' ')) {
            if (r.document_end_line == 0) r.document_end_line = i + 1;
            ++document;
            // The document was counted just above, so a "---" that follows directly must not count
            // it again.
            content = false;
            current = kNone;
            continue;
        }
        content = true;
        const std::size_t indent = line.find_first_not_of(" \t");
        // Kept now because i moves on over the lines of a block scalar further down.
        const std::size_t line_number = i + 1;
        std::string key, value;
        bool null_value = false, mapping = false;
        if (indent == 0) {
            // Closed before the line is read, so that entries under an unreadable header are not
            // credited to the section above it.
            current = kNone;
            if (!yaml_pair(line, key, value, null_value, mapping)) continue;
            ReadSection s;
            s.name = key;
            s.line = i + 1;
            // 0 for the first section of a name and 1 for its first repeat, counted across
            // documents.
            s.ordinal = seen[key]++;
            s.document = document;
            // A header normally has a null value ("AI:") or a map; this marks the rest, lists
            // included.
            s.scalar = !null_value && !mapping;
            r.sections.push_back(s);
            current = r.sections.size() - 1;
            if (mapping) {
                // "AI: {a: b}" on one line.
                try {
                    const YAML::Node n = YAML::Load(line);
                    const YAML::Node body = n[key];
                    for (const auto& pair : body) {
                        if (!pair.first.IsScalar()) continue;
                        ReadEntry e;
                        e.section = s.name;
                        e.section_line = s.line;
                        e.section_ordinal = s.ordinal;
                        e.document = document;
                        e.key = pair.first.Scalar();
                        e.null_value = pair.second.IsNull();
                        e.value = pair.second.IsScalar() ? pair.second.Scalar() : std::string();
                        e.line = i + 1;
                        // Entries of a one-line section share the position just after the brace.
                        e.column = char_column(line, line.find('{') + 1);
                        r.entries.push_back(e);
                    }
                } catch (const YAML::Exception&) {
                }
                // Such a section is complete on its line, so indented lines below it belong to no
                // section.
                current = kNone;
            }
            continue;
        }
        if (current == kNone) continue;
        const ReadSection& cs = r.sections[current];
        const std::string body = line.substr(indent);
        std::string alias;
        // An alias fails here because its anchor is not on the line, which is why it gets a second
        // try. The entry then has an empty value until values_of_document supplies the real one.
        if (!yaml_pair(body, key, value, null_value, mapping)) {
            if (!yaml_alias_pair(body, key, alias)) continue;
        } else if (mapping) {
            continue;
        }
        const std::string written = value_text_of(body, 0);
        // The header alone, as in "key: |", reads as an empty value; the text below it arrives
        // with the whole-document pass.
        const bool block = !written.empty() && (written[0] == '|' || written[0] == '>');
        if (block) {
            // Its lines are its value's, not entries: those indented deeper, and blank ones.
            while (i + 1 < r.lines.size()) {
                const std::string& next = r.lines[i + 1];
                const std::size_t deeper = next.find_first_not_of(" \t");
                // The first line that is not blank and not indented deeper than the key ends the
                // block and is read as a normal line next.
                if (deeper != std::string::npos && deeper <= indent) break;
                ++i;
            }
        }
        ReadEntry e;
        e.block_scalar = block ? written[0] : 0;
        e.alias = alias;
        e.section = cs.name;
        e.section_line = cs.line;
        e.section_ordinal = cs.ordinal;
        e.document = document;
        e.key = key;
        e.value = value;
        e.null_value = null_value;
        e.line = line_number;
        e.column = char_column(line, indent);
        // Stays at the key when no value is written. The search below uses the same colon rule as
        // value_text_of, but on the full line, so the column includes the indentation.
        e.value_column = e.column;
        for (std::size_t colon = line.find(':', indent); colon != std::string::npos;
             colon = line.find(':', colon + 1))
            if (colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t') {
                const auto v = line.find_first_not_of(" \t", colon + 1);
                if (v != std::string::npos) e.value_column = char_column(line, v);
                break;
            }
        r.entries.push_back(e);
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Each line stands alone here: a header, an entry, or something skipped. Entries before the first
// header keep the default section fields of ReadEntry.
void read_ini(Reading& r) {
    std::map<std::string, std::size_t> seen;
    std::size_t current = kNone;
    for (std::size_t i = 0; i < r.lines.size(); ++i) {
        std::string line = r.lines[i];
        if (i == 0 && r.bom) line.erase(0, 3);
        const std::string t = trimmed(line, " \t\v\f");
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[' || t.rfind("\xEF\xBC\xBB", 0) == 0) {  // also a full-width '['
            // The number of bytes to skip: one for the plain bracket, three for the full-width one
            // in UTF-8.
            const std::size_t open = t[0] == '[' ? 1 : 3;
            std::size_t close = t.find(']');
            if (close == std::string::npos) close = t.find("\xEF\xBC\xBD");
            ReadSection s;
            // Without a closing bracket the rest of the line is the name, so "[AI" reads as "AI";
            // text after a closing bracket is dropped.
            s.name = trimmed(
                t.substr(open, close == std::string::npos ? std::string::npos : close - open));
            s.line = i + 1;
            s.ordinal = seen[s.name]++;
            r.sections.push_back(s);
            current = r.sections.size() - 1;
            continue;
        }
        // The first sign divides the line, so "a=b=c" has the key "a" and the value "b=c". The
        // full-width form is looked for only when there is no plain one.
        std::size_t eq = line.find('=');
        std::size_t eq_len = 1;
        if (eq == std::string::npos) {
            eq = line.find("\xEF\xBC\x9D");  // a full-width '=': it looks like one
            eq_len = 3;
        }
        if (eq == std::string::npos) continue;
        ReadEntry e;
        if (current != kNone) {
            e.section = r.sections[current].name;
            e.section_line = r.sections[current].line;
            e.section_ordinal = r.sections[current].ordinal;
        }
        e.key = trimmed(line.substr(0, eq), " \t\v\f");
        e.raw_value = trimmed(line.substr(eq + eq_len), " \t\v\f");
        // raw_value keeps the whole text, and value loses the comment and then the quotes. For `T1
        // = "12" ; high` raw_value is `"12" ; high`, the cut leaves `"12"`, and value becomes `12`
        // with both flags set. The comment has to go first, or the closing quote would not be the
        // last character.
        std::string value = e.raw_value;
        // A ';' or '#' after a blank reads as a comment to a person; the INI reader keeps it.
        for (std::size_t k = 1; k < value.size(); ++k)
            if ((value[k] == ';' || value[k] == '#') && is_blank(value[k - 1])) {
                value = trimmed(value.substr(0, k));
                e.inline_comment = true;
                break;
            }
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
            e.quoted = true;
        }
        e.value = value;
        e.line = i + 1;
        e.column = char_column(line, line.find_first_not_of(" \t\v\f"));
        const auto v = line.find_first_not_of(" \t\v\f", eq + eq_len);
        // An empty value has no position of its own, so it gets the key's.
        e.value_column = v == std::string::npos ? e.column : char_column(line, v);
        r.entries.push_back(e);
    }
}

struct Lookalike {
    char32_t cp;
    const char* what;
};

// Characters with a name of their own; what_of falls back on ranges for the others.
const Lookalike kLookalikes[] = {
    {0xFF1A, "a full-width colon"},
    {0xFF1D, "a full-width equals sign"},
    {0xFF3B, "a full-width '[' where INI needs '['"},
    {0xFF3D, "a full-width ']' where INI needs ']'"},
    {0xFF3F, "a full-width underscore"},
    {0xFF0C, "a full-width comma"},
    {0x3001, "an ideographic comma"},
    {0xFF02, "a full-width quotation mark"},
    {0x201C, "a curly quotation mark"},
    {0x201D, "a curly quotation mark"},
    {0x2018, "a curly quotation mark"},
    {0x2019, "a curly quotation mark"},
    {0xFF03, "a full-width number sign"},
    {0xFF1B, "a full-width semicolon"},
    {0x3000, "an ideographic space (U+3000)"},
    {0x00A0, "a no-break space"},
    {0x200B, "a zero-width space"},
    {0x200C, "a zero-width non-joiner"},
    {0x200D, "a zero-width joiner"},
    {0x2060, "a word joiner"},
    {0xFEFF, "a byte-order mark"},
    {0x00AD, "a soft hyphen"},
};

std::string what_of(char32_t cp, bool yaml) {
    // Where the file's syntax needs the plain form, say so.
    if (cp == 0xFF1A && yaml) return "a full-width colon where YAML needs ':'";
    if (cp == 0xFF1D && !yaml) return "a full-width equals sign where INI needs '='";
    // Searched before the ranges, since many of these also lie within 0xFF01 to 0xFF5E and would
    // get the general name.
    for (const auto& l : kLookalikes)
        if (l.cp == cp) return l.what;
    // Digits and letters are tested before the wider full-width range that contains them.
    if (cp >= 0xFF10 && cp <= 0xFF19) return "a full-width digit";
    if ((cp >= 0xFF21 && cp <= 0xFF3A) || (cp >= 0xFF41 && cp <= 0xFF5A))
        return "a full-width letter";
    if (cp >= 0xFF01 && cp <= 0xFF5E) return "a full-width character";
    if (cp == '\t') return "a tab";
    if (cp < 0x20 || cp == 0x7F) return "a control character";
    // Unicode ends at 0x10FFFF, so a value from here on cannot be a character.
    if (cp >= 0x110000) return "a byte that is not UTF-8";
    return "a character that prints as nothing or as another";
}

}  // namespace

Reading read_as_written(const std::string& text, bool yaml) {
    Reading r;
    // The mark is only noted here and stays in the first line: the readers strip its three bytes
    // from their own copy, and doubtful_chars still has to see it.
    r.bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
    r.lines = split_lines(text, r.bare_cr);
    if (yaml) {
        read_yaml(r);
        // Has to follow read_yaml, whose entries it fills; it adds none.
        values_of_document(r, text);
    } else {
        read_ini(r);
    }
    return r;
}

std::vector<DoubtfulChar> doubtful_chars(const Reading& reading, bool yaml) {
    std::vector<DoubtfulChar> out;
    for (std::size_t i = 0; i < reading.lines.size(); ++i) {
        const std::u32string cps = code_points(reading.lines[i]);
        bool leading = true;
        for (std::size_t k = 0; k < cps.size(); ++k) {
            const char32_t cp = cps[k];
            const bool first_bom = i == 0 && k == 0 && reading.bom && cp == 0xFEFF;
            // The first character other than a blank or a tab ends the indentation, and tabs after
            // it are accepted.
            if (cp != ' ' && cp != '\t') leading = false;
            // A tab is doubtful only where YAML indents with it; a BOM only where the
            // INI reader would take it as part of the first line.
            if (cp == '\t' && !(yaml && leading)) continue;
            if (first_bom && yaml) continue;
            if (!is_doubtful(cp)) continue;
            DoubtfulChar d;
            d.line = i + 1;
            d.column = k + 1;
            d.cp = cp;
            d.what = what_of(cp, yaml);
            // These two replace the general wording, because here the place of the character is
            // what makes it matter.
            if (cp == '\t') d.what = "a tab in the indentation, which YAML does not allow";
            if (first_bom) d.what = "a byte-order mark, which the INI reader takes as text";
            out.push_back(d);
        }
    }
    return out;
}

bool reader_position(const std::string& message, std::size_t& line, std::size_t& byte_column) {
    // Both are cleared first, so 0 means unknown; an INI message gives a line but no column.
    line = byte_column = 0;
    const auto at = message.find("error at line ");
    if (at != std::string::npos) {
        unsigned long l = 0, c = 0;
        if (std::sscanf(message.c_str() + at, "error at line %lu, column %lu", &l, &c) == 2) {
            line = l;
            byte_column = c;
            return true;
        }
    }
    // The INI reader: "FILE(L): message".
    for (std::size_t p = message.find('('); p != std::string::npos; p = message.find('(', p + 1)) {
        unsigned long l = 0;
        int used = 0;
        if (std::sscanf(message.c_str() + p, "(%lu)%n", &l, &used) == 1 && used > 0 &&
            message.compare(p + static_cast<std::size_t>(used), 1, ":") == 0) {
            line = l;
            return true;
        }
    }
    return false;
}

std::string reader_cause(const std::string& message) {
    const auto yaml = message.find("error at line ");
    if (yaml != std::string::npos) {
        const auto colon = message.find(": ", yaml);
        if (colon != std::string::npos) return message.substr(colon + 2);
    }
    const auto ini = message.find("): ");
    if (ini != std::string::npos) return message.substr(ini + 3);
    // A message in neither form is returned whole, so the caller still has something to show.
    return message;
}

}  // namespace rules
