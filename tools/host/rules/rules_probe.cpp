/*
 * Drives the plug-in through one trial run and records what it logs, asks and answers. A run
 * prepares a working folder, creates a device and hands it to a controller; then, with standard
 * output captured and the working directory switched, it sets the device up, completes a round and
 * fetches the document, the last two only when requested. Threshold calls reach the result through
 * the host object, while the log is split into setup and round lines by the file position noted
 * between the two. Standard output and the working directory belong to the whole process, so runs
 * must not overlap. A successful load has to come first.
 */
#include "rules_probe.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <json/reader.h>

#include "runtime/controller.h"
#include "runtime/device_host.h"
#include "runtime/plugin_loader.h"
#include "plugin/tarvex_ori_host.h"

namespace fs = std::filesystem;

namespace rules {

namespace {

// Records threshold questions and answers each with false. It writes straight into the caller's
// ProbeResult, which must therefore outlive the controller built on this host.
class WatchingHost : public runtime::NullHost {
public:
    explicit WatchingHost(ProbeResult& result) : result_(result) {}
    bool check_threshold_bool(ZRNVDevice&, const rule_value& rule) override {
        // Repeats are kept: loaded_rules counts each report, though its map holds one id per
        // value_text.
        result_.reports.push_back(rule);
        return false;
    }
    bool check_threshold(ZRNVDevice&, const std::string& id, const std::string& name, float,
                         int) override {
        result_.thresholds.push_back({id, name});
        return false;
    }

private:
    ProbeResult& result_;
};

// A folder of our own under the temporary directory, removed with its contents.
class PrivateDir {
public:
    PrivateDir() {
        std::error_code ec;
        // mkdtemp overwrites the six X's in place, so it needs a writable string. On failure path_
        // stays empty, which is what run() tests for.
        std::string pattern = (fs::temp_directory_path(ec) / "tarvex-rules-XXXXXX").string();
        if (!ec && mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~PrivateDir() {
        std::error_code ec;
        // remove_all deletes a symbolic link itself and not its target, so rule files linked into
        // the folder survive. The error_code form keeps a failed removal from throwing out of the
        // destructor.
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The plug-in logs on standard output; while it runs for us that goes to a file, which
// is read back line by line.
class StdoutCapture {
public:
    bool start(const fs::path& file, std::string& error) {
        // Both buffers are emptied before the descriptor changes; text still waiting in them would
        // otherwise end up in the plug-in's log.
        std::cout.flush();
        std::fflush(stdout);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot create " + file.string();
            return false;
        }
        saved_ = ::dup(STDOUT_FILENO);
        // If dup2 fails after dup succeeded, saved_ stays set and the destructor restores and
        // closes it.
        if (saved_ < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
            ::close(fd);
            error = "cannot redirect the plug-in's output";
            return false;
        }
        ::close(fd);
        file_ = file;
        return true;
    }
    // How much has been written so far.
    std::size_t mark() const {
        // Without the flush, setup lines still in a buffer would be counted after the mark and so
        // pass for round lines.
        std::cout.flush();
        std::fflush(stdout);
        const off_t at = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
        return at < 0 ? 0 : static_cast<std::size_t>(at);
    }
    void stop() {
        // Makes a second call harmless: run() stops the capture itself and the destructor calls
        // this again.
        if (saved_ < 0) return;
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    ~StdoutCapture() { stop(); }
    std::string text() const {
        // Binary mode keeps byte offsets equal to those mark() returned.
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream os;
        os << in.rdbuf();
        return os.str();
    }

private:
    int saved_ = -1;
    fs::path file_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class WorkdirGuard {
public:
    bool enter(const fs::path& dir, std::string& error) {
        std::error_code ec;
        back_ = fs::current_path(ec);
        if (!ec) fs::current_path(dir, ec);
        if (ec) {
            error = "cannot enter " + dir.string() + ": " + ec.message();
            // An empty back_ tells the destructor that there is nothing to return to.
            back_.clear();
            return false;
        }
        return true;
    }
    ~WorkdirGuard() {
        std::error_code ec;
        if (!back_.empty()) fs::current_path(back_, ec);
    }

private:
    fs::path back_;
};

bool write_files(const fs::path& dir, const ProbeRequest& request, std::string& error) {
    for (const auto& [name, text] : request.files) {
        const fs::path path = dir / name;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The flush brings out write errors, such as a full disk, that buffering would hide until
        // the stream closes.
        if (ec || !(out << text) || !out.flush()) {
            error = "cannot write " + path.string();
            return false;
        }
    }
    for (const auto& [name, target] : request.links) {
        const fs::path path = dir / name;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        // The target is stored as given, so a relative one resolves from the link's own folder.
        if (!ec) fs::create_symlink(target, path, ec);
        if (ec) {
            error = "cannot link " + path.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

bool parse_document(const std::string& text, Json::Value& document, std::string& error) {
    Json::CharReaderBuilder builder;
    std::string why;
    std::istringstream in(text);
    if (Json::parseFromStream(builder, in, &document, &why) && document.isObject()) return true;
    error = "the device's document is not a JSON object";
    return false;
}

}  // namespace

// Defined here so that the header needs no runtime includes; the constructor and destructor are
// defined after it because unique_ptr needs the complete type to delete it.
struct DeviceProbe::Loaded {
    runtime::Plugin plugin;
};

DeviceProbe::DeviceProbe() = default;
DeviceProbe::~DeviceProbe() = default;

bool DeviceProbe::load(const std::string& plugin_path, std::string& error) {
    // The earlier plug-in is dropped first, so after a failed load run() refuses to work.
    loaded_ = std::make_unique<Loaded>();
    if (loaded_->plugin.load(plugin_path, error)) return true;
    loaded_.reset();
    return false;
}

bool DeviceProbe::run(const ProbeRequest& request, ProbeResult& result, std::string& error) {
    result = ProbeResult{};
    if (!loaded_) {
        error = "no plug-in loaded";
        return false;
    }
    // Declared before the capture and the controller, hence destroyed after them, when nothing
    // uses the folder any more.
    PrivateDir scratch;
    if (scratch.path().empty()) {
        error = "cannot create a temporary folder";
        return false;
    }
    // With a folder given by the caller, the request's files and links are not written.
    fs::path workdir = request.workdir;
    if (workdir.empty()) {
        workdir = scratch.path() / "work";
        if (!write_files(workdir, request, error)) return false;
        std::error_code ec;
        // Covers a request without files or links, for which write_files creates nothing.
        fs::create_directories(workdir, ec);
    }

    WatchingHost host(result);
    std::unique_ptr<SPModbus> dev = loaded_->plugin.create_modbus(error);
    if (!dev) return false;
    for (const auto& [id, level] : request.alarm_levels) dev->alarm_levels_[id] = level;
    // Must be read before the device is moved into the controller below.
    result.device_type = dev->DeviceType();
    runtime::Controller controller(host);
    runtime::DeviceConfig config;
    config.data_id = request.data_id;
    config.settings = request.settings;
    const std::size_t index = controller.add_device(std::move(dev), std::move(config));

    StdoutCapture capture;
    if (!capture.start(scratch.path() / "plugin.log", error)) return false;
    std::size_t setup_end = 0;
    bool ok = true;
    {
        WorkdirGuard in_workdir;
        if (!in_workdir.enter(workdir, error)) {
            ok = false;
        } else {
            for (const auto& problem : controller.init_devices())
                if (problem.fatal) {
                    // With several fatal problems, the last one's text is reported.
                    error = problem.what;
                    ok = false;
                }
            setup_end = capture.mark();
            if (ok && request.round) {
                // An all-zero record is a valid round.
                const runtime::CacheResult cached =
                    controller.load_cache(index, std::string(tarvex::kRecordLength, '\0'));
                if (!cached.accepted) {
                    error = cached.error.empty() ? "the device refused an all-zero record"
                                                 : cached.error;
                    ok = false;
                }
            }
            std::string text;
            if (ok && request.document)
                ok = controller.fetch_document(index, text, error) &&
                     parse_document(text, result.document, error);
        }
    }
    const std::size_t end = capture.mark();
    capture.stop();
    const std::string log = capture.text();
    // A mark of 0, as when the folder could not be entered, puts the whole log into setup_log.
    if (setup_end == 0) setup_end = end;
    // With a mark of 320 in a 500-byte log, the first 320 bytes become setup lines and the other
    // 180 round lines. This also happens after a failure, so the caller still gets the log.
    result.setup_log = lines_of(log.substr(0, std::min(setup_end, log.size())));
    if (setup_end < log.size()) result.round_log = lines_of(log.substr(setup_end));
    return ok;
}

}  // namespace rules
