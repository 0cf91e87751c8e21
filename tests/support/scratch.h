#pragma once
// What the test programs share: a scratch directory removed with everything in it, and a
// file read whole.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tarvex_test {

class Scratch {
public:
    Scratch() {
        std::string dir =
            (std::filesystem::temp_directory_path() / "tarvex-test-XXXXXX").string();
        if (::mkdtemp(dir.data()) != nullptr) path_ = dir;
    }
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

}  // namespace tarvex_test
