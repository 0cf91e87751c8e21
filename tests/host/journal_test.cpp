// Console lines for the journal: each line of a text with its priority where a journal
// reads the stream, the text as it is elsewhere, and the stream told by JOURNAL_STREAM.

#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "journal.h"

namespace {

// What write_lines leaves in a stream.
std::string written(int priority, const std::string& text, bool journal) {
    std::FILE* f = std::tmpfile();
    bench::write_lines(f, priority, text, journal);
    // Besides going back to the start, this is the repositioning that C requires between writing
    // to a stream and reading from it.
    std::rewind(f);
    std::string out;
    // c is an int so that EOF stays distinct from a byte of 0xFF.
    for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    std::fclose(f);
    return out;
}

TEST(Journal, EveryLineCarriesItsPriorityOnlyUnderTheJournal) {
    struct Case {
        const char* name;
        std::string text;
        bool journal;
        std::string out;
    };
    // Under the journal each line gets its own prefix, as the journal reads a priority line by
    // line, and a missing line end is added. Elsewhere the text passes through unchanged.
    const Case cases[] = {
        {"one line", "line down\n", true, "<4>line down\n"},
        {"a summary of three lines", "round 1\n  A\n  B\n", true, "<4>round 1\n<4>  A\n<4>  B\n"},
        {"no line end", "cut", true, "<4>cut\n"},
        {"outside the journal", "round 1\n  A\n", false, "round 1\n  A\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(4, c.text, c.journal), c.out) << c.name;
}

TEST(Journal, APriorityIsTakenOffTheFrontOfAText) {
    struct Case {
        std::string text;
        int priority;
        std::string rest;
    };
    // Priorities run from 0 to 7, so <8> is ordinary text, as is a prefix without its closing
    // bracket. Both get the default priority and lose nothing.
    const Case cases[] = {{"<3>stopping", 3, "stopping"},
                          {"<7>x", 7, "x"},
                          {"plain", bench::kInfoPriority, "plain"},
                          {"<8>not one", bench::kInfoPriority, "<8>not one"},
                          {"<4", bench::kInfoPriority, "<4"}};
    for (const auto& c : cases) {
        // A copy, because take_priority cuts the prefix off the string it is given.
        std::string text = c.text;
        EXPECT_EQ(bench::take_priority(text), c.priority) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(Journal, TheStreamIsTheOneJournalStreamNames) {
    std::FILE* named = std::tmpfile();
    std::FILE* other = std::tmpfile();
    struct stat st {};
    ASSERT_EQ(::fstat(::fileno(named), &st), 0);
    // JOURNAL_STREAM holds the device and inode numbers of the stream, joined by a colon.
    const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", id.c_str(), 1);
    EXPECT_TRUE(bench::is_journal_stream(::fileno(named)));
    EXPECT_FALSE(bench::is_journal_stream(::fileno(other)));
    ::setenv("JOURNAL_STREAM", (id + "x").c_str(), 1);
    // Both numbers still match here, so a parser that ignored what follows them would wrongly say
    // yes.
    EXPECT_FALSE(bench::is_journal_stream(::fileno(named)));
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(bench::is_journal_stream(::fileno(named)));
    std::fclose(named);
    std::fclose(other);
}

}  // namespace
