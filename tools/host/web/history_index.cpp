/*
 * Loads saved history rows into columns in memory and answers trend queries from them as JSON.
 * After open, repeated catch_up calls fetch the rows behind last_row_, have each decoded into a
 * document and give it to append, which spreads its members over the columns of that device;
 * points reads them back. catch_up holds read_mutex_ throughout and takes mutex_ inside it for
 * short updates, so decoding does not hold up a query. Keep that order of locks.
 */
#include "history_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

namespace web {

namespace {

// Marks a row in which the signal had no number; points leaves such rows out.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
constexpr int kBatch = 256;

void append_number(std::string& out, double v) {
    char buf[32];
    // to_chars gives the shortest text that reads back as the same double and writes no
    // terminator, so r.ptr marks the end.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string quoted(const std::string& text) {
    Json::StreamWriterBuilder b;
    b["emitUTF8"] = true;
    return Json::writeString(b, Json::Value(text));
}

}  // namespace

std::int64_t local_seconds(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // The extra %c detects trailing text: a seventh conversion means something follows the
    // seconds, and fewer than six means a field is missing.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return -1;
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 60)
        return -1;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // The fields read as UTC, then moved by the local offset of that moment: mktime would
    // read the time zone anew on every call of a day's 86,400 rows.
    const std::time_t as_utc = timegm(&tm);
    std::time_t t = as_utc;
    // The first pass uses the offset at the wrong instant, the second the one at the corrected
    // instant, which matters near a clock change. At UTC+8, 1970-01-01 08:00:00 reads as 28800 and
    // becomes 0 in both passes.
    for (int pass = 0; pass < 2; ++pass) {
        std::tm local{};
        if (localtime_r(&t, &local) == nullptr) return -1;
        t = as_utc - local.tm_gmtoff;
    }
    return static_cast<std::int64_t>(t);
}

void HistoryIndex::Column::push(double v) {
    // A value stays narrow only if it survives the trip through float: 0.5 does, 16777217 does
    // not. NaN is exempt because it differs from itself and would widen the column for nothing.
    if (!is_wide && !std::isnan(v) && static_cast<double>(static_cast<float>(v)) != v) {
        // Floats convert to double exactly, so the earlier values are unchanged. A wide column
        // never goes back.
        wide.assign(narrow.begin(), narrow.end());
        narrow.clear();
        narrow.shrink_to_fit();
        is_wide = true;
    }
    if (is_wide) wide.push_back(v);
    else narrow.push_back(static_cast<float>(v));
}

HistoryIndex::HistoryIndex(std::string path, std::set<unsigned int> data_ids, DecodeRecord decode)
    : path_(std::move(path)),
      data_ids_(std::move(data_ids)),
      decode_(std::move(decode)),
      reader_(Json::CharReaderBuilder().newCharReader()) {}

HistoryIndex::~HistoryIndex() = default;

bool HistoryIndex::open(std::string& error) {
    std::lock_guard<std::mutex> read(read_mutex_);
    return history_.open(path_, false, error);
}

bool HistoryIndex::catch_up(std::size_t limit) {
    std::lock_guard<std::mutex> read(read_mutex_);
    std::size_t done = 0;
    // The limit is tested between batches, so a call can go past it by the rest of a batch.
    while (done < limit) {
        std::string error;
        const auto rows = history_.after(last_row_, kBatch, error);
        // last_row_ has not moved, so the next call tries the same rows again.
        if (!error.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            last_error_ = error;
            return false;
        }
        if (rows.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            complete_ = true;
            return true;
        }
        for (const auto& row : rows) {
            // Moved on before the row is filtered or decoded, so a row of another device or one
            // that fails to decode is not fetched again.
            last_row_ = row.id;
            ++done;
            if (data_ids_.count(row.data_id) == 0) continue;
            std::string document;
            if (!decode_(row.data_id, row.record, document, error)) {
                std::lock_guard<std::mutex> lock(mutex_);
                last_error_ = "history row " + std::to_string(row.id) + ": " + error;
                continue;
            }
            append(row.data_id, local_seconds(row.time), document);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Stopped by the limit: whether rows remain is known only when a later call gets an empty
    // batch.
    complete_ = false;
    return false;
}

// Takes mutex_ itself, so the caller must not hold it, but must hold read_mutex_ for the parser. A
// row with an unreadable time or document is dropped and not counted.
void HistoryIndex::append(unsigned int data_id, std::int64_t time, const std::string& document) {
    Json::Value doc;
    std::string why;
    if (time < 0 ||
        !reader_->parse(document.data(), document.data() + document.size(), &doc, &why) ||
        !doc.isObject())
        return;

    std::lock_guard<std::mutex> lock(mutex_);
    Series& s = series_[data_id];
    const std::size_t row = s.times.size();
    // Equal times still count as ordered.
    if (row > 0 && time < s.times.back()) s.ordered = false;
    s.times.push_back(time);
    ++rows_;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it->isNumeric()) {
            s.text_keys.insert(it.name());
            continue;
        }
        // A key first seen in row 3 gets three NaN before its value, so that an index means the
        // same row in each column.
        Column& c = s.columns[it.name()];
        while (c.size() < row) c.push(kNone);
        c.push(it->asDouble());
    }
    // Columns the document did not mention get a NaN, which brings them all to the length of
    // `times`.
    for (auto& [key, c] : s.columns)
        if (c.size() <= row) c.push(kNone);
}

HistoryIndex::Answer HistoryIndex::points(unsigned int data_id, const std::string& key,
                                          std::int64_t since, std::int64_t until,
                                          std::string& json) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto sit = series_.find(data_id);
    const Series* s = sit == series_.end() ? nullptr : &sit->second;
    const Column* c = nullptr;
    if (s != nullptr) {
        const auto cit = s->columns.find(key);
        if (cit != s->columns.end()) c = &cit->second;
    }
    if (s == nullptr) return Answer::no_rows;
    // A key that has ever held a number has a column and is answered from it, even if it also held
    // text. `json` is left untouched unless the answer is ok.
    if (c == nullptr)
        return s->text_keys.count(key) != 0 ? Answer::not_numeric : Answer::unknown_key;
    json.clear();
    json.reserve(64 + 24 * s->times.size());
    json += "{\"id\":" + std::to_string(data_id) + ",\"key\":";
    json += quoted(key);
    json += ",\"since\":" + std::to_string(since) + ",\"until\":" + std::to_string(until);
    json += ",\"complete\":";
    json += complete_ ? "true" : "false";
    json += ",\"points\":[";
    std::size_t first = 0;
    std::size_t end = s->times.size();
    // Binary search needs rising times. For 10, 20, 20, 30 and the range 20 to 20 it gives rows 1
    // and 2. Otherwise all rows are walked and the range test in the loop does the selecting.
    if (s->ordered) {
        first = static_cast<std::size_t>(std::lower_bound(s->times.begin(), s->times.end(), since) -
                                         s->times.begin());
        end = static_cast<std::size_t>(std::upper_bound(s->times.begin(), s->times.end(), until) -
                                       s->times.begin());
    }
    bool any = false;
    for (std::size_t i = first; i < end; ++i) {
        const std::int64_t t = s->times[i];
        if (t < since || t > until) continue;
        const double v = c->at(i);
        // JSON has no NaN, so a gap is left out rather than written.
        if (std::isnan(v)) continue;
        if (any) json += ',';
        any = true;
        json += '[';
        json += std::to_string(t);
        json += ',';
        append_number(json, v);
        json += ']';
    }
    json += "]}";
    return Answer::ok;
}

std::size_t HistoryIndex::rows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rows_;
}

bool HistoryIndex::complete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return complete_;
}

std::string HistoryIndex::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_error_;
}

}  // namespace web
