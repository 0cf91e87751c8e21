/*
 * Builds the text of a starter rule file for alarm profile 1 or 3 from the device's catalog, as
 * YAML or INI. rule_template decides what is written and in which order, while Writer turns each
 * call into the chosen syntax and appends it to one string. Since nothing is reordered afterwards,
 * a section has to be written before its entries.
 */
#include "rules_template.h"

#include "rules_text.h"

namespace rules {

namespace {

// A name the INI reader would take apart (a key ends at "=", a line starting with ";",
// "#" or "[" is something else, blanks around a key are dropped) cannot be an INI key.
bool ini_key_ok(const std::string& name) {
    // The test for an empty name must come first, as the later ones read the first and last
    // character. Only a leading ';' or '#' matters: "a;b" passes, ";a" does not.
    if (name.empty() || name.find('=') != std::string::npos) return false;
    if (name[0] == ';' || name[0] == '#' || name[0] == '[') return false;
    return name.front() != ' ' && name.back() != ' ' && name.find('\n') == std::string::npos;
}

// Only appends, and does not check that a section was opened before an entry.
class Writer {
public:
    explicit Writer(Syntax syntax) : yaml_(syntax == Syntax::kYaml) {}

    void comment(const std::string& text) { out_ += (yaml_ ? "# " : "; ") + text + "\n"; }
    void blank() { out_ += "\n"; }
    void section(const std::string& name) { out_ += yaml_ ? name + ":\n" : "[" + name + "]\n"; }
    // An entry the device reads; `live` false writes it commented out.
    void entry(const std::string& key, const std::string& value, bool live) {
        if (yaml_) {
            // Quoting lets YAML take keys that INI cannot, so ini_key_ok is not asked here.
            // Removing "# " from a commented entry leaves the two blanks of indentation that put
            // it under its section.
            out_ += std::string(live ? "  " : "  # ") + yaml_quoted(key) + ": " +
                    yaml_quoted(value) + "\n";
        } else if (!ini_key_ok(key)) {
            // The name stays visible as a comment, so the user sees that this signal was left out
            // and why.
            comment("not expressible as an INI key: " + key);
        } else {
            // An empty value ends the line at "=", with no blank after it. The key "T" with ",T",
            // not live, gives "; T = ,T".
            out_ += std::string(live ? "" : "; ") + key + " =" +
                    (value.empty() ? "" : " " + value) + "\n";
        }
    }
    const std::string& text() const { return out_; }

private:
    bool yaml_;
    std::string out_;
};

}  // namespace

std::string rule_template(const Catalog& c, int profile, Syntax syntax) {
    Writer w(syntax);
    const std::string ext = syntax == Syntax::kYaml ? ".yaml" : ".ini";
    // Used both as the suffix and as the comparison of profile 3's entries. An empty catalog list
    // falls back to "upper".
    const std::string first_word = c.comparisons.empty() ? "upper" : c.comparisons.front();
    w.comment("Rules of alarm profile " + std::to_string(profile) + " for " + c.device_type +
              " devices, from tarvex-host rules template.");
    w.comment("Put it where the device looks, e.g. ini/<data id>" + ext + " or ini/" +
              c.device_type + ext + " under the");
    w.comment("controller's working directory (tarvex-host rules which shows the order), and");
    w.comment("check it with tarvex-host rules check FILE --profile " + std::to_string(profile) +
              ".");
    w.blank();
    if (profile == 1) {
        w.comment("AI: <signal>: \"<signal id>,<report name>\", for the numeric signals of the");
        w.comment("document. The signal id has at least " + std::to_string(c.ai_id_min_length) +
                  " characters. Every entry is commented out:");
        w.comment("one without its id would cost a line in every round. Uncomment the ones you");
        w.comment("use and fill in their ids.");
        w.section("AI");
        for (const auto& s : c.signals)
            if (s.numeric()) w.entry(s.name, "," + s.name, false);
        w.blank();
        w.comment("ALARM: <alarm point>: \"<alarm id>\", the " +
                  std::to_string(c.alarm_points.size()) +
                  " alarm points in report order. A point with");
        w.comment("an empty id is not reported; fill in the ids of those to report.");
        w.section("ALARM");
        // Live, unlike the AI entries, because a point with an empty id is merely not reported.
        for (const auto& p : c.alarm_points) w.entry(p, "", true);
    } else if (profile == 3) {
        w.comment(
            "ALARM: <signal>_<suffix>: \"<alarm id>,<comparison>\": the signal's value against");
        w.comment("the controller's threshold of the alarm id, where <comparison> is one of");
        w.comment(joined(c.comparisons, ", ") + ", and <suffix> is any text that keeps");
        w.comment("two rules of one signal apart. Every entry is commented out: the device logs");
        w.comment("a line for each entry in every round. Uncomment the ones you use, fill in");
        w.comment("their alarm ids and pick the comparison.");
        w.section("ALARM");
        for (const auto& s : c.signals)
            if (s.numeric()) w.entry(s.name + "_" + first_word, "," + first_word, false);
    } else {
        // Any other profile gives an empty string, and the heading already written is dropped with
        // the Writer.
        return {};
    }
    return w.text();
}

}  // namespace rules
