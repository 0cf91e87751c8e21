#include "sink.h"

#include <algorithm>

namespace bench {

void SinkFaults::note(const std::string& sink, const std::string& what) {
    Note n;
    n.sink = sink;
    n.what = what;
    add(n);
}

void SinkFaults::note_device(const std::string& sink, unsigned int data_id,
                             const std::string& failure, const std::string& error) {
    Note n;
    n.sink = sink;
    n.what = "data id " + std::to_string(data_id) + ": " + failure + " failed: " + error;
    n.has_device = true;
    n.data_id = data_id;
    n.failure = failure;
    n.error = error;
    add(n);
}

void SinkFaults::listen(Listener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void SinkFaults::add(const Note& note) {
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& e = entries_[note.sink];
        ++e.total;
        if (e.fresh++ == 0) e.first_fresh = note.what;
        listeners = listeners_;
    }
    for (const auto& l : listeners) l(note);
}

std::vector<std::string> SinkFaults::take_new() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (auto& [sink, e] : entries_) {
        if (e.fresh == 0) continue;
        std::string line = sink + ": " + e.first_fresh;
        if (e.fresh > 1) line += " (and " + std::to_string(e.fresh - 1) + " more)";
        lines.push_back(std::move(line));
        e.fresh = 0;
        e.first_fresh.clear();
    }
    return lines;
}

std::uint64_t SinkFaults::total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t n = 0;
    for (const auto& kv : entries_) n += kv.second.total;
    return n;
}

std::map<std::string, std::uint64_t> SinkFaults::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::uint64_t> out;
    for (const auto& [sink, e] : entries_) out[sink] = e.total;
    return out;
}

namespace {

HostFigures::Family* find_family(std::vector<HostFigures::Family>& families,
                                 const std::string& name) {
    for (auto& f : families)
        if (f.name == name) return &f;
    return nullptr;
}

HostFigures::Sample& sample_of(HostFigures::Family& family, const HostFigures::Labels& labels) {
    for (auto& s : family.samples)
        if (s.labels == labels) return s;
    family.samples.push_back({family.name, labels, 0});
    return family.samples.back();
}

}  // namespace

void HostFigures::describe(const std::string& name, Type type, const std::string& help) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (find_family(families_, name)) return;
    families_.push_back({name, type, help, {}});
}

void HostFigures::add(const std::string& name, const Labels& labels, double delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    Family* f = find_family(families_, name);
    if (!f) {
        families_.push_back({name, Type::Gauge, "", {}});
        f = &families_.back();
    }
    sample_of(*f, labels).value += delta;
}

void HostFigures::set(const std::string& name, const Labels& labels, double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Family* f = find_family(families_, name);
    if (!f) {
        families_.push_back({name, Type::Gauge, "", {}});
        f = &families_.back();
    }
    sample_of(*f, labels).value = value;
}

std::vector<HostFigures::Family> HostFigures::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return families_;
}

void HttpRoutes::get(const std::string& path, Handler handler) {
    routes_[path] = std::move(handler);
}

const HttpRoutes::Handler* HttpRoutes::find(const std::string& path) const {
    const auto it = routes_.find(path);
    return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace bench
