// The runtime's plug-in loader: one clear line for each way a file can fail to be a
// plug-in for this host, read before the dynamic loader is asked.

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/plugin_loader.h"

namespace {

namespace fs = std::filesystem;

// This program's own ELF header, with its type and machine replaced when asked.
std::string own_header(int type = -1, int machine = -1) {
    // The first 64 bytes hold the whole ELF header in either class, 52 bytes for 32-bit and 64 for
    // 64-bit, so an unchanged copy names this host's own class and machine.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // ELF offset 16 is the type and offset 18 the machine, two bytes each, written low byte first.
    // EM_ARM is 40, so the bytes at 18 become 0x28 0x00.
    auto put = [&](std::size_t at, int v) {
        head[at] = static_cast<char>(v & 0xFF);
        head[at + 1] = static_cast<char>(v >> 8 & 0xFF);
    };
    // A negative argument leaves the field as this program has it.
    if (type >= 0) put(16, type);
    if (machine >= 0) put(18, machine);
    return head + std::string(4096, '\0');
}

// The result is one of two values: EM_X86_64 on an ARM host, EM_ARM on every other.
int other_machine() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    unsigned char head[20] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return (head[18] | head[19] << 8) == EM_ARM ? EM_X86_64 : EM_ARM;
}

struct LoadCase {
    const char* name;
    std::string contents;  // written to a file; empty: no file at all
    std::string expected;  // part of the error
};

class PluginLoaderErrors : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PluginLoaderErrors, RefusesTheFileWithOneLine) {
    const LoadCase& c = GetParam();
    // The path depends on the case name alone, so a file left by an earlier run is removed first;
    // the Missing case relies on that.
    const fs::path path =
        fs::temp_directory_path() / ("tarvex-loader-" + std::string(c.name) + ".so");
    fs::remove(path);
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the loader reads them.
    if (!c.contents.empty()) std::ofstream(path, std::ios::binary) << c.contents;
    runtime::Plugin plugin;
    std::string error;
    EXPECT_FALSE(plugin.load(path.string(), error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix check.
    EXPECT_EQ(error.rfind("cannot load " + path.string() + ": ", 0), 0u) << error;
    EXPECT_FALSE(plugin.loaded());
    fs::remove(path);
}

// Each header case changes one thing and keeps the rest valid for this host. Truncated keeps 300
// of 4160 bytes, header included, so its type and machine are still right.
INSTANTIATE_TEST_SUITE_P(
    Files, PluginLoaderErrors,
    ::testing::Values(LoadCase{"Missing", "", "no such file"},
                      LoadCase{"Text", std::string(200, 'x'), "not a shared object"},
                      LoadCase{"Relocatable", own_header(ET_REL), "not a shared object"},
                      LoadCase{"OtherMachine", own_header(ET_DYN, other_machine()), "built for "},
                      LoadCase{"Truncated", own_header(ET_DYN).substr(0, 300), "cannot load"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PluginLoader, NamesTheMachinesOfAForeignFile) {
    const fs::path path = fs::temp_directory_path() / "tarvex-loader-foreign.so";
    std::ofstream(path, std::ios::binary) << own_header(ET_DYN, other_machine());
    const std::string problem = runtime::plugin_file_problem(path.string());
    fs::remove(path);
    // other_machine() yields x86-64 only on ARM, so the answer also tells which host runs the
    // test.
    const bool host_is_arm = other_machine() == EM_X86_64;
    EXPECT_EQ(problem, host_is_arm ? "built for x86-64, this host is ARM"
                                   : "built for ARM, this host is x86-64");
}

// This file is a real library for this host, so the failure comes from the missing symbol and the
// message has no "cannot load" prefix.
TEST(PluginLoader, ALibraryWithoutTheEntryPointIsNoPlugin) {
    runtime::Plugin plugin;
    std::string error;
    EXPECT_FALSE(plugin.load(TARVEX_RUNTIME_PATH, error));
    EXPECT_EQ(error, std::string(TARVEX_RUNTIME_PATH) + " has no entry point get_providers");
    EXPECT_FALSE(plugin.create(error));
}

TEST(PluginLoader, LoadsTheBuiltPluginOnceAndMakesModbusDevices) {
    runtime::Plugin plugin;
    std::string error;
    ASSERT_TRUE(plugin.load(TARVEX_PLUGIN_PATH, error)) << error;
    // The refused second load must leave the first one working: the device below is created from
    // it.
    EXPECT_FALSE(plugin.load(TARVEX_PLUGIN_PATH, error));
    EXPECT_NE(error.find("loaded already"), std::string::npos) << error;
    auto dev = plugin.create_modbus(error);
    ASSERT_NE(dev, nullptr) << error;
    EXPECT_EQ(dev->DeviceType(), "tarvex_ori");
}

}  // namespace
