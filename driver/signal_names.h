#pragma once
// The unit's signal names as the host and the rule files know them. The document and
// the alarm derivation both format their names from these rows, so a name is spelled
// in one place only. Incoming-line templates take (prefix, side); circuit templates
// take (side, circuit number text); the per-circuit list templates take the number.

namespace tarvex {

// Incoming line, analog part: element i of the 26 floats.
inline constexpr const char* kInlineAnalogNames[26] = {
    "%s%s面进线A相电压",      "%s%s面进线B相电压",      "%s%s面进线C相电压",
    "%s%s面进线AB线电压",     "%s%s面进线BC线电压",     "%s%s面进线CA线电压",
    "%s%s面进线频率",         "%s%s面进线A相电流",      "%s%s面进线B相电流",
    "%s%s面进线C相电流",      "%s%s面进线A相有功功率",  "%s%s面进线B相有功功率",
    "%s%s面进线C相有功功率",  "%s%s面进线总有功功率",   "%s%s面进线A相无功功率",
    "%s%s面进线B相无功功率",  "%s%s面进线C相无功功率",  "%s%s面进线总无功功率",
    "%s%s面进线A相视在功率",  "%s%s面进线B相视在功率",  "%s%s面进线C相视在功率",
    "%s%s面进线总无视在功率", "%s%s面进线A相功率因数",  "%s%s面进线B相功率因数",
    "%s%s面进线C相功率因数",  "%s%s面进线合相功率因数",
};

// Incoming line, energy counters: element i of the 8 signed 32-bit values.
inline constexpr const char* kInlineEnergyNames[8] = {
    "%s%s面进线A相有功电能", "%s%s面进线B相有功电能", "%s%s面进线C相有功电能",
    "%s%s面进线总有功电能",  "%s%s面进线A相无功电能", "%s%s面进线B相无功电能",
    "%s%s面进线C相无功电能", "%s%s面进线总无功电能",
};

// Incoming line, quality part: element i of the 8 floats.
inline constexpr const char* kInlineExtraNames[8] = {
    "%s%s面进线零地电压",       "%s%s面进线漏电",           "%s%s面进线零线电流",
    "%s%s面进线电压不平衡",     "%s%s面进线电流不平衡",     "%s%s面进线A相负载百分比1",
    "%s%s面进线B相负载百分比2", "%s%s面进线C相负载百分比3",
};

// Outgoing circuit, analog part: element i of the 6 floats.
inline constexpr const char* kOutlineAnalogNames[6] = {
    "%s面出线%s路回路数据电压",     "%s面出线%s路回路数据电流",     "%s面出线%s路回路数据有功功率",
    "%s面出线%s路回路数据无功功率", "%s面出线%s路回路数据视在功率", "%s面出线%s路回路数据功率因数",
};

// Outgoing circuit energy words 0 and 1 (hundredths).
inline constexpr const char* kOutlineEnergyNames[2] = {
    "%s面出线%s路回路数据有功电能",
    "%s面出线%s路回路数据无功电能",
};

// Outgoing circuit: the harmonic word, then the load word.
inline constexpr const char* kOutlineExtraNames[2] = {
    "%s面出线%s路回路数据总电流谐波含量",
    "%s面出线%s路回路数据负荷百分比",
};

// Circuit active energy counter; here the number text comes last.
inline constexpr const char* kOutlineKwhName = "%s面出线有功电能%s";

// main_status bits 0, 1 and 2.
inline constexpr const char* kMainStatusNames[3] = {
    "主路开关状态",
    "主路开关告警",
    "主路防雷告警",
};

// Incoming-line alarm word: bit n -> condition text, appended to side + "面进线报警状态".
inline constexpr const char* kInlineAlarmConditions[32] = {
    "C相缺相",       "B相缺相",       "A相缺相",       "C相欠压",       "B相欠压",
    "A相欠压",       "C相过压",       "B相过压",       "A相过压",       "C相欠电流二级",
    "B相欠电流二级", "A相欠电流二级", "C相欠电流一级", "B相欠电流一级", "A相欠电流一级",
    "C相过电流一级", "B相过电流一级", "A相过电流一级", "C相过电流二级", "B相过电流二级",
    "A相过电流二级", "C相功率过载",   "B相功率过载",   "A相功率过载",   "电压不平衡",
    "电流不平衡",    "欠频率",        "过频率",        "零地电压高",    "零序电流高",
    "漏电流高",      "接线错误",
};

// (side, condition text)
inline constexpr const char* kInlineAlarmName = "%s面进线报警状态%s";

// A per-circuit list: one template per side, "%d" the circuit number.
struct SideNames {
    const char* side_a;
    const char* side_b;
};

inline constexpr SideNames kCircuitStateNames{"A面出线第%d路报警及开关状态",
                                              "B面出线第%d路报警及开关状态"};
inline constexpr SideNames kCircuitCurrentNames{"A面出线电流%d", "B面出线电流%d"};
inline constexpr SideNames kCircuitTempNames{"A面出线第%d路温度", "B面出线第%d路温度"};
inline constexpr SideNames kCircuitSwitchVoltNames{"A面出线第%d路开关量电压",
                                                   "B面出线第%d路开关量电压"};
inline constexpr SideNames kCircuitSwitchStateNames{"A面出线第%d路开关量状态",
                                                    "B面出线第%d路开关量状态"};
inline constexpr SideNames kCircuitOfNames{"A面出线第%d路OF开关状态", "B面出线第%d路OF开关状态"};
inline constexpr SideNames kCircuitSdNames{"A面出线第%d路SD开关状态", "B面出线第%d路SD开关状态"};

// Circuit numbers 1..24 as decimal text, the number text of the circuit templates.
inline constexpr const char* kCircuitNumberTexts[24] = {
    "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11", "12",
    "13", "14", "15", "16", "17", "18", "19", "20", "21", "22", "23", "24",
};

inline constexpr const char* kCabinetTempName = "柜内温度";
inline constexpr const char* kCabinetHumidityName = "柜内湿度";
inline constexpr const char* kAlertArrayName = "AlertArray";
inline constexpr const char* kUpdateTimeName = "更新时间";
inline constexpr const char* kNormalText = "正常";
inline constexpr const char* kAlarmText = "告警";

}  // namespace tarvex
