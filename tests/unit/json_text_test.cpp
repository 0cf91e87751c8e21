// The document's compact text against the JSON library's own FastWriter: the same bytes
// for every kind of value, key and nesting, and for the document as code 801 hands it out,
// also after a host changed it through the address code 803 gives.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "framework/json_text.h"
#include "support/device_fixture.h"

namespace {

// FastWriter ends its text with a newline, so the compact writer has to produce that byte as well
// for the two to compare equal.
std::string fast_writer(const Json::Value& v) { return Json::FastWriter().write(v); }

// The writer is handed a start address and no size, so the buffer must first be made as large as
// compact_text_bound says. The end pointer it returns marks the length, and no terminator is
// needed.
std::string compact(const Json::Value& v) {
    std::vector<char> out(tarvex::compact_text_bound(v));
    char* const end = tarvex::write_compact_text(v, out.data());
    return std::string(out.data(), end);
}

// Built from a begin and an end pointer so that embedded NUL bytes survive. The constructor taking
// a plain C string would cut "nul\0inside" down to its first three bytes.
Json::Value string_value(const std::string& bytes) {
    return Json::Value(bytes.data(), bytes.data() + bytes.size());
}

// Texts that take every branch of the escaping: plain runs, the short escapes, other
// control bytes, 2-, 3- and 4-byte UTF-8, and the malformed forms the library turns into
// U+FFFD or decodes as they come.
const std::vector<std::string>& tricky_texts() {
    // RandomJson::text picks from this list by index modulo its size, so adding or reordering
    // entries also changes the documents that the fixed seed produces.
    static const std::vector<std::string> texts = {
        "",
        "plain ASCII ~!",
        "\"quoted\" and \\back\\slash/",
        "\b\f\n\r\t",
        std::string("nul\0inside", 10),
        "\x01\x1f\x7f",
        "\xc3\xa9",  // é
        "A面进线A相电压",
        "\xf0\x9f\x98\x80",  // U+1F600, a surrogate pair
        "\xf4\x8f\xbf\xbf",  // U+10FFFF
        "\xf7\xbf\xbf\xbf",  // beyond U+10FFFF
        "\xed\xa0\x80",      // an encoded surrogate
        "\xc0\xaf",          // overlong
        "\xe0\x80\xaf",      // overlong
        "\xf0\x80\x80\xaf",  // overlong
        "\x80\xbf",          // continuation bytes first
        "end\xc3",           // cut short
        "end\xe4\xb8",
        "end\xf0\x9f\x98",
        "\xf8\x88\x80\x80\x80",  // 5-byte lead
        "\xff\xfe",
        "\xe4x\xb8y",  // lead byte with non-continuations
    };
    return texts;
}

TEST(CompactText, ScalarsAsTheLibraryWritesThem) {
    const double kInf = std::numeric_limits<double>::infinity();
    // Zero appears as int, unsigned, 0.0 and -0.0 because the kind and the sign affect the text,
    // not just the value. 1e16 and 1e17 lie on both sides of the point where %g with 17 digits
    // changes to an exponent, and 0.1 stands next to the double that 0.1f widens to.
    const std::vector<Json::Value> values = {
        Json::Value(),
        Json::Value(true),
        Json::Value(false),
        Json::Value(0),
        Json::Value(-1),
        Json::Value(std::numeric_limits<Json::Int64>::min()),
        Json::Value(std::numeric_limits<Json::Int64>::max()),
        Json::Value(std::numeric_limits<Json::UInt64>::max()),
        Json::Value(0u),
        Json::Value(0.0),
        Json::Value(-0.0),
        Json::Value(1.0),
        Json::Value(-2.5),
        Json::Value(0.1),
        Json::Value(static_cast<double>(0.1f)),
        Json::Value(123.44999694824219),
        Json::Value(1e16),
        Json::Value(1e17),
        Json::Value(12345678901234567.0),
        Json::Value(-1e300),
        Json::Value(1e-7),
        Json::Value(5e-324),
        Json::Value(std::numeric_limits<double>::max()),
        Json::Value(std::numeric_limits<double>::quiet_NaN()),
        Json::Value(-std::numeric_limits<double>::quiet_NaN()),
        Json::Value(kInf),
        Json::Value(-kInf),
        Json::Value(Json::arrayValue),
        Json::Value(Json::objectValue),
    };
    for (const Json::Value& v : values) {
        SCOPED_TRACE(fast_writer(v));
        EXPECT_EQ(compact(v), fast_writer(v));
        // The value is written again as a member, where the closing newline must follow the whole
        // document and not the value. Indexing a null value by key turns it into an object.
        Json::Value doc;
        doc["k"] = v;
        EXPECT_EQ(compact(doc), fast_writer(doc));
    }
}

TEST(CompactText, StringsAndKeysEscapedAsTheLibraryEscapesThem) {
    for (const std::string& text : tricky_texts()) {
        // PrintToString escapes unprintable bytes, so a failure on malformed UTF-8 still gives a
        // readable trace.
        SCOPED_TRACE(testing::PrintToString(text));
        const Json::Value value = string_value(text);
        EXPECT_EQ(compact(value), fast_writer(value));
        Json::Value doc(Json::objectValue);
        doc[text] = value;
        // A second member makes the writer go on after the tricky bytes. Members are sorted by
        // key, so "after" comes behind the empty key but ahead of "plain ASCII ~!", and the
        // separating comma is tried on both sides of the text.
        doc["after"] = 1;
        EXPECT_EQ(compact(doc), fast_writer(doc));
    }
}

TEST(CompactText, ContainersSparseArraysAndNesting) {
    Json::Value sparse(Json::arrayValue);
    sparse[3] = "last";  // indices 0 to 2 are written as null
    Json::Value nested;
    // Indexing and appending turn the nulls along this path into objects and an array. The
    // finished document is {"a":{"b":{"c":[1,{}]},"empty":[]},"z":[null,null,null,"last"]}.
    nested["a"]["b"]["c"].append(1);
    nested["a"]["b"]["c"].append(Json::Value(Json::objectValue));
    nested["a"]["empty"] = Json::Value(Json::arrayValue);
    nested["z"] = sparse;
    for (const Json::Value& v : {sparse, nested}) EXPECT_EQ(compact(v), fast_writer(v));
}

// Random documents of every value kind, with keys and texts drawn from the tricky ones.
class RandomJson {
public:
    explicit RandomJson(unsigned seed) : rng_(seed) {}

    // Cases 7 and 8 are the containers and are drawn while depth is above 0. At depth 0 the pick
    // stops at 6, which ends the recursion, so value(4) nests at most four containers around a
    // scalar.
    Json::Value value(int depth) {
        switch (pick(depth > 0 ? 9 : 7)) {
            case 0: return Json::Value();
            case 1: return Json::Value(pick(2) == 0);
            case 2:
                // Shifts a 32-bit draw down by 2^31, giving -2147483648 to 2147483647. Starting
                // the product with an Int64 matters, since (1 << 30) * 2 would overflow a plain
                // int.
                return Json::Value(static_cast<Json::Int64>(rng_()) -
                                   Json::Int64{1} * (1 << 30) * 2);
            // A shift of 0 to 32 spreads the draws over the whole unsigned range. The largest,
            // 4294967295 << 32, still fits in 64 bits.
            case 3: return Json::Value(static_cast<Json::UInt64>(rng_()) << pick(33));
            case 4: return Json::Value(real());
            case 5: return Json::Value(static_cast<double>(static_cast<float>(real())));
            case 6: return string_value(text());
            case 7: {
                Json::Value a(Json::arrayValue);
                for (int i = pick(5); i > 0; --i) a.append(value(depth - 1));
                return a;
            }
            default: {
                Json::Value o(Json::objectValue);
                // The count is drawn once, 0 to 7. A repeated key overwrites the earlier member,
                // so the object can end up with fewer members than that.
                for (int i = pick(8); i > 0; --i) o[text()] = value(depth - 1);
                return o;
            }
        }
    }

private:
    // Gives 0 to n - 1; n must be positive, because 0 would divide by zero.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    double real() {
        std::uint64_t bits = (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
        if (pick(3) == 0) {
            double d;
            std::memcpy(&d, &bits, sizeof d);  // any bit pattern: NaNs, infinities, denormals
            return d;
        }
        // The remainder is made signed before the subtraction, or values below 1000000 would wrap
        // around. It gives -1000000 to 1000000, divided by 1 up to 10^7: a remainder of 1000025
        // with a pick of 2 becomes 25 / 100 = 0.25.
        return static_cast<double>(static_cast<std::int64_t>(bits % 2000001) - 1000000) /
               std::pow(10.0, pick(8));
    }
    std::string text() {
        const auto& texts = tricky_texts();
        std::string t = texts[static_cast<std::size_t>(pick(static_cast<int>(texts.size())))];
        // A number behind a text such as "end\xc3" puts ASCII digits where continuation bytes were
        // due, a different case from a sequence cut off by the end of the string.
        if (pick(2) == 0) t += std::to_string(pick(100));
        return t;
    }
    std::mt19937 rng_;
};

TEST(CompactText, RandomDocuments) {
    RandomJson random(20261221);
    for (int i = 0; i < 2000; ++i) {
        const Json::Value doc = random.value(4);
        const std::string expected = fast_writer(doc);
        // Stops at the first mismatch; its index together with the fixed seed is enough to
        // reproduce the document.
        ASSERT_EQ(compact(doc), expected) << "document " << i;
        EXPECT_LE(expected.size(), tarvex::compact_text_bound(doc));
    }
}

// --- Code 801 on a device -----------------------------------------------------------

class DocumentTextTest : public DeviceTest {
protected:
    std::string request_801(int out_size = 1 << 20) {
        std::vector<char> out(static_cast<std::size_t>(out_size));
        int out_len = 0;
        EXPECT_EQ(dev.DeviceIoControl(801, nullptr, 0, out.data(), out_size, out_len), 0);
        return std::string(out.data(), static_cast<std::size_t>(out_len));
    }
    // The output buffer is the pointer variable itself, so its size is that of a pointer. It
    // starts as null so that the caller's check notices a call that stored nothing.
    Json::Value* address_803() {
        Json::Value* doc = nullptr;
        int out_len = 0;
        EXPECT_EQ(dev.DeviceIoControl(803, nullptr, 0, &doc, sizeof doc, out_len), 0);
        return doc;
    }
};

TEST_F(DocumentTextTest, TheRoundsDocumentAsTheLibraryWritesIt) {
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round) {
        for (auto& r : unit.registers) r = static_cast<std::uint16_t>(rng());
        run_round();
        dev.json_time_ = boost::posix_time::ptime();  // rebuild although within the second
        const std::string text = request_801();
        EXPECT_EQ(text, fast_writer(dev.json_data_)) << "round " << round;
        // Exactly as long, and a buffer that is merely big enough, not the bound.
        EXPECT_EQ(request_801(static_cast<int>(text.size())), text);
    }
}

TEST_F(DocumentTextTest, ADocumentTheHostChangedIsWrittenAsItNowIs) {
    run_round();
    const std::string before = request_801();
    Json::Value* doc = address_803();
    ASSERT_NE(doc, nullptr);

    (*doc)["柜内温度"] = std::numeric_limits<double>::quiet_NaN();
    (*doc)["host's own"]["nested"].append("\xe4\xb8\xad\x01");
    doc->removeMember("A面进线A相电压");
    // No round runs between the changes and this request, so the text has to carry the host's
    // members instead of a document rebuilt over them.
    std::string text = request_801();
    EXPECT_NE(text, before);
    EXPECT_EQ(text, fast_writer(*doc));

    *doc = Json::Value("replaced");
    EXPECT_EQ(request_801(), "\"replaced\"\n");
}

}  // namespace
