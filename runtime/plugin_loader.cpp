/*
 * Loads a plug-in library and creates devices from the serial-device provider it offers. load()
 * reads the ELF header first, so that a file for another machine gets a plain reason, then maps
 * the library, looks up get_providers and keeps the first provider of the right type. create() and
 * create_modbus() use that provider, so load() must succeed before them. provider_ is only a
 * pointer to an entry of providers_, which has to stay alive as long as it is used.
 */
#include "runtime/plugin_loader.h"

#include <dlfcn.h>
#include <elf.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace runtime {

namespace {

constexpr const char* kPluginName = "tarvex_ori.so";

#if defined(__x86_64__)
constexpr unsigned kHostMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned kHostMachine = EM_386;
#elif defined(__aarch64__)
constexpr unsigned kHostMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned kHostMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kHostMachine = EM_RISCV;
#else
constexpr unsigned kHostMachine = EM_NONE;  // unknown: the machine is not checked
#endif
// Checked besides the machine because one machine number can cover both widths, as EM_RISCV does.
constexpr unsigned char kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

std::string machine_name(unsigned machine) {
    switch (machine) {
        case EM_X86_64: return "x86-64";
        case EM_386: return "x86 (32-bit)";
        case EM_ARM: return "ARM";
        case EM_AARCH64: return "AArch64";
        case EM_RISCV: return "RISC-V";
        case EM_MIPS: return "MIPS";
        case EM_PPC: return "PowerPC";
        case EM_PPC64: return "PowerPC 64";
        default: return "machine " + std::to_string(machine);
    }
}

}  // namespace

// Returns an empty string when nothing speaks against loading the file. The machine is compared
// before the width, so a 32-bit ARM file on an x86-64 host is reported by its machine.
std::string plugin_file_problem(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return "no such file";
    if (std::filesystem::is_directory(status)) return "a directory, not a plug-in";
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("cannot read it: ") + std::strerror(errno);
    // e_ident, e_type and e_machine sit at the same offsets in 32- and 64-bit headers.
    unsigned char head[20] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (in.gcount() < static_cast<std::streamsize>(sizeof head) ||
        std::memcmp(head, ELFMAG, SELFMAG) != 0)
        return "not a shared object (no ELF header)";
    const unsigned char cls = head[EI_CLASS];
    const bool little = head[EI_DATA] == ELFDATA2LSB;
    // Joins two header bytes in the file's own byte order, not the host's. The bytes 0x3E 0x00 in
    // a little-endian file give 62, EM_X86_64; read the other way they would give 0x3E00.
    const auto half = [&](int at) {
        return little ? static_cast<unsigned>(head[at] | head[at + 1] << 8)
                      : static_cast<unsigned>(head[at] << 8 | head[at + 1]);
    };
    const unsigned type = half(16);
    const unsigned machine = half(18);
    if (kHostMachine != EM_NONE && machine != kHostMachine)
        return "built for " + machine_name(machine) + ", this host is " +
               machine_name(kHostMachine);
    if (cls != kHostClass)
        return std::string("a ") + (cls == ELFCLASS64 ? "64" : "32") + "-bit file, this host is " +
               (kHostClass == ELFCLASS64 ? "64" : "32") + "-bit";
    // Position-independent executables are ET_DYN as well, so they pass here and are left to
    // dlopen.
    if (type != ET_DYN) return "an ELF file but not a shared object";
    return {};
}

// The providers' destructors are code inside the library, so they have to run before the handle is
// closed.
Plugin::~Plugin() {
    provider_ = nullptr;
    providers_.clear();
    if (lib_ != nullptr) dlclose(lib_);
}

bool Plugin::load(const std::string& path, std::string& error) {
    // lib_ stays set when a step after dlopen fails, so another attempt needs a new Plugin.
    if (lib_ != nullptr) {
        error = "a plug-in is loaded already: " + path_;
        return false;
    }
    if (const std::string problem = plugin_file_problem(path); !problem.empty()) {
        error = "cannot load " + path + ": " + problem;
        return false;
    }
    // Kept mapped after unload: the plug-in's documents name their members with strings
    // in its static storage, and a copy the host took of one (a sink's report) may outlive
    // the devices.
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // With RTLD_NOW a missing symbol shows up here as a load error instead of at the first call
    // that needs it.
    if (lib_ == nullptr) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    path_ = path;
    void* sym = dlsym(lib_, "get_providers");
    if (sym == nullptr) {
        error = path + " has no entry point get_providers";
        return false;
    }
    // The bytes are copied because C++ does not promise a cast from a data pointer to a function
    // pointer; the copy needs both to have the same size.
    static_assert(sizeof get_providers_ == sizeof sym, "function and data pointers differ");
    std::memcpy(&get_providers_, &sym, sizeof sym);
    providers_ = get_providers_();
    for (const auto& p : providers_) {
        provider_ = dynamic_cast<ZRNSPDeviceProvider*>(p.get());
        if (provider_ != nullptr) return true;
    }
    error = path + " offers no serial-device provider";
    return false;
}

// Asks the plug-in anew on each call, leaving providers_ and provider_ as they are; empty before
// the entry point is found.
Plugin::Providers Plugin::get_providers() const {
    return get_providers_ != nullptr ? get_providers_() : Providers{};
}

std::unique_ptr<VDeviceInterface> Plugin::create(std::string& error) const {
    if (provider_ == nullptr) {
        error = "no plug-in loaded";
        return nullptr;
    }
    std::unique_ptr<VDeviceInterface> dev(provider_->create());
    if (!dev) error = "the provider created no device";
    return dev;
}

std::unique_ptr<SPModbus> Plugin::create_modbus(std::string& error) const {
    std::unique_ptr<VDeviceInterface> dev = create(error);
    if (!dev) return nullptr;
    auto* modbus = dynamic_cast<SPModbus*>(dev.get());
    if (modbus == nullptr) {
        error = "the plug-in's device is not a Modbus device";
        return nullptr;
    }
    // Ownership moves only after the cast has succeeded; on the error path above, dev still owns
    // the device and destroys it.
    dev.release();
    return std::unique_ptr<SPModbus>(modbus);
}

std::string default_plugin_path(const std::string& fallback) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // The last: where the Debian package puts it, /usr/lib/tarvex-host beside /usr/bin.
        for (const fs::path& dir : {self.parent_path(), self.parent_path().parent_path(),
                                    self.parent_path().parent_path().parent_path(),
                                    self.parent_path().parent_path() / "lib" / "tarvex-host"}) {
            // For a program at /opt/x/build/bin/host the search runs through /opt/x/build/bin,
            // /opt/x/build, /opt/x and /opt/x/build/lib/tarvex-host. The first hit wins, and
            // fallback is returned without a check that it exists.
            const fs::path candidate = dir / kPluginName;
            if (fs::exists(candidate, ec)) return candidate.string();
        }
    }
    return fallback;
}

}  // namespace runtime
