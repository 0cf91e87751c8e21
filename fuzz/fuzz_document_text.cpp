// Code 801's text against the JSON library's FastWriter, on documents a host may have
// made of the device's own through the address code 803 hands out: any values, keys and
// nesting, any bytes in texts, members of "AlertArray" and comments included. The text must be
// FastWriter's byte for byte, and a buffer too small must stay untouched. When a round follows the
// edits, its rebuild must write the whole document over them: every member as a device that was
// never edited has it, beside any the host added.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/json_text.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string bytes(FuzzedDataProvider& in, std::size_t most) {
    return in.ConsumeRandomLengthString(most);
}

Json::Value any_value(FuzzedDataProvider& in, int depth) {
    switch (in.ConsumeIntegralInRange<int>(0, depth > 0 ? 8 : 6)) {
        case 0: return Json::Value();
        case 1: return Json::Value(in.ConsumeBool());
        case 2: return Json::Value(in.ConsumeIntegral<Json::Int64>());
        case 3: return Json::Value(in.ConsumeIntegral<Json::UInt64>());
        case 4: {
            // Any bit pattern: NaNs, infinities, denormals, negative zero.
            const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return Json::Value(d);
        }
        case 5: return Json::Value(static_cast<double>(in.ConsumeFloatingPoint<float>()));
        case 6: {
            const std::string s = bytes(in, 24);
            return Json::Value(s.data(), s.data() + s.size());
        }
        case 7: {
            Json::Value a(Json::arrayValue);
            const int n = in.ConsumeIntegralInRange<int>(0, 6);
            for (int i = 0; i < n; ++i) {
                // Now and then an index further on, leaving the ones before it out.
                const auto at = in.ConsumeBool()
                                    ? a.size()
                                    : a.size() + in.ConsumeIntegralInRange<unsigned>(0, 3);
                a[at] = any_value(in, depth - 1);
            }
            return a;
        }
        default: {
            Json::Value o(Json::objectValue);
            const int n = in.ConsumeIntegralInRange<int>(0, 8);
            for (int i = 0; i < n; ++i) o[bytes(in, 16)] = any_value(in, depth - 1);
            return o;
        }
    }
}

void check_801(tarvex_fuzz::Bench& bench, const Json::Value& doc, int out_size) {
    const std::string expected = Json::FastWriter().write(doc);
    std::vector<char> out(static_cast<std::size_t>(out_size) + 1, '#');
    int out_len = 0;
    const int rc = bench.dev.DeviceIoControl(801, nullptr, 0, out.data(), out_size, out_len);
    tarvex_fuzz::check(out_len == static_cast<int>(expected.size()),
                       "code 801 tells the length of FastWriter's text");
    if (rc == 0) {
        tarvex_fuzz::check(std::string(out.data(), expected.size()) == expected,
                           "code 801 writes FastWriter's text");
        tarvex_fuzz::check(out[expected.size()] == '#', "code 801 writes nothing after it");
    } else {
        tarvex_fuzz::check(rc == -1 && static_cast<int>(expected.size()) > out_size,
                           "code 801 refuses only a buffer too small");
        for (const char c : out)
            tarvex_fuzz::check(c == '#', "a refused 801 leaves the buffer alone");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarvex_fuzz::quiet_stdout();
    tarvex_fuzz::enter_private_dir(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    // The writer on its own, on any value.
    const Json::Value value = any_value(in, 4);
    std::vector<char> text(tarvex::compact_text_bound(value));
    char* const end = tarvex::write_compact_text(value, text.data());
    tarvex_fuzz::check(std::string(text.data(), end) == Json::FastWriter().write(value),
                       "the compact text is FastWriter's");

    // On a device whose document the host changed: members set, replaced or removed
    // after the device built it, or the whole document replaced.
    tarvex_fuzz::Bench bench;
    bench.dev.InitSetting(tarvex_fuzz::profile_settings(2));
    bench.fill_unit(in.ConsumeIntegral<std::uint16_t>());
    bench.run_round_and_check();
    Json::Value* doc = nullptr;
    int out_len = 0;
    tarvex_fuzz::check(bench.dev.DeviceIoControl(803, nullptr, 0, &doc, sizeof doc, out_len) == 0,
                       "code 803 hands out the address");
    bench.forget_document();  // edited below, as the host may
    const Json::Value::Members names = doc->getMemberNames();
    for (int edits = in.ConsumeIntegralInRange<int>(0, 6); edits > 0; --edits) {
        const std::string& some =
            names[in.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)];
        Json::Value* const alerts = doc->isMember("AlertArray") ? &(*doc)["AlertArray"] : nullptr;
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: (*doc)[some] = any_value(in, 2); break;
            case 1: doc->removeMember(some); break;
            case 2: (*doc)[bytes(in, 16)] = any_value(in, 2); break;
            case 3: (*doc)["AlertArray"] = any_value(in, 2); break;
            case 4:
                // Inside "AlertArray": one of its members, or one of the host's own.
                if (alerts != nullptr && alerts->isObject()) {
                    const std::string name = in.ConsumeBool() ? some : bytes(in, 16);
                    if (in.ConsumeBool()) {
                        alerts->removeMember(name);
                    } else {
                        (*alerts)[name] = any_value(in, 2);
                    }
                }
                break;
            case 5:
                (*doc)[some].setComment(std::string("// ") + bytes(in, 8), Json::commentBefore);
                break;
            default: *doc = value; break;
        }
        if (!doc->isObject()) break;
    }

    if (in.ConsumeBool()) {
        // The next round, in a second of its own: its rebuild writes over the edits.
        bench.dev.json_time_ = boost::posix_time::ptime();
        bench.run_round_and_check();
        int len = 0;
        std::vector<char> probe(1);
        bench.dev.DeviceIoControl(801, nullptr, 0, probe.data(), 0, len);
        Json::FastWriter writer;
        TestDevice clean;
        std::memcpy(static_cast<void*>(&clean.data_), &bench.dev.data_, sizeof clean.data_);
        clean.round_time_ = bench.dev.round_time_;
        clean.GenJsonData();
        tarvex_fuzz::check(doc->isObject(), "the rebuilt document is an object");
        // Members a host added stay, at the top and in "AlertArray" alike; every member of
        // ours reads as on the device that was never edited.
        const auto same_members = [&](const Json::Value& have, const Json::Value& want,
                                      const char* what) {
            for (auto it = want.begin(); it != want.end(); ++it) {
                const std::string name = it.name();
                const Json::Value* member = have.find(name.data(), name.data() + name.size());
                // As text: a register pair may read as a NaN, which equals nothing.
                tarvex_fuzz::check(member != nullptr && (*member == *it || writer.write(*member) ==
                                                                               writer.write(*it)),
                                   what);
                tarvex_fuzz::check(!member->hasComment(Json::commentBefore),
                                   "the rebuild leaves no comment of the host's on a member");
            }
        };
        constexpr const char* kAlerts = "AlertArray";
        Json::Value clean_doc = clean.json_data_;
        const Json::Value clean_alerts = clean_doc["AlertArray"];
        clean_doc.removeMember("AlertArray");
        same_members(*doc, clean_doc, "the rebuild writes every member over the host's edits");
        const Json::Value* alerts = doc->find(kAlerts, kAlerts + std::strlen(kAlerts));
        tarvex_fuzz::check(alerts != nullptr && alerts->isObject(),
                           "the rebuild leaves AlertArray an object");
        same_members(*alerts, clean_alerts, "the rebuild writes every AlertArray member");
    }
    const Json::Value& current = *doc;
    const int room = static_cast<int>(Json::FastWriter().write(current).size());
    check_801(bench, current,
              in.ConsumeBool() ? room : in.ConsumeIntegralInRange<int>(0, room + 64));
    return 0;
}
