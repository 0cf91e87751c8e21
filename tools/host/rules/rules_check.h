#pragma once
// The check of a rule file and of a device's threshold settings against what the
// plug-in knows. The device is the judge of what a rule file holds: the file is read as
// its writer reads it, line by line, and compared with what a device configured with it
// loaded. Every finding names its entry and, where known, its line and column.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "rules_catalog.h"
#include "rules_loaded.h"

namespace rules {

// Errors are what makes a device do other than the file says; only they fail the check.
enum class Severity { kError, kWarning, kNote };

const char* severity_name(Severity s);

struct Finding {
    std::size_t line = 0;    // 1-based; 0 when the reader gives none
    std::size_t column = 0;  // 1-based, in characters; 0 for the whole line
    Severity severity = Severity::kError;
    std::string entry;  // "ALARM 主路开关状态", "thresholdSetting.T1", or empty for the file
    std::string message;
};

enum class Syntax { kYaml, kIni };

// Older INI templates kept each section with an entry of this name, because the device
// then rejected an INI file that lacked a section it reads; it now reads such a section
// as empty, and the entry only costs profile 3 a line every round.
inline constexpr const char* kPlaceholder = "placeholder";

// As the device tells them apart: ".yaml", and everything else is read as INI.
Syntax syntax_of(const std::string& path);

// Reads a file given to the command, refusing what is not a regular file or is too
// large for the tool to hold. False with a one-line reason. Whether the device reads a
// rule file is the device's verdict, not this.
bool read_input_file(const std::string& path, std::string& text, std::string& error);

// What a device configured with the file made of it.
struct DeviceView {
    std::optional<std::string> rejected;  // the reader's or the device's reason
    std::vector<std::string> ignored;     // of each section it read as empty, the reason
    LoadedRules loaded;
};

struct RuleCheck {
    std::vector<Finding> findings;
    std::string summary;  // "loads 5 AI and 163 ALARM rules"
};

// `settings`, when given, is the device's settings object, against whose
// "thresholdSetting" profile 3's alarm ids are checked; `settings_file` names it.
RuleCheck check_rule_text(const Catalog& catalog, int profile, Syntax syntax,
                          const std::string& text, const DeviceView& device,
                          const Json::Value* settings = nullptr,
                          const std::string& settings_file = {});

// "thresholdSetting" of a profile-3 or profile-5 settings object, read strictly;
// `profile` overrides the settings' own "b_mode". `text` locates the findings.
std::vector<Finding> check_settings(const Catalog& catalog, std::optional<int> profile,
                                    const Json::Value& settings, const std::string& text);

// The profile a settings object selects: the text form of "appSetting"."b_mode" through
// atoi, as the device reads it; none when the settings carry none.
std::optional<int> settings_profile(const Json::Value& settings);

// The profiles a device tells apart; any other number reads and evaluates nothing.
bool known_profile(int profile);

// "FILE:LINE:COL: severity: ENTRY: message".
std::string finding_line(const std::string& file, const Finding& finding);

// Findings sorted by line, and the count of each severity.
struct Tally {
    std::size_t errors = 0, warnings = 0, notes = 0;
};
Tally tally(const std::vector<Finding>& findings);

}  // namespace rules
