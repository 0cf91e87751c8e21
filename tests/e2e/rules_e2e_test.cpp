// tarvex-host rules against the built tarvex_ori.so: what it lists is what a device
// reports, a slip of one character is found with the right name first, its templates
// load quietly, and which shows the file a device takes.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "e2e_support.h"

namespace {

using e2e::RunResult;

// The tests run the host program as a child process and hold what its `rules` commands say against
// what the plugin does when the `decode` command runs it on the same files. Fixtures are written
// under a scratch directory. A decode leaves its events and the plugin's log there under a tag,
// and the readers of those logs take the same tag, so the decode has to come first. The records
// fed to it are zero bytes of this length, which makes numeric values read as 0.
constexpr std::size_t kRecordSize = 4879;

// Googletest builds a new fixture object for each test, so a test holds its own `scratch` and
// shares no state with another through this class. The helpers are const: what they change lies on
// disk, under paths made from the tag or name a test passes.
class Rules : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the helpers below never join
    // their names to an empty path.
    void SetUp() override { ASSERT_FALSE(scratch.path().empty()) << "no scratch directory"; }

    // The options begin with the subcommand, as in {"list", "--json"}, because they are appended
    // after the fixed part of the command line. Tests that need another command than `rules` call
    // e2e::run themselves.
    RunResult rules(const std::vector<std::string>& options) const {
        std::vector<std::string> argv{e2e::host_program(), "rules", "--plugin", e2e::plugin_path()};
        argv.insert(argv.end(), options.begin(), options.end());
        return e2e::run(argv, scratch.path());
    }

    // Takes a name relative to the scratch directory, creates the folders it needs and returns the
    // full path for use on a command line. An existing file of that name is replaced.
    std::string write(const std::string& name, const std::string& text) const {
        const auto path = scratch / name;
        std::filesystem::create_directories(path.parent_path());
        // Binary mode and the string's own length carry byte-order marks, bare CRs and the zero
        // bytes of UTF-16 to the disk unchanged. The stream is a temporary that closes at the end
        // of this statement, so the file is complete before a child process opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path.string();
    }

    // One round of a device with an all-zero record, configured in `workdir`, through
    // the bench host's decode; its host calls land in the event log.
    RunResult decode_zero_record(const std::string& workdir, int profile,
                                 const std::string& tag) const {
        // The files of a round go under its tag, so rounds with different tags do not overwrite
        // each other's logs. A test may pass the same folder as workdir and tag; the record and
        // settings then lie beside the ini/ folder that holds the rule file.
        const std::string record = write(tag + "/zero.bin", std::string(kRecordSize, '\0'));
        // The decode learns its profile from the settings, where `rules` takes it from --profile.
        // Profile 2 gives {"appSetting": {"b_mode": 2}}. There is no thresholdSetting here, so a
        // test that needs thresholds has to build its own decode command.
        const std::string settings =
            write(tag + "/settings.json",
                  "{\"appSetting\": {\"b_mode\": " + std::to_string(profile) + "}}");
        // The data id 1001 is the reason the rule files in these tests are called ini/1001.yaml or
        // ini/1001.ini: the device looks for that name below the workdir. A change of the id here
        // means renaming those fixtures too.
        return e2e::run({e2e::host_program(), "decode", "--plugin", e2e::plugin_path(), "--record",
                         record, "--settings", settings, "--data-id", "1001", "-C", workdir,
                         "--events", (scratch / (tag + "/events.jsonl")).string(), "--plugin-log",
                         (scratch / (tag + "/plugin.log")).string()},
                        scratch.path());
    }

    // Gives the arguments of the host calls with this name, in the order of the event log. The
    // order matters to the catalog test, which compares it with the listed alarm points. No
    // matching call gives an empty vector.
    std::vector<Json::Value> calls(const std::string& tag, const std::string& call) const {
        std::vector<Json::Value> out;
        for (const auto& e : e2e::read_events(scratch / (tag + "/events.jsonl")))
            if (e["call"].asString() == call) out.push_back(e["args"]);
        return out;
    }

    // Empty lines are kept, and so is a last line without a line end, so that counts and
    // comparisons see the log as the plugin wrote it.
    std::vector<std::string> log_lines(const std::string& tag) const {
        std::vector<std::string> lines;
        std::istringstream in(e2e::read_text(scratch / (tag + "/plugin.log")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    e2e::Scratch scratch;
};

// The length is compared first because the sizes are unsigned: for a name shorter than the tail
// the subtraction would wrap round and compare() would throw. "1001.yml" against ".yaml" compares
// "1.yml" with ".yaml" and gives false.
bool ends_with_name(const std::string& name, const std::string& tail) {
    return name.size() >= tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// A line end at the end of the text adds no empty line: "a\n" gives one line and an empty text
// gives none. The checks for an error of exactly one line depend on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Two decodes serve as the reference for the catalog. A round without rule files gives the
// document's keys and the kind of each value, and a profile-1 round with a rule for every such key
// gives the alarm points and their order.
TEST_F(Rules, ListHoldsEveryDocumentKeyAndTheAlarmPointsInTheOrderADeviceReportsThem) {
    const RunResult list = rules({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    const Json::Value catalog = e2e::parse_json(list.out);

    // The document of a round, as the bench host decodes it.
    const std::string empty_dir = (scratch / "empty").string();
    // The folder exists but has no ini/ in it, so this round runs without rule files.
    std::filesystem::create_directories(empty_dir);
    const RunResult plain = decode_zero_record(empty_dir, 2, "plain");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Json::Value document = e2e::parse_json(plain.out);
    std::map<std::string, std::string> kinds;
    // Nested objects are left out, because the catalog lists plain values. Whatever is neither a
    // real nor a string counts as an integer, so a new JSON type in the document would turn up
    // here under that name.
    for (const auto& name : document.getMemberNames()) {
        const Json::Value& v = document[name];
        if (v.isObject()) continue;
        kinds[name] = v.type() == Json::realValue     ? "real"
                      : v.type() == Json::stringValue ? "text"
                                                      : "integer";
    }
    // Being a map, `listed` would hide a name the catalog gives twice. `numeric` is counted per
    // catalog entry instead, so a repeated numeric signal still shows, as a count above 950.
    std::map<std::string, std::string> listed;
    std::size_t numeric = 0;
    for (const auto& s : catalog["signals"]) {
        listed[s["name"].asString()] = s["kind"].asString();
        if (s["ai"].asBool()) ++numeric;
        // A signal can stand under AI exactly when it is not text. With the two counts below this
        // leaves 1018 - 950 = 68 text signals.
        EXPECT_EQ(s["ai"].asBool(), s["kind"].asString() != "text") << s["name"].asString();
    }
    EXPECT_EQ(listed, kinds);
    // The fixed numbers catch what the comparison above cannot: keys that vanish from the document
    // and the catalog together. They have to be changed by hand when the document gains or loses a
    // key.
    EXPECT_EQ(listed.size(), 1018u);
    EXPECT_EQ(numeric, 950u);

    // The points a profile-1 device reports when every document key has an alarm id.
    std::string rule_file = "ALARM:\n";
    // Numbered ids (id1, id2 and so on) keep the entries distinct. The file follows the map's byte
    // order, in which names that begin with the letter A come before 主路, while the points expected
    // below begin with 主路开关状态. The order compared is therefore the device's own and not the
    // file's.
    std::size_t n = 0;
    for (const auto& [name, kind] : kinds)
        rule_file += "  \"" + name + "\": \"id" + std::to_string(++n) + "\"\n";
    // The workdir, the rule file's folder and the tag are one and the same, so the decode finds
    // ini/1001.yaml below it.
    const std::string dir = (scratch / "all").string();
    write("all/ini/1001.yaml", rule_file);
    const RunResult all = decode_zero_record(dir, 1, "all");
    ASSERT_EQ(all.status, 0) << all.err;
    // The device is given a rule for every key but calls CheckThresholdBool only for those it
    // treats as alarm points. `value_text` carries the point's name, which makes the list of calls
    // comparable with the catalog.
    std::vector<std::string> reported;
    for (const auto& r : calls("all", "CheckThresholdBool"))
        reported.push_back(r["value_text"].asString());
    std::vector<std::string> points;
    for (const auto& p : catalog["alarm_points"]) points.push_back(p.asString());
    // Vectors are compared, so the order counts as well as the names.
    EXPECT_EQ(points, reported);
    // This stops the test before points[3] and back() are read from a list that is too short.
    ASSERT_EQ(points.size(), 163u);
    EXPECT_EQ(points.front(), "主路开关状态");
    EXPECT_EQ(points[3], "A面进线报警状态C相缺相");
    EXPECT_EQ(points.back(), "B面出线第24路SD开关状态");

    // The rewrite of an AI id reaches its ninth character, so a shorter id cannot be rewritten.
    // The cases below use "00110030", with 8 characters, as one that is too short.
    EXPECT_EQ(catalog["ai_id"]["min_length"].asUInt(), 9u);
    // The sections a profile reads decide which findings apply: an AI section is a warning under
    // profile 3, for instance. Profile 5 reads none, as its thresholds stand in the settings'
    // thresholdSetting.
    EXPECT_EQ(catalog["profiles"]["1"]["sections"], e2e::parse_json("[\"AI\", \"ALARM\"]"));
    EXPECT_EQ(catalog["profiles"]["3"]["sections"], e2e::parse_json("[\"ALARM\"]"));
    EXPECT_EQ(catalog["profiles"]["5"]["sections"], e2e::parse_json("[]"));
    // These words follow the comma of a profile-3 rule, as in "105,upper". The check measures a
    // mistyped word such as "lowr" against them.
    EXPECT_EQ(catalog["profile3_keys"]["comparisons"],
              e2e::parse_json("[\"upper\", \"lower\", \"equal\", \"notequal\"]"));
}

// One mistyped character is found with the right name as the first suggestion; the
// other findings name what is wrong with the entry or the file.
TEST_F(Rules, FindingsOfRuleFiles) {
    // The exit status follows the gravest finding: 1 when there is an error, 0 when there are only
    // warnings and notes or nothing at all. `expected` is sought in the whole output, so a case
    // may show other findings besides.
    struct Case {
        const char* what;
        int profile;
        const char* file;
        std::string text;
        int status;
        std::string expected;  // part of a finding line
    };
    // The AI id cases rest on the rewrite into a report id, where the fourth character becomes 6
    // and the ninth 1. "0011003001" becomes "0016003011", and "0016003011" stays as it is, so the
    // two collide. "001温003001" fails because its fourth character takes several bytes. Positions
    // in findings are line and column, and columns count characters, not bytes.
    const Case cases[] = {
        {"mistyped alarm point", 1, "p1.yaml", "ALARM:\n  A面进线报警状态C相却相: \"0013002001\"\n",
         1, "ALARM A面进线报警状态C相却相: no such alarm point; closest: A面进线报警状态C相缺相"},
        {"mistyped alarm point, INI", 1, "p1.ini",
         "[AI]\n柜内温度 = 0011003001,t\n[ALARM]\nB面出线第7路SD开关壮态 = 0013002001\n", 1,
         "p1.ini:4:1: error: ALARM B面出线第7路SD开关壮态: no such alarm point; closest: "
         "B面出线第7路SD开关状态"},
        {"mistyped AI signal", 1, "ai.yaml", "AI:\n  B面进线总无功电熊: \"0011001001,x\"\n", 1,
         "AI B面进线总无功电熊: no such signal \"B面进线总无功电熊\"; closest: B面进线总无功电能"},
        {"mistyped profile-3 key", 3, "p3.yaml", "ALARM:\n  柜内湿渡_高湿: \"106,upper\"\n", 1,
         "ALARM 柜内湿渡_高湿: no such signal \"柜内湿渡\"; closest: 柜内湿度"},
        {"mistyped comparison word", 3, "w3.yaml", "ALARM:\n  柜内湿度_高湿: \"106,lowr\"\n", 1,
         "ALARM 柜内湿度_高湿: unknown comparison word \"lowr\"; closest: lower"},
        {"clean", 1, "clean.yaml",
         "AI:\n  柜内温度: \"0011003001,柜内温度\"\nALARM:\n  主路防雷告警: \"0013001003\"\n", 0,
         "no findings"},
        {"short AI id", 1, "short.yaml", "AI:\n  柜内温度: \"00110030,t\"\n", 1,
         "shorter than 9 characters"},
        {"AI id with a wide character where it is rewritten", 1, "wide.yaml",
         "AI:\n  柜内温度: \"001温003001,t\"\n", 1, "more than one byte"},
        {"two AI ids that give one report id", 1, "collide.yaml",
         "AI:\n  柜内温度: \"0011003001,t\"\n  柜内湿度: \"0016003011,h\"\n", 1,
         "the rewrite makes the two one"},
        {"text signal under AI", 1, "text.yaml", "AI:\n  主路开关状态: \"0011003001,t\"\n", 1,
         "holds text, not a number"},
        {"empty alarm id", 1, "empty.yaml", "ALARM:\n  主路开关告警: \"\"\n", 0,
         "empty.yaml:2: note: 1 entry has no id yet (still to fill in"},
        {"no value", 1, "null.yaml", "ALARM:\n  主路开关告警:\n", 1,
         "the device reads the text \"null\""},
        {"duplicate alarm id", 1, "dup.yaml",
         "ALARM:\n  主路开关告警: \"7\"\n  主路防雷告警: \"7\"\n", 0,
         "yaml:3:3: warning: ALARM 主路防雷告警: alarm id \"7\" is also that of ALARM "
         "主路开关告警"},
        // The YAML reader keeps both entries of one mapping, and the later one stays.
        {"entry named twice", 1, "twice.yaml",
         "ALARM:\n  主路开关告警: \"7\"\n  主路开关告警: \"8\"\n", 1,
         "twice.yaml:2:3: error: ALARM 主路开关告警: never read by the device: it holds the entry "
         "of the same name at line 3"},
        {"section the profile does not read", 3, "ai3.yaml", "AI:\n  柜内温度: \"0011003001,t\"\n",
         0, "ai3.yaml:1:1: warning: AI: a section that profile 3 does not read"},
        {"section name in the wrong case", 1, "case.yaml", "alarm:\n  主路开关告警: \"7\"\n", 1,
         "case.yaml:1:1: error: alarm: a section that profile 1 does not read; closest: ALARM"},
        // The device takes the whole key as the data name.
        {"key without suffix", 3, "nosuffix.yaml", "ALARM:\n  柜内温度: \"105,upper\"\n", 0,
         "nosuffix.yaml: loads 1 ALARM rules; no findings"},
        {"no comparison word", 3, "noword.yaml", "ALARM:\n  柜内温度_高: \"105\"\n", 1,
         "without its comparison word"},
        {"YAML that does not parse", 1, "broken.yaml", "ALARM: [1\n", 1,
         "broken.yaml:2:1: error: the device rejects the file: end of sequence flow not found"},
        {"INI key given twice", 1, "dup.ini", "[AI]\nx = 1\n[ALARM]\na = 1\na = 2\n", 1,
         "duplicate key name"},
        // The device reads a section the file lacks as empty, and the file's others.
        {"INI without the AI section", 1, "noai.ini", "[ALARM]\n主路开关告警 = 7\n", 0,
         "noai.ini: loads 0 AI and 1 ALARM rules; no findings"},
        {"INI without any section the profile reads", 3, "none3.ini", "; nothing yet\n", 0,
         "none3.ini: loads 0 ALARM rules; no findings"},
        {"YAML section that is a scalar", 1, "scalar.yaml",
         "ALARM:\n  主路开关告警: \"7\"\nAI: 0011003001\n", 0,
         "scalar.yaml:3:1: warning: AI: holds nothing, the device ignores it: AI is not a mapping"},
        {"YAML section that is a sequence", 3, "seq.yaml", "ALARM:\n  - 柜内温度_高\n", 1,
         "the device rejects the file: section ALARM is not a mapping"},
        {"placeholder of an older INI template", 3, "old3.ini",
         "[ALARM]\nplaceholder_upper = placeholder,upper\n", 0,
         "old3.ini:2:1: warning: ALARM placeholder_upper: placeholder of an older template, no "
         "longer needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The profile is passed on the command line because a rule file does not name its own. The
        // file names differ from case to case, so that an expected text can begin with its file's
        // name.
        const RunResult r =
            rules({"check", write(c.file, c.text), "--profile", std::to_string(c.profile)});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Findings are expected on standard output, including those of a check that ends with
        // status 1. The whole output is printed on a failure, since a changed wording is easiest
        // to see there.
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
}

// What a device configured with the file loads: its AI rules report through
// CheckThreshold, profile 1's alarm points through CheckThresholdBool, and profile 3
// logs every ALARM rule it evaluates.
// Text as UTF-16 little-endian, with its byte-order mark.
std::string utf16le(const std::u16string& text) {
    // Writes the low byte of each unit first: 主 is U+4E3B and becomes 3B 4E, and 'A' becomes 41
    // 00. The zero bytes make the result unusable as a C string, so it has to stay a std::string
    // with its length. A character outside the basic plane passes as its two surrogate units.
    std::string out = "\xFF\xFE";
    for (const char16_t u : text) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

// What one decode showed of the rules it loaded. Under profile 3 the alarm count comes from log
// lines and adds no ids, which is why the profile-3 cases leave `reported` empty.
struct DeviceLoads {
    std::size_t ai = 0;
    std::size_t alarm = 0;
    std::vector<std::string> ids;  // the ids reported, AI first
};

// Each fault of a rule file as a small fixture: what the check says of it, and that the
// count it gives is what a device configured with the same file loads.
TEST_F(Rules, CheckSaysWhatADeviceConfiguredWithTheFileLoads) {
    struct Case {
        const char* what;
        int profile;
        // The name matters as much as the content, since the device looks only for certain names.
        // The "1001.yml" case has valid content and still loads nothing.
        const char* name;  // under the device's ini/
        std::string text;
        int status;
        std::string said;      // part of the check's output
        // A part is enough, so that a case can pick the telling piece of an id: of the two entries
        // "1" and "2" of one name, only the first may reach the device's calls.
        std::string reported;  // part of an id the device reports; empty for none
    };
    // The name is six characters long, and the expected columns count on it: in an INI line "name
    // = value" the value starts at column 6 + 3 + 1 = 10. The expected texts also spell the name
    // out, so another name here means changing them too.
    const std::string sa = "主路防雷告警";  // an alarm point
    // Alarm ids reach the report as written, blanks and line ends included, while AI ids are
    // rewritten. With a quote kept in front the rewrite hits other digits: "0011003001 becomes
    // "0061003101, since the quote is now the first character. Without it the same id is reported
    // as 0016003011, as the case with a second YAML document shows.
    const Case cases[] = {
        {"a second AI section after the template's empty one", 1, "1001.yaml",
         "AI:\n  # 柜内温度: \",柜内温度\"\nALARM:\n  " + sa +
             ": \"0013001003\"\nAI:\n  柜内温度: "
             "\"0011003001,柜内温度\"\n",
         1,
         ":6:3: error: AI 柜内温度: never read by the device (second AI section; it reads the "
         "one at line 1)",
         "0013001003"},
        {"an entry of a second ALARM section", 1, "1001.yaml",
         "ALARM:\n  " + sa + ": \"1\"\nALARM:\n  " + sa + ": \"2\"\n", 1,
         ":4:3: error: ALARM 主路防雷告警: never read by the device (second ALARM section; it "
         "reads the one at line 1)",
         "1"},
        {"everything after a second YAML document", 1, "1001.yaml",
         "AI:\n  柜内温度: \"0011003001,t\"\n---\nALARM:\n  " + sa + ": \"0013001003\"\n", 1,
         ":5:3: error: ALARM 主路防雷告警: never read by the device (after the end of the first "
         "YAML document at line 3",
         "0016003011"},
        {"INI with bare CR line ends", 1, "1001.ini",
         "[AI]\r柜内温度 = 0011003001,t\r[ALARM]\r" + sa + " = 0013001003\r", 1,
         ":2:1: error: AI 柜内温度: never read by the device (the file's lines end in a bare CR",
         ""},
        {"INI comment after a value", 1, "1001.ini",
         "[ALARM]\n" + sa + " = 0013001003   ; surge arrester\n", 1,
         ":2:10: error: ALARM 主路防雷告警: the device reads the value as \"0013001003   ; surge "
         "arrester\": the INI reader has no comments after a value",
         "; surge arrester"},
        {"INI value in quotes", 1, "1001.ini", "[AI]\n柜内温度 = \"0011003001,柜内温度\"\n", 1,
         ":2:8: error: AI 柜内温度: the device reads the value as \"\"0011003001,柜内温度\"\": the "
         "INI reader keeps the quotes; write the value without them; its report id becomes "
         "\"\"0061003101\"",
         "\"0061003101"},
        {"alarm id with a space at either end", 1, "1001.yaml",
         "ALARM:\n  " + sa + ": \" 0013001003 \"\n", 1,
         ":2:11: error: ALARM 主路防雷告警: alarm id \" 0013001003 \" begins with U+0020; ends "
         "with U+0020",
         " 0013001003 "},
        {"alarm id in full-width digits", 1, "1001.yaml",
         "ALARM:\n  " + sa + ": \"００13001003\"\n", 1,
         "alarm id \"<U+FF10><U+FF10>13001003\" holds U+FF10 '０'", "13001003"},
        {"full-width comma before the name", 1, "1001.yaml",
         "ALARM:\n  主路开关告警: \"0016001011，A面进线A相电压\"\n", 1,
         "holds a full-width comma U+FF0C '，': the device ends the id only at ','", "，A面"},
        {"profile-3 key without its suffix, which the device evaluates", 3, "1001.yaml",
         "ALARM:\n  柜内温度: \"105,upper\"\n", 0, "loads 1 ALARM rules; no findings", ""},
        {"profile-3 key with a full-width underscore", 3, "1001.yaml",
         "ALARM:\n  柜内温度＿高: \"105,upper\"\n", 1,
         ":2:3: error: ALARM 柜内温度<U+FF3F>高: the key holds a full-width underscore U+FF3F", ""},
        {"profile-3 alarm id with a space", 3, "1001.yaml",
         "ALARM:\n  柜内温度_高: \"105 ,upper\"\n", 1,
         ":2:11: error: ALARM 柜内温度_高: alarm id \"105 \" ends with U+0020", ""},
        {"a name with a zero-width space", 1, "1001.yaml",
         "ALARM:\n  " + sa + "\u200b: \"0013001003\"\n", 1,
         "ALARM 主路防雷告警<U+200B>: no such alarm point; closest: 主路防雷告警", ""},
        {"a name in traditional characters", 1, "1001.yaml", "ALARM:\n  主路開關狀態: \"7\"\n", 1,
         "no such alarm point; closest: 主路开关状态", ""},
        {"a full-width colon", 1, "1001.yaml",
         "ALARM:\n  " + sa + ": \"1\"\n  主路开关告警：\"2\"\n  主路开关状态: \"3\"\n", 1,
         ":3:9: error: the device rejects the file: a full-width colon where YAML needs ':', "
         "U+FF1A '：'",
         ""},
        {"a ';' comment in YAML", 1, "1001.yaml",
         "ALARM:\n  " + sa + ": \"1\"\n; surge arrester\n  主路开关告警: \"2\"\n", 1,
         ":3:1: error: the device rejects the file: a ';' comment", ""},
        {"a merge key", 3, "1001.yaml",
         "base: &b\n  柜内温度_高: \"105,upper\"\nALARM:\n  <<: *b\n", 1,
         ":4:3: error: the device rejects the file: a merge key '<<'", ""},
        {"a tab in the indentation", 1, "1001.yaml", "ALARM:\n\t" + sa + ": \"1\"\n", 1,
         ":2:1: error: the device rejects the file: a tab in the indentation", ""},
        {"a BOM in INI", 1, "1001.ini", "\xEF\xBB\xBF[ALARM]\n" + sa + " = 1\n", 1,
         ":1:1: error: the device rejects the file: a byte-order mark, which the INI reader takes "
         "as text",
         ""},
        {"a full-width bracket in INI", 1, "1001.ini", "[ALARM]\n" + sa + " = 1\n［AI］\n", 1,
         ":3:1: error: the device rejects the file: a full-width '[' where INI needs '['", ""},
        {"an INI '=' in full width", 1, "1001.ini", "[ALARM]\n" + sa + "＝1\n", 1,
         ":2:7: error: the device rejects the file: a full-width equals sign where INI needs '='",
         ""},
        {"a file in GBK", 1, "1001.yaml",
         "ALARM:\n  \xd6\xf7\xc2\xb7\xb7\xc0\xc0\xd7\xb8\xe6\xbe\xaf: \"1\"\n", 1,
         ":2:3: error: the file is not UTF-8 (byte 0xD6)", ""},
        {"a .yml file", 1, "1001.yml", "ALARM:\n  " + sa + ": \"1\"\n", 1,
         "loads nothing: the device never looks for a file of this name", ""},
        {"a profile-1 file checked as profile 3", 3, "1001.yaml",
         "AI:\n  柜内温度: \"0011003001,t\"\nALARM:\n  " + sa + ": \"0013001003\"\n", 1,
         "note: the file has the shape of a profile-1 file", ""},
        // Block scalars keep their line end, and the device reports the id with it.
        {"an alarm id as a '|' block scalar", 1, "1001.yaml",
         "ALARM:\n  " + sa + ": |\n    0013001003\n", 1,
         ":2:11: error: ALARM 主路防雷告警: alarm id \"0013001003<U+000A>\": the device reports it "
         "with its line end, which no id of the controller has (the block scalar '|' keeps the "
         "line end (U+000A) after it; write \"0013001003\" on the key's line, or begin the block "
         "with '|-')",
         "0013001003\n"},
        {"an alarm id as a '>' block scalar", 1, "1001.yaml",
         "ALARM:\n  " + sa + ": >\n    0013001003\n", 1,
         "the block scalar '>' keeps the line end (U+000A) after it; write \"0013001003\" on the "
         "key's line, or begin the block with '>-'",
         "0013001003\n"},
        {"a '|-' block scalar, which keeps no line end", 1, "1001.yaml",
         "ALARM:\n  " + sa + ": |-\n    0013001003\n", 0,
         "loads 0 AI and 1 ALARM rules; no findings", "0013001003"},
        {"a profile-3 comparison word in a block scalar", 3, "1001.yaml",
         "ALARM:\n  柜内温度_高: |\n    105,upper\n", 1,
         ":2:11: error: ALARM 柜内温度_高: comparison word \"upper<U+000A>\": the device compares "
         "with it, line end and all, which is no comparison it knows, so the rule never fires "
         "(the block scalar '|' keeps the line end (U+000A) after it; write \"105,upper\" on the "
         "key's line, or begin the block with '|-')",
         ""},
        {"an id repeated through an alias", 1, "1001.yaml",
         "ALARM:\n  " + sa + ": &surge \"0013001003\"\n  主路开关告警: *surge\n", 0,
         ":3:3: warning: ALARM 主路开关告警: alarm id \"0013001003\" is also that of ALARM "
         "主路防雷告警 (written through the alias *surge, which repeats the value of the anchor "
         "&surge)",
         "0013001003"},
        {"a YAML file in UTF-16", 1, "1001.yaml",
         utf16le(u"ALARM:\n  主路防雷告警: \"0013001003\"\n"), 0,
         ": note: the file is UTF-16 little-endian, with a byte-order mark: the device's YAML "
         "reader decodes it by its first bytes",
         "0013001003"},
        {"an INI id as a key", 1, "1001.ini",
         "[ALARM]\n" + sa + " = 0013001003\n0013001002=spare\n", 1,
         ":3:1: error: ALARM 0013001002: the key \"0013001002\" is an id, where the device reads "
         "an "
         "alarm point's name: it keeps \"spare\" under a name that names nothing, so nothing "
         "reports this id; write <alarm point> = 0013001002",
         "0013001003"},
        {"an INI id as a key before any section", 1, "1001.ini",
         "0013001002=spare\n[ALARM]\n" + sa + " = 0013001003\n", 1,
         ":1:1: error: 0013001002: the id \"0013001002\" as a key outside any section: the device "
         "never reads it",
         "0013001003"},
    };
    // The index names the folder, since the descriptions hold quotes and spaces. Separate folders
    // are needed because most cases use the name 1001.yaml: in a shared one, a file left by an
    // earlier case could be the one the device loads.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string tag = "agree" + std::to_string(i);
        const std::string file = write(tag + "/ini/" + c.name, c.text);
        // Standard error is looked at only for the notice of a build that does not fold
        // traditional characters. That one case is then left out whole, the comparison with the
        // device included.
        const RunResult r = rules({"check", file, "--profile", std::to_string(c.profile)});
        // A bench host built without OpenCC (the ARM builds) compares names as written.
        if (r.err.find("do not fold traditional characters") != std::string::npos &&
            c.what == std::string("a name in traditional characters"))
            continue;
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;

        // A rule file the device rejects does not end the round: the decode still has to succeed,
        // and the rejection shows only in the missing rule calls counted below.
        const RunResult round = decode_zero_record((scratch / tag).string(), c.profile, tag);
        ASSERT_EQ(round.status, 0) << round.err;
        DeviceLoads device;
        for (const auto& a : calls(tag, "CheckThreshold")) {
            ++device.ai;
            device.ids.push_back(a["id"].asString());
        }
        // The table holds profiles 1 and 3 only, so the other branch stands for profile 3. Its
        // rules are counted from the log, one line beginning with "dataName:" for each rule
        // evaluated, so a rule counts even when it raises nothing.
        if (c.profile == 1) {
            for (const auto& a : calls(tag, "CheckThresholdBool")) {
                ++device.alarm;
                device.ids.push_back(a["id"].asString());
            }
        } else {
            for (const auto& line : log_lines(tag))
                if (line.rfind("dataName:", 0) == 0) ++device.alarm;
        }
        const bool named = ends_with_name(c.name, ".yaml") || ends_with_name(c.name, ".ini");
        const bool rejected = r.out.find("the device rejects the file") != std::string::npos;
        // Rebuilds the summary from the device's side. One AI rule and no alarm rule give "loads 1
        // AI and 0 ALARM rules" under profile 1; profile 3 has no AI part in its text.
        std::string loads = c.profile == 1
                                ? "loads " + std::to_string(device.ai) + " AI and " +
                                      std::to_string(device.alarm) + " ALARM rules"
                                : "loads " + std::to_string(device.alarm) + " ALARM rules";
        // A rejected file must load nothing at all, not the entries before the fault. The summary
        // then gives the reason in place of counts.
        if (rejected) {
            EXPECT_EQ(device.ai + device.alarm, 0u);
            loads = "loads nothing: the device rejects the file";
        }
        // This comes after the rejection on purpose: for a name the device never looks for, the
        // summary speaks of the name, whatever the content is.
        if (!named) {
            EXPECT_EQ(device.ai + device.alarm, 0u);
            loads = "loads nothing: the device never looks for a file of this name";
        }
        // The path followed by ": " picks out the summary line. A finding has a line number
        // directly after the path, so its text cannot satisfy this by accident.
        EXPECT_NE(r.out.find(file + ": " + loads), std::string::npos) << r.out;
        // Cases without an expected id skip this, since searching for an empty string would
        // succeed on any id.
        if (!c.reported.empty()) {
            EXPECT_TRUE(std::any_of(
                device.ids.begin(), device.ids.end(),
                [&](const std::string& id) { return id.find(c.reported) != std::string::npos; }))
                << c.reported;
        }
    }
}

// Profile 5's non-finite thresholds: the check says the rule never alarms, and a device
// whose value sits on the far side of every finite threshold never raises it.
TEST_F(Rules, NonFiniteThresholdsNeverAlarm) {
    // With a zero record each value is 0. "-1e309" lies beyond the range of a double and is read
    // as minus infinity, and 0 is not below that; a comparison with NaN is false; 0 is below 10.
    // So only "c" may alarm, and it shows that the round does evaluate low thresholds.
    const std::string settings = write("p5/settings.json", R"({"appSetting": {"b_mode": 5},
  "thresholdSetting": {
    "a": {"ID": "T1", "SignalName": "柜内温度", "LowValue": "-1e309", "LowReconverValue": 12, "LowAlarmLevel": 2},
    "b": {"ID": "T2", "SignalName": "柜内湿度", "LowValue": "NaN", "LowReconverValue": 12, "LowAlarmLevel": 2},
    "c": {"ID": "T3", "SignalName": "A面进线A相电压", "LowValue": 10, "LowReconverValue": 12, "LowAlarmLevel": 2}
  }})");
    const RunResult r = rules({"check", "--settings", settings});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(":3:57: error: thresholdSetting.a: LowValue \"-1e309\" reads as -inf, "
                         "beyond every value: the alarm never alarms"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("thresholdSetting.b: LowValue \"NaN\" reads as nan, not a number: no "
                         "value compares with it, so the alarm never raises"),
              std::string::npos)
        << r.out;
    // The two thresholds must not bring a second finding about their recovery values, and the
    // sound entry must not be named at all.
    EXPECT_EQ(r.out.find("alternate rounds"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("thresholdSetting.c"), std::string::npos) << r.out;

    // The decode is built here because the shared helper writes settings of its own, without a
    // thresholdSetting. The events still go to p5/events.jsonl, which is where calls("p5", ...)
    // looks.
    const std::string record = write("p5/zero.bin", std::string(kRecordSize, '\0'));
    std::filesystem::create_directories(scratch / "p5/work");
    const RunResult round =
        e2e::run({e2e::host_program(), "decode", "--plugin", e2e::plugin_path(), "--record", record,
                  "--settings", settings, "--data-id", "1001", "-C", (scratch / "p5/work").string(),
                  "--events", (scratch / "p5/events.jsonl").string()},
                 scratch.path());
    ASSERT_EQ(round.status, 0) << round.err;
    std::map<std::string, bool> active;
    for (const auto& a : calls("p5", "CheckThresholdBool"))
        active[a["id"].asString()] = a["active"].asBool();
    // The whole map is compared, so a missing report fails as much as a wrong state. The reported
    // ids are those of the settings with 003 appended: T1 appears as T1003.
    const std::map<std::string, bool> expected{{"T1003", false}, {"T2003", false}, {"T3003", true}};
    EXPECT_EQ(active, expected);
}

// Every command reads its JSON inputs alike: a key given twice is refused with its name
// and line, and one nesting limit holds for all, in one line and exit status 2.
TEST_F(Rules, JsonInputsAreStrictForEveryCommand) {
    const std::string dup =
        write("dup.json", "{\"appSetting\": {\"b_mode\": 1},\n \"appSetting\": {}}");
    // The repeated key sits inside a device's settings, so the rule has to hold at depth and not
    // only for the outermost object. The second "unit" begins at character 53.
    const std::string config =
        write("config.json",
              "{\"devices\": [{\"data_id\": 1, \"settings\": {\"unit\": 2, \"unit\": 1}}]}");
    // Builds `depth` objects, one inside the other: nested(2) is {"a":{"a":1}}.
    auto nested = [](int depth) {
        std::string t;
        for (int i = 0; i < depth; ++i) t += "{\"a\":";
        t += "1";
        for (int i = 0; i < depth; ++i) t += "}";
        return t;
    };
    // Far beyond the limit, and also beyond jsoncpp's own default of 1000. The message has to be
    // the same as for the file that is only just too deep.
    const std::string deep = write("deep.json", nested(1100));
    // One level over the limit of 64, so a limit that is off by one shows here.
    const std::string just_over = write("over.json", nested(65));
    const std::string record = write("zero.bin", std::string(kRecordSize, '\0'));
    struct Case {
        // The full command line, program included, because the cases go through three different
        // commands and not only `rules`.
        std::vector<std::string> args;
        std::string reason;
    };
    const std::string host = e2e::host_program();
    const std::string plugin = e2e::plugin_path();
    const Case cases[] = {
        {{host, "rules", "--plugin", plugin, "check", "--settings", dup},
         "dup.json:2:2: duplicate key 'appSetting'"},
        {{host, "decode", "--plugin", plugin, "--record", record, "--settings", dup},
         "dup.json:2:2: duplicate key 'appSetting'"},
        {{host, "poll", "--plugin", plugin, "--config", config},
         "config.json:1:53: duplicate key 'unit'"},
        {{host, "rules", "--plugin", plugin, "check", "--settings", deep},
         "nested deeper than 64 levels"},
        {{host, "rules", "--plugin", plugin, "check", "--settings", just_over},
         "nested deeper than 64 levels"},
        {{host, "rules", "--plugin", plugin, "which", "--settings", dup},
         "duplicate key 'appSetting'"},
        {{host, "decode", "--plugin", plugin, "--record", record, "--settings", just_over},
         "nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const RunResult r = e2e::run(c.args, scratch.path());
        // Status 2 means that an input could not be used, as opposed to 1 for findings. The JSON
        // fault is the only thing wrong with these command lines; the decode cases, for one, name
        // a record that exists.
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// What the device refuses to read is a finding in the device's words; what is not there
// at all cannot be checked.
TEST_F(Rules, WhatCannotBeReadIsRefused) {
    // Nobody writes to this FIFO, so a plain open for reading would block. The run has to come
    // back with a refusal, which the time-out check below confirms.
    const std::string fifo = (scratch / "rules.yaml").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // One byte over the device's limit, without writing it: the device looks at the size.
    const std::string giant = (scratch / "giant.yaml").string();
    // The file is created empty first, since only an existing file can be resized. It then has
    // 1024 * 1024 + 1 = 1048577 bytes, the number the expected message gives.
    std::filesystem::resize_file(write("giant.yaml", ""), 1024 * 1024 + 1);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string expected;  // part of the output, or of the error for status 2
    };
    // The same FIFO is used twice. As a rule file it is something the device would reject, which
    // is a finding with status 1; as settings it is an input the command itself needs, which gives
    // status 2.
    const Case cases[] = {
        {{"check", fifo, "--profile", "1"}, 1, "the device rejects the file: not a regular file"},
        {{"check", scratch.path().string(), "--profile", "1"},
         1,
         "the device rejects the file: not a regular file"},
        {{"check", giant, "--profile", "1"},
         1,
         "the device rejects the file: too large: 1048577 bytes, more than 1048576"},
        {{"check", (scratch / "missing.yaml").string(), "--profile", "1"},
         2,
         "tarvex-host rules: "},
        {{"check", "--settings", (scratch / "missing.json").string()}, 2, "tarvex-host rules: "},
        {{"check", "--settings", fifo}, 2, "tarvex-host rules: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const RunResult r = rules(c.args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Findings go to standard output and refusals of the command to standard error, so the
        // status decides where to look.
        EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.expected), std::string::npos)
            << r.out << r.err;
    }
}

// A template has to pass its own check and then cost the device nothing: for each profile and
// format it is checked, loaded in a round, and the log of that round is held against one without
// any rule file.
TEST_F(Rules, TemplatesPassTheCheckButForTheIdsToFillInAndLoadQuietly) {
    // Lines a device logs while it loads rules; anything else it logs only in a round.
    const std::vector<std::string> loading = {"test ini/yaml:",
                                              "parse ini/yaml filename:",
                                              "before load",
                                              "after load",
                                              "before parse alarm",
                                              "after parse alarm",
                                              "parse alarm:",
                                              "AI 1001",
                                              "first:"};
    const std::string empty_dir = (scratch / "none").string();
    std::filesystem::create_directories(empty_dir);

    struct Case {
        int profile;
        const char* format;
        std::size_t to_fill;  // entries whose id is still to fill in, in one note
    };
    // A profile-1 template has an entry for each alarm point, 163 as in the catalog, with the ids
    // left empty. Profile 3's templates have no entry that waits for an id, so no note is
    // expected.
    const Case cases[] = {{1, "yaml", 163}, {1, "ini", 163}, {3, "yaml", 0}, {3, "ini", 0}};
    for (const auto& c : cases) {
        const std::string tag = std::to_string(c.profile) + c.format;
        SCOPED_TRACE(tag);
        const RunResult t =
            rules({"template", "--profile", std::to_string(c.profile), "--format", c.format});
        ASSERT_EQ(t.status, 0) << t.err;
        // The output is stored as it came, under the name a device with data id 1001 looks for, so
        // the check and the decode both read what a user would save.
        const std::string file = write(tag + "/ini/1001." + c.format, t.out);

        const RunResult check = rules({"check", file, "--profile", std::to_string(c.profile)});
        // Ids still to fill in are no error: one note counts them.
        EXPECT_EQ(check.status, 0) << check.out;
        std::size_t findings = 0;
        for (const auto& line : lines_of(check.out)) {
            // Only the summary has ": " directly after the path; a finding continues with a line
            // number, as in "1001.yaml:2: note".
            if (line.rfind(file + ": ", 0) == 0) continue;  // the summary
            ++findings;
            EXPECT_NE(line.find(": note: " + std::to_string(c.to_fill) +
                                " entries have no id yet (still to fill in"),
                      std::string::npos)
                << line;
        }
        // One note covers all the open entries, so 163 of them still make a single finding.
        EXPECT_EQ(findings, c.to_fill == 0 ? 0u : 1u) << check.out;
        EXPECT_NE(
            check.out.find(c.profile == 1 ? "loads 0 AI and 0 ALARM rules" : "loads 0 ALARM rules"),
            std::string::npos)
            << check.out;

        const RunResult with = decode_zero_record((scratch / tag).string(), c.profile, tag);
        ASSERT_EQ(with.status, 0) << with.err;
        // The comparison round uses the same profile, since the profile itself changes what the
        // device logs.
        const RunResult bare = decode_zero_record(empty_dir, c.profile, tag + "-bare");
        ASSERT_EQ(bare.status, 0) << bare.err;
        EXPECT_TRUE(calls(tag, "CheckThresholdBool").empty());
        EXPECT_TRUE(calls(tag, "CheckThreshold").empty());
        // A multiset keeps repeats: a line logged twice with the template and once without leaves
        // one behind. Erasing by iterator below takes out a single copy, where erasing by value
        // would drop all equal lines and hide the difference.
        std::multiset<std::string> extra;
        for (const auto& line : log_lines(tag)) extra.insert(line);
        for (const auto& line : log_lines(tag + "-bare")) {
            const auto it = extra.find(line);
            if (it != extra.end()) extra.erase(it);
        }
        // What remains after the loading lines are set aside is logged in the round itself, and so
        // would come back with each round.
        std::vector<std::string> round;
        for (const auto& line : extra)
            if (std::none_of(loading.begin(), loading.end(),
                             [&](const std::string& p) { return line.rfind(p, 0) == 0; }))
                round.push_back(line);
        // Not one line a round more than a device without rules logs.
        EXPECT_EQ(round, std::vector<std::string>{});
    }
}

TEST_F(Rules, SettingsFindings) {
    // Each entry but "good" carries a fault of its own. In "comma" the value "253,5" is read as
    // 253; its recovery value 253.2 is not below that, though it is below the 253.5 that was
    // meant, so only the misread value may be reported. Numbers given as text, such as "187", are
    // compared like plain ones.
    const std::string settings = write("p5.json", R"({
  "appSetting": {"b_mode": 5},
  "thresholdSetting": {
    "good": {"ID": "T1", "SignalName": "柜内温度", "UpValue": 40, "UpReconverValue": 38, "UpAlarmLevel": 2},
    "typo": {"ID": "T2", "SignalName": "柜内温渡", "UpValue": 40, "UpReconverValue": 38, "UpAlarmLevel": 2},
    "noid": {"SignalName": "柜内湿度", "UpValue": 80, "UpReconverValue": 75, "UpAlarmLevel": 2},
    "part": {"ID": "T3", "SignalName": "柜内湿度", "LowValue": 20, "LowAlarmLevel": 2},
    "wrong": {"ID": "T4", "SignalName": "A面进线A相电压", "UpValue": 253, "UpReconverValue": 255,
              "UpAlarmLevel": 2, "LowValue": "187", "LowReconverValue": "180", "LowAlarmLevel": "2"},
    "comma": {"ID": "T5", "SignalName": "B面进线A相电压", "UpValue": "253,5", "UpReconverValue": "253.2",
              "UpAlarmLevel": 2},
    "letter": {"ID": "T6", "SignalName": "B面进线B相电压", "UpValue": "253", "UpReconverValue": "250",
               "UpAlarmLevel": "8O", "LowValue": "187.0", "LowReconverValue": "190", "LowAlarmLevel": "2.0"}
  }
})");
    const RunResult r = rules({"check", "--settings", settings});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Each pair is an entry and a part of its finding. "wrong" appears twice, because its upper
    // and its lower group are judged separately: 255 is not below 253, and 180 is not above 187.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"thresholdSetting.typo", "closest: 柜内温度"},
        {"thresholdSetting.noid", "no ID"},
        {"thresholdSetting.part", "threshold group Low without LowReconverValue"},
        {"thresholdSetting.wrong", "UpReconverValue 255 is not below UpValue 253"},
        {"thresholdSetting.wrong", "LowReconverValue 180 is not above LowValue 187"},
        // As the device reads them: the leading number, with the cause and the fix.
        {"thresholdSetting.comma",
         "UpValue \"253,5\": the device reads it as 253: its number ends at ',', and a decimal "
         "point is '.'; write \"253.5\""},
        {"thresholdSetting.letter",
         "UpAlarmLevel \"8O\": the device reads it as 8: its number ends at the letter 'O' (a "
         "zero meant?); write \"80\""},
    };
    // Both parts have to be on the same line, so that a right message attached to the wrong entry
    // does not pass.
    for (const auto& [entry, text] : expected) {
        bool found = false;
        for (const auto& line : lines_of(r.out))
            if (line.find(entry + ": ") != std::string::npos &&
                line.find(text) != std::string::npos)
                found = true;
        EXPECT_TRUE(found) << entry << " / " << text << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("thresholdSetting.good"), std::string::npos) << r.out;
    // Neither the recovery value of a threshold misread nor a level of 2.0 is blamed.
    EXPECT_EQ(r.out.find("UpReconverValue 253.2"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("LowAlarmLevel"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("p5.json:5:40: error: thresholdSetting.typo"), std::string::npos) << r.out;

    // The profile is given as text here, which has to work like the number. The entry's key "101"
    // does not stand in for a missing ID.
    const RunResult p3 =
        rules({"check", "--settings", write("p3.json", R"({"appSetting": {"b_mode": "3"},
  "thresholdSetting": {"101": {"SignalName": "过压", "NMAlarmID": "0406001", "SignalNumber": "1"}}})")});
    EXPECT_EQ(p3.status, 1);
    EXPECT_NE(p3.out.find("thresholdSetting.101: no ID"), std::string::npos) << p3.out;

    // A profile-3 rule file's alarm ids are looked up in the settings' entries.
    const std::string p3_rules = write(
        "keyed/p3.yaml", "ALARM:\n  柜内温度_高: \"105 ,upper\"\n  柜内湿度_高: \"106,upper\"\n");
    // No --profile is given: the settings supply it. They also supply the ids against which the
    // rule file's alarm ids are looked up.
    const RunResult keyed = rules(
        {"check", p3_rules, "--settings", e2e::source_dir() + "/examples/settings/profile3.json"});
    EXPECT_EQ(keyed.status, 1);
    EXPECT_NE(keyed.out.find("p3.yaml:2:3: error: ALARM 柜内温度_高: alarm id \"105 \" is not in "
                             "thresholdSetting of "),
              std::string::npos)
        << keyed.out;
    EXPECT_NE(keyed.out.find("it differs only in blanks or quotes from \"105\""), std::string::npos)
        << keyed.out;
    // The id "106" is in the settings, so its rule must stay out of the output altogether.
    EXPECT_EQ(keyed.out.find("柜内湿度_高"), std::string::npos) << keyed.out;

    // A profile that is none, and entries of one profile under the other.
    const RunResult other =
        rules({"check", "--settings",
               write("other.json", R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
  "101": {"SignalName": "A面进线A相过压", "NMAlarmID": "0406001", "ID": "101", "SignalNumber": "1"}}})")});
    EXPECT_NE(other.out.find("note: thresholdSetting: its entries have the shape of profile 3's"),
              std::string::npos)
        << other.out;
    // An unknown profile inside the settings is a finding about the file under check, hence status
    // 1. The same number given with --profile is a misuse of the command and ends with 2.
    const RunResult none =
        rules({"check", "--settings", write("four.json", R"({"appSetting": {"b_mode": 4}})")});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("appSetting.b_mode: profile 4 is none of the device's"),
              std::string::npos)
        << none.out;

    // The example files in the source tree have to stay free of errors, so a stricter check may
    // call for changes to them as well.
    for (const char* example : {"profile3.json", "profile5.json"}) {
        const RunResult ok =
            rules({"check", "--settings", e2e::source_dir() + "/examples/settings/" + example});
        EXPECT_EQ(ok.status, 0) << ok.out;
    }
}

// The command walks the places in the device's order and stops at the first file it finds, good or
// bad. The scenes below cover a loaded file, two that are taken and rejected, near misses in the
// names, unknown profiles and a folder with nothing in it.
TEST_F(Rules, WhichNamesThePlaceADeviceTakesAndWhyTheEarlierOnesWerePassedOver) {
    // Two places are filled, the fourth and the fifth in the search order, so one run shows all
    // three answers: passed over, loaded and not tried.
    write("dir/ini/tarvex_ori.ini", "[AI]\nx = 0011001001,x\n[ALARM]\n主路开关告警 = 7\n");
    write("dir/ini/orvane/1001.yaml", "ALARM:\n  主路开关告警: \"7\"\n");
    const RunResult r =
        rules({"which", "-C", (scratch / "dir").string(), "--data-id", "1001", "--profile", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    // The first line is a heading, which is why the places are read from index 1. The exact count
    // also keeps those reads within the list.
    ASSERT_EQ(lines.size(), 9u) << r.out;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"./ini/1001.yaml", "passed over: does not exist"},
        {"./ini/1001.ini", "passed over: does not exist"},
        {"./ini/tarvex_ori.yaml", "passed over: does not exist"},
        {"./ini/tarvex_ori.ini", "loaded"},
        {"./ini/orvane/1001.yaml", "not tried"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(lines[i + 1].find(expected[i].first), std::string::npos) << lines[i + 1];
        EXPECT_NE(lines[i + 1].find(expected[i].second), std::string::npos) << lines[i + 1];
    }

    std::filesystem::create_directories(scratch / "bad/ini");
    // The FIFO takes the second place. An unreadable file there has to end the search: the device
    // takes it and rejects it, and does not go on to a later place.
    ASSERT_EQ(mkfifo((scratch / "bad/ini/1001.ini").c_str(), 0600), 0);
    const RunResult fifo = rules({"which", "-C", (scratch / "bad").string(), "--profile", "3"});
    EXPECT_FALSE(fifo.timed_out);
    EXPECT_EQ(fifo.status, 1) << fifo.out;
    EXPECT_NE(fifo.out.find("./ini/1001.ini  "), std::string::npos) << fifo.out;
    EXPECT_NE(fifo.out.find("taken, and the device rejects it: not a regular file"),
              std::string::npos)
        << fifo.out;

    std::filesystem::create_directories(scratch / "big/ini");
    std::filesystem::resize_file(write("big/ini/tarvex_ori.yaml", ""), 1024 * 1024 + 1);
    const RunResult big = rules({"which", "-C", (scratch / "big").string()});
    EXPECT_EQ(big.status, 1) << big.out;
    const auto big_lines = lines_of(big.out);
    // The place sought is the third, so it stands at index 3 after the heading, and the list must
    // hold at least four lines.
    ASSERT_GT(big_lines.size(), 3u) << big.out;
    EXPECT_NE(big_lines[3].find("./ini/tarvex_ori.yaml "), std::string::npos) << big.out;
    EXPECT_NE(big_lines[3].find("taken, and the device rejects it: too large"), std::string::npos)
        << big.out;

    // The profile from the settings, and the files that nearly match a place.
    for (const char* name : {"near/ini/1001.YAML", "near/ini/1001.yml", "near/ini/01001.yaml",
                             "near/ini/Orvane/1001.yaml", "near/ini/keddin/1001.yml"})
        write(name, "ALARM:\n");
    const std::string p3 = write("near/settings.json", R"({"appSetting": {"b_mode": "3"}})");
    const RunResult near3 = rules({"which", "-C", (scratch / "near").string(), "--settings", p3});
    // Near misses do not count as found. The command ends with 1, as it does for a folder with no
    // file at all.
    EXPECT_EQ(near3.status, 1) << near3.out;
    EXPECT_NE(near3.out.find("under profile 3"), std::string::npos) << near3.out;
    EXPECT_NE(near3.out.find("./ini/keddin/1001.yaml"), std::string::npos) << near3.out;
    for (const char* text :
         {"./ini/1001.YAML  names are case-sensitive: the device looks for ./ini/1001.yaml",
          "./ini/1001.yml  the device looks only for .yaml and .ini: ./ini/1001.yaml",
          "./ini/01001.yaml  the device writes the data id without leading zeros: ./ini/1001.yaml",
          "./ini/keddin/1001.yml  the device looks only for .yaml and .ini"})
        EXPECT_NE(near3.out.find(text), std::string::npos) << text << "\n" << near3.out;
    // Profile 3 looks in keddin and not in orvane, so a misspelt Orvane folder is of no concern to
    // it. The run without settings below does look in orvane and has to mention it.
    EXPECT_EQ(near3.out.find("Orvane"), std::string::npos) << near3.out;
    const RunResult near1 = rules({"which", "-C", (scratch / "near").string()});
    EXPECT_NE(near1.out.find("./ini/Orvane/  names are case-sensitive: the device looks in "
                             "./ini/orvane/"),
              std::string::npos)
        << near1.out;
    EXPECT_NE(near1.out.find("./ini/Orvane/1001.yaml  in a folder the device does not look in"),
              std::string::npos)
        << near1.out;
    // The profile is judged before the rest of the command line: `check` is given no file here,
    // and the complaint is still about the profile.
    for (const char* command : {"which", "check", "list"}) {
        const RunResult four = rules({command, "--profile", "4"});
        EXPECT_EQ(four.status, 2) << command;
        EXPECT_NE(four.err.find("unknown profile 4"), std::string::npos) << four.err;
    }

    std::filesystem::create_directories(scratch / "nothing");
    const RunResult none = rules({"which", "-C", (scratch / "nothing").string()});
    EXPECT_EQ(none.status, 1);
    // Even when nothing is found the places are listed, so that a user can see where a rule file
    // would be picked up.
    EXPECT_NE(none.out.find("./ini/orvane/tarvex_ori.ini"), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("no rule file"), std::string::npos) << none.out;
}

}  // namespace
