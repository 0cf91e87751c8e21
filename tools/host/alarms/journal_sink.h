#pragma once
// The alarm journal as one of the outputs: each report's alarm points and rule reports
// become raised and cleared events, kept in the history database (its own table and
// connection, written on its own thread) and offered to the outputs after it through
// the context's AlarmFeed.

#include <memory>
#include <string>

#include "history.h"
#include "sink.h"

namespace alarms {

// `history_path` empty: the events are derived and offered, not kept. `retention` bounds
// the table as it bounds the history.
std::unique_ptr<bench::Sink> make_journal_sink(std::string history_path,
                                               bench::Retention retention);

}  // namespace alarms
