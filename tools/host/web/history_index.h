#pragma once
// The web view's memory of the history, bounded whatever the history's length: per
// device and numeric signal, the recent rows at full resolution, then minute and
// quarter-hour buckets (min, mean, max) for the last day and week, and buckets over the
// whole history that double in width whenever they fill. A trend of any range is a walk
// over a few thousand entries at most.
//
// Rows saved before the view started are read from the history database in the
// background (each decoded once, by the plug-in); rounds after that come from the live
// rounds themselves and are held back until the older rows are in.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include "../history.h"

namespace web {

// Turns one saved record into the signal document text (the plug-in's code 801).
using DecodeRecord = std::function<bool(unsigned int data_id, const std::string& record,
                                        std::string& document, std::string& error)>;

// Seconds since the epoch of a "YYYY-MM-DD HH:MM:SS" local time (also without leading
// zeros, as the document's "更新时间" has it); -1 for text that is not one.
std::int64_t local_seconds(const std::string& text);

struct IndexShape {
    std::size_t raw_rows = 3600;  // full resolution: the last hour at one round a second
    std::int64_t minute = 60;
    std::size_t minutes = 1500;  // a day and an hour
    std::int64_t quarter = 900;
    std::size_t quarters = 700;  // a week and some
    std::int64_t whole_first = 3600;
    std::size_t whole = 600;            // the whole history, widening as it grows
    std::size_t live_backlog = 100000;  // live rounds held while older rows are read,
    std::size_t live_backlog_bytes = 64u << 20;  // and the bytes they may take
};

// What `devices` documents of `signals` numeric members each hold at most with every tier
// of the shape full and every value at double precision (most stay single).
std::uint64_t full_bytes(const IndexShape& shape, std::size_t devices, std::size_t signals);
// The shape with each tier's length scaled down alike, so that full_bytes() stays within
// `budget`; the shape itself when it does already. Every tier keeps 16 entries at least.
IndexShape shape_within(const IndexShape& shape, std::uint64_t budget, std::size_t devices,
                        std::size_t signals);

class HistoryIndex {
public:
    HistoryIndex(std::string path, std::set<unsigned int> data_ids, DecodeRecord decode,
                 IndexShape shape = {});
    ~HistoryIndex();

    // Opens the database and notes its last row: the rows up to it are the backlog.
    bool open(std::string& error);
    // Decodes up to `limit` rows of the backlog; true when none is left.
    bool backfill(std::size_t limit);
    // The whole backlog, decoding on a thread of its own beside the calling one, until
    // done or `stop`.
    void run_backfill(const std::atomic<bool>& stop);

    // A completed live round of a device.
    void add_live(unsigned int data_id, std::int64_t time, const Json::Value& document);
    // A document as text (a history row's decoded record); false if it is not one.
    bool add_text(unsigned int data_id, std::int64_t time, const std::string& document);

    enum class Answer { ok, no_rows, unknown_key, not_numeric };
    // At most `max_points` entries of the key between since and until, as the JSON text of
    // the history endpoint's answer: [t, v] for a row or a bucket of one value,
    // [t, min, mean, max] for a bucket of several, [t, null] where the rows stop for
    // longer than a few rounds (a gap to draw as one).
    Answer points(unsigned int data_id, const std::string& key, std::int64_t since,
                  std::int64_t until, std::size_t max_points, std::string& json);

    std::size_t rows() const;
    std::size_t backlog_rows() const;  // rows saved before the start
    bool complete() const;
    std::string last_error() const;
    std::uint64_t live_dropped() const;
    // Bytes held for a device's trends, and for every device's; counted again only for
    // a device whose trends changed since the last count.
    std::size_t memory_bytes(unsigned int data_id) const;
    std::size_t memory_bytes() const;

    struct Series;

private:
    struct Decoded {
        unsigned int data_id;
        std::int64_t time;
        std::string document;
    };
    // Reads and decodes the next rows of the backlog; true when it is done.
    bool decode_batch(std::vector<Decoded>& out);
    void append_decoded(const std::vector<Decoded>& batch);
    void finish_backfill();
    void append_row(Series& s, std::int64_t time,
                    const std::vector<std::pair<int, double>>& values);
    int column_of(Series& s, const std::string& key);

    const std::string path_;
    const std::set<unsigned int> data_ids_;
    DecodeRecord decode_;  // until the backlog is read: then let go of, with what it holds
    const IndexShape shape_;

    std::mutex read_mutex_;  // the database and the decoder: one reader at a time
    bench::History history_;
    std::int64_t last_row_ = 0;
    std::int64_t backlog_end_ = 0;

    std::unique_lock<std::mutex> reader_lock() const {
        ++waiting_;
        std::unique_lock<std::mutex> lock(mutex_);
        --waiting_;
        return lock;
    }

    mutable std::atomic<int> waiting_{0};
    mutable std::mutex mutex_;  // everything below
    std::map<unsigned int, std::unique_ptr<Series>> series_;
    // A document's member names, shared by the rounds held that have the same ones: a
    // round is then its values only, about 8 bytes a signal instead of 90.
    struct LiveKeys {
        std::vector<std::string> numeric;
        std::vector<std::string> text;
        bool operator==(const LiveKeys& o) const {
            return numeric == o.numeric && text == o.text;
        }
        std::size_t bytes() const;
    };
    struct LiveRow {
        unsigned int data_id;
        std::int64_t time;
        std::shared_ptr<const LiveKeys> keys;
        std::vector<double> values;  // keys->numeric's, in that order
        std::size_t bytes;           // what holding it costs, its names if it brought them
    };
    void apply_live(const LiveRow& row);
    std::deque<LiveRow> held_;
    std::size_t held_bytes_ = 0;
    std::map<unsigned int, std::shared_ptr<const LiveKeys>> held_keys_;
    std::uint64_t live_dropped_ = 0;
    std::size_t rows_ = 0;
    std::size_t backlog_rows_ = 0;
    bool complete_ = false;
    std::string last_error_;
};

}  // namespace web
