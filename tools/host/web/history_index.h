#pragma once
// The web view's memory of the history: every row of the history database decoded once,
// by the plug-in, into one column per numeric signal, so that a trend over a day of
// rounds is a copy out of memory rather than a day of decoding.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/reader.h>

#include "../history.h"

namespace web {

// Turns one saved record into the signal document text (the plug-in's code 801).
using DecodeRecord = std::function<bool(unsigned int data_id, const std::string& record,
                                        std::string& document, std::string& error)>;

// Seconds since the epoch of a "YYYY-MM-DD HH:MM:SS" local time (also without leading
// zeros, as the document's "更新时间" has it); -1 for text that is not one.
std::int64_t local_seconds(const std::string& text);

class HistoryIndex {
public:
    HistoryIndex(std::string path, std::set<unsigned int> data_ids, DecodeRecord decode);
    ~HistoryIndex();

    bool open(std::string& error);
    // Decodes up to `limit` rows saved since the last call; true when none is left.
    bool catch_up(std::size_t limit);

    enum class Answer { ok, no_rows, unknown_key, not_numeric };
    // The key's points with since <= time <= until, as the JSON text of the history
    // endpoint's answer (`complete` false while older rows are still being decoded).
    Answer points(unsigned int data_id, const std::string& key, std::int64_t since,
                  std::int64_t until, std::string& json);

    std::size_t rows() const;
    // True once every row saved so far has been decoded.
    bool complete() const;
    std::string last_error() const;

private:
    // One signal's values, a row each; NaN where a row had none. Values the plug-in wrote
    // from single-precision registers fit a float; a column widens to double at the
    // first value that does not (the energy counters).
    struct Column {
        std::vector<float> narrow;
        std::vector<double> wide;
        bool is_wide = false;
        double at(std::size_t row) const { return is_wide ? wide[row] : narrow[row]; }
        void push(double v);
        std::size_t size() const { return is_wide ? wide.size() : narrow.size(); }
    };
    struct Series {
        std::vector<std::int64_t> times;
        bool ordered = true;  // times never went back (a clock set back makes it false)
        std::unordered_map<std::string, Column> columns;
        std::set<std::string> text_keys;
    };

    void append(unsigned int data_id, std::int64_t time, const std::string& document);

    const std::string path_;
    const std::set<unsigned int> data_ids_;
    const DecodeRecord decode_;

    std::mutex read_mutex_;  // the database, the decoder and the parser: one reader at a time
    bench::History history_;
    std::unique_ptr<Json::CharReader> reader_;
    std::int64_t last_row_ = 0;

    mutable std::mutex mutex_;  // everything below
    std::map<unsigned int, Series> series_;
    std::size_t rows_ = 0;
    bool complete_ = false;
    std::string last_error_;
};

}  // namespace web
