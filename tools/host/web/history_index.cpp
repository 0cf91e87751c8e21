/*
 * Keeps an in-memory trend of numeric signals per device and answers range questions on it as
 * JSON. Stored rows are read and decoded in batches, scanned by FlatReader and put into four
 * tiers: the rows themselves and buckets of three widths, the last of which widens instead of
 * dropping. Live rows that arrive before the stored ones are through are held back and applied
 * afterwards. points() reads the finest tier that reaches back far enough. mutex_ guards the
 * series and counters, read_mutex_ the reading of the history; where both are held, read_mutex_ is
 * taken first. open() has to precede the backfill, since it sets the row where that ends.
 */
#include "history_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <thread>

#include <json/writer.h>

#include "local_time.h"

namespace web {

namespace {

// Stands for "no value" in the lanes. NaN compares false even with itself, so code that meets it
// has to test with std::isnan before any comparison.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
constexpr int kBatch = 256;

// Without a format argument to_chars writes the shortest text that reads back as the same double,
// which always fits in 32 bytes. NaN would come out as a word that JSON does not know; points()
// leaves such entries out beforehand.
void append_number(std::string& out, double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string quoted(const std::string& text) {
    Json::StreamWriterBuilder b;
    b["emitUTF8"] = true;
    return Json::writeString(b, Json::Value(text));
}

// Rounds down to a multiple of width, which must be positive. C++ division cuts towards zero, so
// negative times need the extra step: floor_to(125, 60) is 120, and floor_to(-10, 60) is -60
// rather than 0. points() relies on this for entries that begin before its range.
std::int64_t floor_to(std::int64_t t, std::int64_t width) {
    std::int64_t q = t / width;
    if (t % width != 0 && t < 0) --q;
    return q * width;
}

// The signal document is a flat object of names and numbers or words, with one nested
// object ("AlertArray") of booleans: a reader for just that is many times faster than a
// general JSON parser, which matters for a history of a year of rows read at start.
class FlatReader {
public:
    // Only points into the caller's text, which has to outlive the reader and the names it hands
    // out.
    FlatReader(const char* p, const char* end) : p_(p), end_(end) {}

    // Calls number(raw, value) for each numeric member and text(raw) for every other,
    // `raw` being the name as written (escapes and all); decode() turns it into text.
    template <class Number, class Text>
    bool read(Number&& number, Text&& text) {
        // The callbacks run while the text is being read, so a false result can come after some
        // members were already reported. A caller must keep what it gathers aside until read() has
        // returned true.
        skip_space();
        if (!eat('{')) return false;
        skip_space();
        if (eat('}')) return true;
        for (;;) {
            skip_space();
            std::string_view key;
            if (!raw_string(key)) return false;
            skip_space();
            if (!eat(':')) return false;
            skip_space();
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '-' || (c >= '0' && c <= '9')) {
                double v = 0;
                const char* start = p_;
                // Takes every character that could belong to a number; from_chars must then use up
                // all of them, so "1-2" is refused. A value outside the range of double also fails
                // the whole document.
                while (p_ != end_ && (std::isdigit(static_cast<unsigned char>(*p_)) || *p_ == '-' ||
                                      *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E'))
                    ++p_;
                const auto r = std::from_chars(start, p_, v);
                if (r.ec != std::errc() || r.ptr != p_) return false;
                number(key, v);
            } else {
                // A nested object is skipped in one go and reported once, under its own name; its
                // members are not reported.
                if (!skip_value()) return false;
                text(key);
            }
            skip_space();
            if (eat(',')) continue;
            return eat('}');
        }
    }

    static bool decode(std::string_view raw, std::string& out) {
        FlatReader r(raw.data(), raw.data() + raw.size());
        return r.unescape(out);
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool eat(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // The text between the quotes as it stands.
    bool raw_string(std::string_view& out) {
        // Leaves escapes in place, so the result is a view into the input and nothing is copied.
        // On success p_ stands just past the closing quote.
        if (!eat('"')) return false;
        const char* start = p_;
        for (;;) {
            const void* q = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
            if (q == nullptr) return false;
            const char* quote = static_cast<const char*>(q);
            std::size_t slashes = 0;
            // A quote closes the string only after an even number of backslashes: in a\" the one
            // backslash escapes the quote, in a\\" the two are an escaped backslash and the quote
            // ends the string. The count stops at the start of the string.
            for (const char* b = quote; b != start && b[-1] == '\\'; --b) ++slashes;
            p_ = quote + 1;
            if (slashes % 2 == 0) {
                out = std::string_view(start, static_cast<std::size_t>(quote - start));
                return true;
            }
        }
    }
    // The whole input as the inside of a string, its escapes undone.
    bool unescape(std::string& out) {
        out.clear();
        for (;;) {
            const char* stop = p_;
            while (stop != end_ && *stop != '\\') ++stop;
            out.append(p_, stop);
            p_ = stop;
            if (p_ == end_) return true;
            if (++p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    if (end_ - p_ < 4) return false;
                    unsigned int cp = 0;
                    if (std::from_chars(p_, p_ + 4, cp, 16).ptr != p_ + 4) return false;
                    p_ += 4;
                    // Names are plain text; a code point of the basic plane suffices.
                    if (cp < 0x80) {
                        out += static_cast<char>(cp);
                    } else if (cp < 0x800) {
                        // Two bytes of UTF-8: U+00B0 gives 0xC2 0xB0.
                        out += static_cast<char>(0xC0 | (cp >> 6));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    } else {
                        // Three bytes of UTF-8: U+544A gives 0xE5 0x91 0x8A.
                        out += static_cast<char>(0xE0 | (cp >> 12));
                        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    }
                    break;
                }
                // The quote, the backslash and the slash stand for themselves after a backslash; a
                // letter without a meaning here is kept as well.
                default: out += e;
            }
        }
    }
    // Moves past one value without keeping it. The depth limit bounds the recursion, so deeply
    // nested input fails instead of using up the stack. Words and nested numbers are passed over
    // up to the next delimiter and are not checked for their spelling.
    bool skip_value(int depth = 0) {
        if (depth > 8 || p_ == end_) return false;
        if (*p_ == '"') {
            std::string_view ignored;
            return raw_string(ignored);
        }
        if (*p_ == '{' || *p_ == '[') {
            const char close = *p_ == '{' ? '}' : ']';
            ++p_;
            skip_space();
            if (eat(close)) return true;
            for (;;) {
                skip_space();
                if (close == '}') {
                    std::string_view ignored;
                    if (!raw_string(ignored)) return false;
                    skip_space();
                    if (!eat(':')) return false;
                    skip_space();
                }
                if (!skip_value(depth + 1)) return false;
                skip_space();
                if (eat(',')) continue;
                return eat(close);
            }
        }
        while (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ') ++p_;
        return true;
    }

    const char* p_;
    const char* end_;
};

// Values of one signal in one tier: single precision until a value needs more (the
// energy counters), then double.
struct Lane {
    std::vector<float> narrow;
    std::vector<double> wide;
    bool is_wide = false;

    // Storage grows with the entries up to the tier's capacity, not ahead of them.
    std::size_t size() const { return is_wide ? wide.size() : narrow.size(); }
    // Past the end of the lane reads as no value. Thanks to this a signal first seen late needs no
    // filling in for the older entries: its lane starts empty.
    double get(std::size_t i) const {
        if (i >= size()) return kNone;
        return is_wide ? wide[i] : narrow[i];
    }
    // 16777217 is whole but becomes 16777216 as a float, so it widens the lane; 0.1 changes as a
    // float too but is a fraction and stays narrow. Widening carries over all earlier values,
    // frees the narrow storage and is never undone.
    void set(std::size_t i, double v) {
        // A whole number that single precision cannot hold (an energy counter) widens
        // the lane; a fraction keeps seven digits, more than any unit resolves.
        if (!is_wide && !std::isnan(v) && v == std::floor(v) &&
            static_cast<double>(static_cast<float>(v)) != v) {
            wide.reserve(std::max(narrow.capacity(), narrow.size()));
            wide.assign(narrow.begin(), narrow.end());
            narrow.clear();
            narrow.shrink_to_fit();
            is_wide = true;
        }
        if (is_wide) {
            if (i >= wide.size()) grow(wide, i, kNone);
            wide[i] = v;
        } else {
            if (i >= narrow.size()) grow(narrow, i, static_cast<float>(kNone));
            narrow[i] = static_cast<float>(v);
        }
    }
    // Doubling, but never past the tier's capacity: a vector left to grow by itself
    // would hold up to twice that.
    template <class T>
    void grow(std::vector<T>& v, std::size_t i, T none) {
        // With a limit of 1000 the capacity goes 64, 128, 256, 512 and then 1000, not 1024. The
        // index must be below the limit, as a tier's slots are. Entries skipped between the old
        // end and i are filled with none.
        if (i >= v.capacity())
            v.reserve(std::min(limit, std::max<std::size_t>({i + 1, 2 * v.capacity(), 64})));
        v.resize(i + 1, none);
    }
    std::size_t limit = 0;  // the tier's capacity
    std::size_t bytes() const {
        return narrow.capacity() * sizeof(float) + wide.capacity() * sizeof(double);
    }
};

}  // namespace

// A fixed ring of entries (rows, or buckets of a width), oldest first.
struct Tier {
    std::int64_t width = 0;  // 0: rows as they are
    std::size_t capacity = 0;
    bool widening = false;  // never drops: merges pairs when full
    bool dropped = false;   // has let go of its oldest entries
    // The ring's oldest entry is at slot head and count entries follow it, wrapping round. The
    // arrays below and the columns' lanes share the same slot numbers.
    std::size_t head = 0, count = 0;
    std::vector<std::int64_t> start;
    std::vector<std::uint32_t> rows;
    struct Column {
        // In the tier of single rows only min is filled, as one value would be its own mean and
        // maximum; a reader of that tier takes min for all three.
        Lane min, mean, max;
        double sum = 0;  // of the newest bucket's values, for its mean
        std::uint32_t n = 0;
    };
    std::vector<Column> columns;

    // Turns an age order into a place in the arrays: with capacity 5 and head 3, entry 4 is at (3
    // + 4) % 5 = 2.
    std::size_t slot(std::size_t i) const { return (head + i) % capacity; }
    // Needs at least one entry; with count 0 the subtraction would wrap round.
    std::int64_t newest() const { return start[slot(count - 1)]; }

    // Has to run on every tier for each new signal, so that one column number means the same
    // signal in all of them. The lanes need their limit before the first value is set.
    void add_column() {
        columns.emplace_back();
        for (Lane* l : {&columns.back().min, &columns.back().mean, &columns.back().max})
            l->limit = capacity;
    }

    // Doubles the bucket width and joins neighbours that now share a start: width 60 with starts
    // 0, 60, 120, 180 becomes width 120 with starts 0, 120. It works in place with plain indices
    // instead of slot(), which holds because a widening tier never moves its head from 0. Widely
    // spaced entries may find no partner, and then count stays as it was.
    void widen() {
        const std::int64_t w = width * 2;
        std::size_t out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t b = floor_to(start[i], w);
            if (out > 0 && start[out - 1] == b) {
                // The means are weighted by the rows behind them: 10 over three rows and 20 over
                // one give 12.5, where a plain average would give 15. If one side has no value,
                // the other is taken unchanged.
                const double wa = rows[out - 1], wb = rows[i];
                for (Column& c : columns) {
                    const double amin = c.min.get(out - 1), bmin = c.min.get(i);
                    const double amax = c.max.get(out - 1), bmax = c.max.get(i);
                    const double am = c.mean.get(out - 1), bm = c.mean.get(i);
                    c.min.set(out - 1, std::isnan(amin)   ? bmin
                                       : std::isnan(bmin) ? amin
                                                          : std::min(amin, bmin));
                    c.max.set(out - 1, std::isnan(amax)   ? bmax
                                       : std::isnan(bmax) ? amax
                                                          : std::max(amax, bmax));
                    c.mean.set(out - 1, std::isnan(am)   ? bm
                                        : std::isnan(bm) ? am
                                                         : (am * wa + bm * wb) / (wa + wb));
                }
                rows[out - 1] += rows[i];
                continue;
            }
            start[out] = b;
            rows[out] = rows[i];
            if (out != i)
                for (Column& c : columns) {
                    c.min.set(out, c.min.get(i));
                    c.mean.set(out, c.mean.get(i));
                    c.max.set(out, c.max.get(i));
                }
            ++out;
        }
        for (std::size_t i = out; i < count; ++i)
            for (Column& c : columns) {
                c.min.set(i, kNone);
                c.mean.set(i, kNone);
                c.max.set(i, kNone);
            }
        count = out;
        width = w;
        // The newest bucket may still receive rows, so its running sum and count are rebuilt from
        // the merged mean: 12.5 over 4 rows gives a sum of 50 and n of 4. Without this add() would
        // go on from the figures of the bucket before the merge.
        const std::size_t last = count - 1;
        for (Column& c : columns) {
            const double m = c.mean.get(last);
            c.n = std::isnan(m) ? 0 : rows[last];
            c.sum = std::isnan(m) ? 0 : m * rows[last];
        }
    }

    // Puts one row into the tier; values must have an element for each column, NaN where the row
    // lacks the signal. Only the newest bucket is looked at for a match, so a row from before it
    // (a clock set back) opens an entry of its own and the starts are not always ascending.
    void add(std::int64_t t, const std::vector<double>& values) {
        const std::int64_t b = width == 0 ? t : floor_to(t, width);
        if (width != 0 && count > 0 && newest() == b) {
            const std::size_t s = slot(count - 1);
            ++rows[s];
            for (std::size_t k = 0; k < columns.size(); ++k) {
                const double v = values[k];
                if (std::isnan(v)) continue;
                Column& c = columns[k];
                const double lo = c.min.get(s), hi = c.max.get(s);
                // The NaN test comes first because v < NaN is false: without it a bucket whose
                // first rows lacked the signal would never get a minimum or maximum.
                if (std::isnan(lo) || v < lo) c.min.set(s, v);
                if (std::isnan(hi) || v > hi) c.max.set(s, v);
                c.sum += v;
                ++c.n;
                c.mean.set(s, c.sum / c.n);
            }
            return;
        }
        if (count == capacity) {
            // After widening the row is tried afresh, as it may now belong to the newest bucket.
            // If no pair could be merged the tier is still full and widens again, until the width
            // is large enough to join two neighbours.
            if (widening) {
                widen();
                add(t, values);
                return;
            }
            // Frees the oldest slot, which is then the one written next: with capacity 3, head 0
            // and count 3, head becomes 1, count 2, and slot(2) is 0 again.
            head = (head + 1) % capacity;
            --count;
            dropped = true;
        }
        const std::size_t s = slot(count);
        ++count;
        start[s] = b;
        rows[s] = 1;
        // Columns without a value in this row are written too: the slot may still hold the reading
        // of the entry it replaces, which would otherwise show up under the new time.
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const double v = values[k];
            Column& c = columns[k];
            c.min.set(s, v);
            if (width != 0) {
                c.mean.set(s, v);
                c.max.set(s, v);
                c.sum = std::isnan(v) ? 0 : v;
                c.n = std::isnan(v) ? 0 : 1;
            }
        }
    }

    // Counts the storage reserved, not only the part in use.
    std::size_t bytes() const {
        std::size_t b = start.capacity() * 8 + rows.capacity() * 4;
        for (const Column& c : columns)
            b += sizeof(Column) + c.min.bytes() + c.mean.bytes() + c.max.bytes();
        return b;
    }
};

// Everything kept for one data id. A signal's number in column_of is its place in the columns of
// every tier; numbers are given out in order of appearance and never taken back. The tiers stand
// from finest to coarsest, an order that points() depends on in its search.
struct HistoryIndex::Series {
    std::unordered_map<std::string, int> column_of;
    // The members of the last row in their order: the next row names the same ones in
    // the same order, so a comparison finds each column without hashing.
    std::vector<std::pair<std::string, int>> order;
    std::set<std::string> text_keys;
    std::vector<Tier> tiers;  // rows, minutes, quarters, the whole history
    std::int64_t last_time = std::numeric_limits<std::int64_t>::min();
    std::int64_t gaps[31] = {};  // the latest spaces between rows, for the round interval
    std::size_t gap_at = 0, gap_count = 0;
    std::size_t rows = 0;
    // What the series holds, counted again only after it changed: the view asks for it
    // between rounds, and a count walks every column.
    mutable std::size_t bytes = 0;
    mutable bool bytes_stale = true;

    // The median of the latest spaces, so that a single outage does not shift it: 5, 5, 900, 5
    // gives 5. It works on a copy because nth_element reorders its input and gaps is a ring in
    // order of arrival. With no spaces yet it answers 1.
    std::int64_t interval() const {
        if (gap_count == 0) return 1;
        std::vector<std::int64_t> g(gaps, gaps + gap_count);
        std::nth_element(g.begin(), g.begin() + static_cast<long>(g.size() / 2), g.end());
        return std::max<std::int64_t>(1, g[g.size() / 2]);
    }
};

// Gives -1 for a time that cannot be read; add_text() refuses negative times, so such a row drops
// out there.
std::int64_t local_seconds(const std::string& text) {
    std::int64_t t = -1;
    return bench::local_seconds(text, t) ? t : -1;
}

// An estimate for full tiers that prices every value at 8 bytes, as if all lanes were wide. With
// 1000 rows and 300 buckets a signal's values take 8 * (1000 + 900) = 15200 bytes, and the entries
// themselves 1300 * 12 = 15600 bytes per device.
std::uint64_t full_bytes(const IndexShape& shape, std::size_t devices, std::size_t signals) {
    // A tier entry: its start and row count, and per signal one lane for rows, three
    // (min, mean, max) for buckets.
    const std::uint64_t buckets = shape.minutes + shape.quarters + shape.whole;
    const std::uint64_t entries = shape.raw_rows + buckets;
    // Beside its values a signal costs its columns' bookkeeping in every tier and its
    // name, twice (by name and in the row's order), mostly some 40 bytes of text.
    constexpr std::uint64_t kNameBytes = 2 * (48 + 64);
    const std::uint64_t per_signal =
        8 * (shape.raw_rows + 3 * buckets) + 4 * sizeof(Tier::Column) + kNameBytes;
    return devices * (sizeof(HistoryIndex::Series) + entries * 12 + signals * per_signal);
}

// Shortens all four tiers by the same factor; the bucket widths and the limits for held live rows
// stay. With a full cost of 100 MB, a fixed part of 10 MB and a budget of 55 MB the factor is 45 /
// 90 = 0.5. A budget below the fixed part gives 0, and the lower bound of 16 entries per tier then
// applies, whatever the budget.
IndexShape shape_within(const IndexShape& shape, std::uint64_t budget, std::size_t devices,
                        std::size_t signals) {
    const std::uint64_t full = full_bytes(shape, devices, signals);
    if (full <= budget || full == 0) return shape;
    // What the devices and signals cost whatever the tiers' lengths; the rest scales.
    IndexShape none = shape;
    none.raw_rows = none.minutes = none.quarters = none.whole = 0;
    const std::uint64_t fixed = full_bytes(none, devices, signals);
    const double f = budget <= fixed ? 0
                                     : static_cast<double>(budget - fixed) /
                                           static_cast<double>(full - fixed);
    const auto scaled = [f](std::size_t n) {
        return std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<double>(n) * f));
    };
    IndexShape out = shape;
    out.raw_rows = scaled(shape.raw_rows);
    out.minutes = scaled(shape.minutes);
    out.quarters = scaled(shape.quarters);
    out.whole = scaled(shape.whole);
    return out;
}

HistoryIndex::HistoryIndex(std::string path, std::set<unsigned int> data_ids, DecodeRecord decode,
                           IndexShape shape)
    : path_(std::move(path)),
      data_ids_(std::move(data_ids)),
      decode_(std::move(decode)),
      shape_(shape) {}

// Defaulted here because Series is a complete type only in this file, and destroying the series
// needs that.
HistoryIndex::~HistoryIndex() = default;

// Notes the id of the last stored row as the end of the backlog. Rows up to it are taken from the
// history, those recorded later are expected through add_live(). An empty history has nothing to
// catch up on and is complete at once.
bool HistoryIndex::open(std::string& error) {
    std::lock_guard<std::mutex> read(read_mutex_);
    if (!history_.open(path_, false, error)) return false;
    const auto last = history_.last(std::nullopt, error);
    if (!error.empty()) return false;
    backlog_end_ = last ? last->id : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    complete_ = backlog_end_ == 0;
    return true;
}

// Finds the signal's column or adds it to every tier. It must be called before the row is built in
// append_row(), which sizes the row by the number of columns known then. The caller holds mutex_.
int HistoryIndex::column_of(Series& s, const std::string& key) {
    const auto it = s.column_of.find(key);
    if (it != s.column_of.end()) return it->second;
    const int k = static_cast<int>(s.column_of.size());
    s.column_of.emplace(key, k);
    for (Tier& t : s.tiers) t.add_column();
    s.bytes_stale = true;
    return k;
}

// Spreads the (column, value) pairs over a full row, none where a signal is missing, and gives it
// to each tier. Only steps forward in time count as a space between rows; a repeated or earlier
// time would distort the interval. The caller holds mutex_.
void HistoryIndex::append_row(Series& s, std::int64_t time,
                              const std::vector<std::pair<int, double>>& values) {
    std::vector<double> row(s.column_of.size(), kNone);
    for (const auto& [k, v] : values) row[static_cast<std::size_t>(k)] = v;
    if (s.rows > 0 && time > s.last_time) {
        s.gaps[s.gap_at] = time - s.last_time;
        s.gap_at = (s.gap_at + 1) % 31;
        s.gap_count = std::min<std::size_t>(s.gap_count + 1, 31);
    }
    s.last_time = time;
    ++s.rows;
    for (Tier& t : s.tiers) t.add(time, row);
    s.bytes_stale = true;
    ++rows_;
}

namespace {

std::unique_ptr<HistoryIndex::Series> new_series(const IndexShape& shape) {
    auto s = std::make_unique<HistoryIndex::Series>();
    const struct {
        std::int64_t width;
        std::size_t capacity;
        bool widening;
    } tiers[] = {{0, shape.raw_rows, false},
                 {shape.minute, shape.minutes, false},
                 {shape.quarter, shape.quarters, false},
                 {shape.whole_first, shape.whole, true}};
    for (const auto& d : tiers) {
        Tier t;
        t.width = d.width;
        // Two entries are the least a widening tier can work with, as it makes room by merging a
        // pair; it also keeps the modulo in slot() away from zero.
        t.capacity = std::max<std::size_t>(2, d.capacity);
        t.widening = d.widening;
        t.start.assign(t.capacity, 0);
        t.rows.assign(t.capacity, 0);
        s->tiers.push_back(std::move(t));
    }
    return s;
}

}  // namespace

bool HistoryIndex::add_text(unsigned int data_id, std::int64_t time, const std::string& document) {
    if (time < 0) return false;
    // Whoever waits for the index (a page's question, the poll thread's round) goes
    // first: the rows of the backlog can wait.
    for (int i = 0; waiting_.load() > 0 && i < 1000; ++i) std::this_thread::yield();
    // The wait above gives up after 1000 turns, so a steady stream of readers slows the backlog
    // down but cannot stop it. The lock is held for one row only, which lets readers in between
    // rows.
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = series_[data_id];
    if (!slot) slot = new_series(shape_);
    Series& s = *slot;
    std::vector<std::pair<int, double>> values;
    values.reserve(s.column_of.size());
    FlatReader reader(document.data(), document.data() + document.size());
    // Counts the members met so far and thereby points to the name expected next in s.order. A
    // match compares the raw text alone, without decoding or hashing. At a place where the names
    // differ the slower lookup runs and the new name is stored there for the next row.
    std::size_t at = 0;
    std::string name;
    bool names_ok = true;
    const bool ok = reader.read(
        [&](std::string_view raw, double v) {
            int k = -1;
            if (at < s.order.size() && s.order[at].first == raw) {
                k = s.order[at].second;
            } else {
                // A callback cannot stop read(), so the failure is only noted here and acted on
                // after the document has been read through.
                if (!FlatReader::decode(raw, name)) {
                    names_ok = false;
                    return;
                }
                k = column_of(s, name);
                if (at < s.order.size()) s.order[at] = {std::string(raw), k};
                else s.order.emplace_back(std::string(raw), k);
            }
            ++at;
            values.emplace_back(k, v);
        },
        [&](std::string_view raw) {
            // Words, not numbers: named once, then recognised by their place.
            if (at < s.order.size() && s.order[at].first == raw) {
                ++at;
                return;
            }
            if (s.text_keys.size() < 4096 && FlatReader::decode(raw, name))
                s.text_keys.insert(name);
            if (at < s.order.size()) s.order[at] = {std::string(raw), -2};
            else s.order.emplace_back(std::string(raw), -2);
            ++at;
        });
    // A refused document adds no entry to the tiers and does not count as a row; signal names
    // learned from it before the fault remain known.
    if (!names_ok) return false;
    if (!ok) return false;
    append_row(s, time, values);
    return true;
}

// Names of up to 15 bytes are counted as lying inside the string object itself; longer ones add
// their separate storage and its closing zero.
std::size_t HistoryIndex::LiveKeys::bytes() const {
    std::size_t n = sizeof *this + (numeric.capacity() + text.capacity()) * sizeof(std::string);
    for (const auto* names : {&numeric, &text})
        for (const std::string& k : *names)
            if (k.capacity() > 15) n += k.capacity() + 1;
    return n;
}

// Puts one live row into its series, creating that on the first row. The names in keys->numeric
// and the values run in parallel, so element i of both belongs together. The caller holds mutex_.
void HistoryIndex::apply_live(const LiveRow& r) {
    auto& slot = series_[r.data_id];
    if (!slot) slot = new_series(shape_);
    Series& s = *slot;
    // The cache replay at start is the history's own last row again.
    if (s.rows > 0 && r.time <= s.last_time) return;
    for (const auto& k : r.keys->text)
        if (s.text_keys.size() < 4096) s.text_keys.insert(k);
    std::vector<std::pair<int, double>> values;
    values.reserve(r.values.size());
    for (std::size_t i = 0; i < r.values.size(); ++i)
        values.emplace_back(column_of(s, r.keys->numeric[i]), r.values[i]);
    append_row(s, r.time, values);
}

// Splits the document into names and numbers before taking the lock, to hold it briefly.
// Afterwards the row either goes straight into the tiers or, while the backlog is still being
// read, into the queue: rows must enter a series in time order, and a live row is newer than the
// backlog.
void HistoryIndex::add_live(unsigned int data_id, std::int64_t time, const Json::Value& document) {
    if (time < 0 || !document.isObject() || data_ids_.count(data_id) == 0) return;
    auto keys = std::make_shared<LiveKeys>();
    LiveRow row{data_id, time, {}, {}, 0};
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it->isNumeric()) {
            keys->numeric.push_back(it.name());
            row.values.push_back(it->asDouble());
        } else {
            keys->text.push_back(it.name());
        }
    }
    const auto lock = reader_lock();
    if (complete_) {
        row.keys = std::move(keys);
        apply_live(row);
        return;
    }
    row.bytes = sizeof row + row.values.capacity() * sizeof(double);
    // Successive rounds mostly carry the same names, so they share one list and only the row that
    // brings a new list is charged for it. The comparison works because jsoncpp walks the members
    // in name order.
    auto& shared = held_keys_[data_id];
    if (shared && *shared == *keys) {
        row.keys = shared;
    } else {
        row.bytes += keys->bytes();
        row.keys = shared = std::move(keys);
    }
    // Added before the limits are checked, so the new row counts towards them. The check below
    // always leaves at least one row, even if that row alone exceeds the byte limit.
    held_bytes_ += row.bytes;
    held_.push_back(std::move(row));
    // The oldest go first; each is counted, and said with the view's trends.
    while (held_.size() > 1 &&
           (held_.size() > shape_.live_backlog || held_bytes_ > shape_.live_backlog_bytes)) {
        held_bytes_ -= held_.front().bytes;
        held_.pop_front();
        ++live_dropped_;
    }
}

// Reads the next rows after last_row_ and appends those it could decode to out. True means there
// is nothing further to read, whether the end was reached or the history could not be read; out
// may hold rows in either case. The decoding runs without mutex_, which is taken only to note an
// error, so questions can be answered meanwhile.
bool HistoryIndex::decode_batch(std::vector<Decoded>& out) {
    std::lock_guard<std::mutex> read(read_mutex_);
    std::string error;
    const auto rows = history_.after(last_row_, kBatch, error);
    if (!error.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_error_ = error;
        return true;
    }
    for (const auto& row : rows) {
        // Rows recorded after open() come in through add_live() and are not taken a second time
        // from here.
        if (row.id > backlog_end_) return true;
        // Moved on before any row is skipped; otherwise a batch of foreign or damaged rows would
        // be read again and again.
        last_row_ = row.id;
        if (data_ids_.count(row.data_id) == 0) continue;
        // A row whose record no longer matches its checksum is left out of the trend: a
        // damaged value drawn as a reading is worse than a gap.
        if (const std::string damage = bench::row_damage(row); !damage.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            last_error_ = "history row " + std::to_string(row.id) + " is damaged: " + damage;
            continue;
        }
        Decoded d{row.data_id, local_seconds(row.time), {}};
        if (!decode_(row.data_id, row.record, d.document, error)) {
            std::lock_guard<std::mutex> lock(mutex_);
            last_error_ = "history row " + std::to_string(row.id) + ": " + error;
            continue;
        }
        out.push_back(std::move(d));
    }
    // With ids 1 to 600 the batches end at 256, 512 and 600, and the third one answers true.
    return rows.empty() || last_row_ >= backlog_end_;
}

// Must be called without mutex_, as add_text() takes it for each row. Only rows that were accepted
// are counted.
void HistoryIndex::append_decoded(const std::vector<Decoded>& batch) {
    for (const Decoded& d : batch) {
        if (add_text(d.data_id, d.time, d.document)) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++backlog_rows_;
        }
    }
}

void HistoryIndex::finish_backfill() {
    // The rounds since the start, held back until now, in the order they came.
    {
        // No row is decoded after this (the one thread that decodes has finished).
        std::lock_guard<std::mutex> read(read_mutex_);
        decode_ = nullptr;
    }
    // Setting complete_ and taking out the held rows happen under one lock: a live row is either
    // in the queue taken here or comes later and is applied directly, so none is left behind in
    // held_.
    std::unique_lock<std::mutex> lock(mutex_);
    complete_ = true;
    std::deque<LiveRow> held;
    held.swap(held_);
    held_bytes_ = 0;
    held_keys_.clear();
    lock.unlock();
    // The lock is taken anew for each row, so a long queue does not keep readers out until its
    // end.
    for (const LiveRow& r : held) {
        const auto again = reader_lock();
        apply_live(r);
    }
}

// Works through the backlog on the calling thread, whole batches at a time, so the limit can be
// overshot: with 300 and full batches it stops after 512 rows. False means there is more to do and
// it can be called again.
bool HistoryIndex::backfill(std::size_t limit) {
    if (complete()) return true;
    std::size_t done = 0;
    while (done < limit) {
        std::vector<Decoded> batch;
        const bool finished = decode_batch(batch);
        // An empty batch counts as one, so that the loop still ends when the rows read belong to
        // devices that are not indexed.
        done += std::max<std::size_t>(batch.size(), 1);
        append_decoded(batch);
        if (finished) {
            finish_backfill();
            return true;
        }
    }
    return false;
}

void HistoryIndex::run_backfill(const std::atomic<bool>& stop) {
    if (complete()) return;
    // Two stages on two threads: reading and decoding the rows (the plug-in's work), and
    // putting the documents into the tiers; a few batches between them at most.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<Decoded>> queue;
    bool decoded_all = false, decoder_done = false;
    std::thread decoder([&] {
        bool finished = false;
        while (!stop && !finished) {
            std::vector<Decoded> batch;
            finished = decode_batch(batch);
            std::unique_lock<std::mutex> lock(m);
            // At most four batches wait in the queue, which bounds the memory when decoding is
            // faster than the tiers take the rows in.
            cv.wait(lock, [&] { return stop || queue.size() < 4; });
            queue.push_back(std::move(batch));
            cv.notify_all();
        }
        std::lock_guard<std::mutex> lock(m);
        // The two flags differ after a stop: the decoder is then done without having read
        // everything, and the backlog must not be declared complete.
        decoded_all = finished;
        decoder_done = true;
        cv.notify_all();
    });
    for (;;) {
        std::vector<Decoded> batch;
        {
            std::unique_lock<std::mutex> lock(m);
            // The decoder may be done while batches are still queued; the loop ends only when both
            // the queue is empty and no more can come.
            cv.wait(lock, [&] { return !queue.empty() || decoder_done; });
            if (queue.empty()) break;
            batch = std::move(queue.front());
            queue.pop_front();
            cv.notify_all();
        }
        // After a stop the batches are still taken out, though thrown away. That wakes a decoder
        // waiting on a full queue, since setting stop notifies nobody; without it the join below
        // would never return.
        if (!stop) append_decoded(batch);
    }
    decoder.join();
    // If it was stopped, complete_ stays false and live rows go on being held.
    if (decoded_all && !stop) finish_backfill();
}

// Picks a tier, collects the entries in range, merges them if there are too many and writes them
// as JSON with gaps marked. json is touched only when the answer is ok; the other answers tell
// apart a device without rows, a signal with words for values and a name never seen.
HistoryIndex::Answer HistoryIndex::points(unsigned int data_id, const std::string& key,
                                          std::int64_t since, std::int64_t until,
                                          std::size_t max_points, std::string& json) {
    max_points = std::max<std::size_t>(2, max_points);
    const auto lock = reader_lock();
    const auto sit = series_.find(data_id);
    if (sit == series_.end() || !sit->second) return Answer::no_rows;
    const Series& s = *sit->second;
    const auto cit = s.column_of.find(key);
    if (cit == s.column_of.end())
        return s.text_keys.count(key) != 0 ? Answer::not_numeric : Answer::unknown_key;
    const std::size_t col = static_cast<std::size_t>(cit->second);

    // The finest tier that still holds the start of the range.
    const Tier* tier = &s.tiers.back();
    // A tier that has dropped nothing holds the whole history; one that has must still reach back
    // to since. If the single rows cover two days and the question a week, the search moves on to
    // the buckets. The last tier never drops, so it serves as the fallback.
    for (const Tier& t : s.tiers) {
        if (t.count == 0) continue;
        if (!t.dropped || t.start[t.slot(0)] <= since) {
            tier = &t;
            break;
        }
    }
    struct Entry {
        std::int64_t t;
        double lo, mean, hi;
        std::uint32_t rows;
    };
    std::vector<Entry> in;
    const Tier::Column& c = tier->columns[col];
    for (std::size_t i = 0; i < tier->count; ++i) {
        const std::size_t sl = tier->slot(i);
        const std::int64_t t = tier->start[sl];
        // An entry covers its start up to start plus width, and overlapping the range is enough.
        // With width 60 and since 130 the bucket at 120 is kept, as it runs to 179, while the one
        // at 60 is passed over.
        if (t + std::max<std::int64_t>(tier->width, 1) <= since || t > until) continue;
        const double lo = c.min.get(sl);
        if (std::isnan(lo)) continue;
        if (tier->width == 0) in.push_back({t, lo, lo, lo, 1});
        else in.push_back({t, lo, c.mean.get(sl), c.max.get(sl), tier->rows[sl]});
    }
    // The ring is in order of arrival, which is not the order of time if a clock was set back; the
    // merging and the gaps below compare neighbours.
    std::sort(in.begin(), in.end(), [](const Entry& a, const Entry& b) { return a.t < b.t; });

    // More entries than asked for (each may need a gap beside it): merged into buckets.
    std::int64_t step = tier->width;
    std::vector<Entry> out;
    if (in.size() * 2 > max_points) {
        const std::int64_t span = until - since + 1;
        // The span divided by the points, rounded up, but not finer than the tier itself: 3600
        // seconds for 100 points give 36, which a tier of 60-second buckets raises to 60. The
        // buckets are counted from since, not from multiples of the step.
        step = std::max<std::int64_t>(std::max<std::int64_t>(tier->width, 1),
                                      (span + static_cast<std::int64_t>(max_points) - 1) /
                                          static_cast<std::int64_t>(max_points));
        for (const Entry& e : in) {
            const std::int64_t b = since + floor_to(e.t - since, step);
            if (!out.empty() && out.back().t == b) {
                Entry& o = out.back();
                o.lo = std::min(o.lo, e.lo);
                o.hi = std::max(o.hi, e.hi);
                // Uses the row count from before this entry, so it has to stand ahead of the
                // addition below: 10 over two rows and 16 over one give 12.
                o.mean = (o.mean * o.rows + e.mean * e.rows) / (o.rows + e.rows);
                o.rows += e.rows;
            } else {
                out.push_back(e);
                out.back().t = b;
            }
        }
    } else {
        out = std::move(in);
    }

    // A space longer than a few rounds (and than two entries' width) is a gap, drawn as one.
    // The rows' own spacing in this range (a history kept at another interval than
    // today's rounds keeps its own).
    std::int64_t spacing = s.interval();
    // From three points on, the median of their own distances replaces the series' interval; fewer
    // give too little to judge by.
    if (out.size() > 2) {
        std::vector<std::int64_t> d;
        d.reserve(out.size() - 1);
        for (std::size_t i = 1; i < out.size(); ++i) d.push_back(out[i].t - out[i - 1].t);
        std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
        spacing = std::max<std::int64_t>(1, d[d.size() / 2]);
    }
    // With an interval of 10 and a step of 0 a space above 30 seconds is a gap; with an interval
    // of 10 and a step of 60 it takes more than 120, as merged points lie further apart by
    // themselves.
    const std::int64_t gap =
        std::max<std::int64_t>(3 * spacing, 2 * std::max<std::int64_t>(step, 1));
    json.clear();
    json.reserve(160 + 40 * out.size());
    json += "{\"id\":" + std::to_string(data_id) + ",\"key\":";
    json += quoted(key);
    json += ",\"since\":" + std::to_string(since) + ",\"until\":" + std::to_string(until);
    json += ",\"step\":" + std::to_string(step);
    json += ",\"interval\":" + std::to_string(spacing);
    json += ",\"complete\":";
    json += complete_ ? "true" : "false";
    json += ",\"points\":[";
    std::size_t written = 0;
    for (std::size_t i = 0; i < out.size() && written < max_points; ++i) {
        const Entry& e = out[i];
        // The null goes one step or spacing after the last point before the gap: points at 100 and
        // 500 with a spacing of 10 get [110,null] between them. It counts towards max_points and
        // is written only if the point after it still fits.
        if (i > 0 && e.t - out[i - 1].t > gap && written + 1 < max_points) {
            json += ",[" + std::to_string(out[i - 1].t + std::max<std::int64_t>(step, spacing)) +
                    ",null]";
            ++written;
        }
        if (written > 0) json += ',';
        json += '[';
        json += std::to_string(e.t);
        json += ',';
        // A point is [time,value] when minimum and maximum agree and [time,min,mean,max]
        // otherwise, such as [120,5] or [120,4,4.5,5], so the reader tells them apart by length.
        if (e.lo == e.hi) {
            append_number(json, e.lo);
        } else {
            append_number(json, e.lo);
            json += ',';
            append_number(json, e.mean);
            json += ',';
            append_number(json, e.hi);
        }
        json += ']';
        ++written;
    }
    json += "]}";
    return Answer::ok;
}

// Rows of all devices together, from the backlog and live, whereas backlog_rows() leaves the live
// ones out.
std::size_t HistoryIndex::rows() const {
    const auto lock = reader_lock();
    return rows_;
}

std::size_t HistoryIndex::backlog_rows() const {
    const auto lock = reader_lock();
    return backlog_rows_;
}

bool HistoryIndex::complete() const {
    const auto lock = reader_lock();
    return complete_;
}

std::string HistoryIndex::last_error() const {
    const auto lock = reader_lock();
    return last_error_;
}

// Live rows given up while the backlog was still being read; once it is complete nothing is held
// and the figure stands still.
std::uint64_t HistoryIndex::live_dropped() const {
    const auto lock = reader_lock();
    return live_dropped_;
}

namespace {

std::size_t series_bytes(const HistoryIndex::Series& s);

}  // namespace

std::size_t HistoryIndex::memory_bytes(unsigned int data_id) const {
    const auto lock = reader_lock();
    const auto it = series_.find(data_id);
    if (it == series_.end() || !it->second) return 0;
    return series_bytes(*it->second);
}

std::size_t HistoryIndex::memory_bytes() const {
    const auto lock = reader_lock();
    std::size_t b = 0;
    for (const auto& [id, s] : series_)
        if (s) b += series_bytes(*s);
    return b;
}

namespace {

// Counts anew only when bytes_stale is set, which column_of() and append_row() do; other code that
// makes a series larger has to set it as well. It writes the cached figure even though the series
// is const, so the caller must hold mutex_.
std::size_t series_bytes(const HistoryIndex::Series& s) {
    if (!s.bytes_stale) return s.bytes;
    std::size_t b = sizeof s;
    for (const Tier& t : s.tiers) b += t.bytes();
    for (const auto& [k, v] : s.column_of) b += k.capacity() + 48;
    for (const auto& [k, v] : s.order) b += sizeof(std::pair<std::string, int>) + k.capacity();
    for (const auto& k : s.text_keys) b += k.capacity() + 64;
    s.bytes = b;
    s.bytes_stale = false;
    return b;
}

}  // namespace

}  // namespace web
