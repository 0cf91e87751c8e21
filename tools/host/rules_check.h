#pragma once
// The check of a rule file and of a device's threshold settings against what the
// plug-in knows. Files are read with the readers the plug-in uses (yaml-cpp, Boost
// property_tree's INI reader); every finding names its entry and, where known, its line.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rules_catalog.h"

namespace rules {

struct Finding {
    std::size_t line = 0;  // 1-based; 0 when the reader gives none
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

struct RuleCheck {
    std::vector<Finding> findings;
    // Where each section of the file starts, by name.
    std::map<std::string, std::size_t> section_lines;
    // Set when the tool's own reading of the file failed, with the reader's message;
    // the entries are then not examined.
    std::optional<std::string> unreadable;
};

RuleCheck check_rule_text(const Catalog& catalog, int profile, Syntax syntax,
                          const std::string& text);

// "thresholdSetting" of a profile-3 or profile-5 settings object; `profile` overrides
// the settings' own "b_mode".
std::vector<Finding> check_settings_text(const Catalog& catalog, std::optional<int> profile,
                                         const std::string& text);

// The profile a settings object selects: the text form of "appSetting"."b_mode" through
// atoi, as the device reads it; none when the settings carry none.
std::optional<int> settings_profile(const std::string& text);

// "FILE:LINE: ENTRY: message".
std::string finding_line(const std::string& file, const Finding& finding);

}  // namespace rules
