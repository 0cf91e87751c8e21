// A site at the size a test machine holds: many units on several Modbus TCP lines with
// every output on, each round a burst of documents, rows, event lines and messages at
// once. Nothing of it may be dropped or fault, and the host must end with status 0.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <json/writer.h>

#include "e2e_support.h"
#include "servers.h"

namespace {

#if TARVEX_VIEW_SERVES_ROUTES
// Starts one simulator per line and one broker, runs the host once against them all, then checks
// its printed text, the files it left and its own message count. The simulators and broker are
// locals of the test, so they outlive the run.
TEST(SiteBurst, EveryOutputKeepsUpWithFortyEightUnitsOnFourLines) {
    constexpr int kLines = 4, kPerLine = 12, kRounds = 3;
    // A missing broker program fails the test here instead of skipping it.
    std::string why = outputs_test::missing_program("mosquitto", "mosquitto");
    ASSERT_TRUE(why.empty()) << why;
    e2e::Scratch scratch;
    outputs_test::Broker broker;
    ASSERT_TRUE(broker.start(scratch.path() / "broker", {}, why)) << why;
    std::vector<std::unique_ptr<e2e::Simulator>> sims;
    Json::Value config(Json::objectValue);
    std::set<unsigned int> ids;
    for (int l = 0; l < kLines; ++l) {
        const auto dir = scratch.path() / ("line" + std::to_string(l));
        e2e::fs::create_directories(dir);
        // Port 0 lets the system pick a free port for each line; port() gives it to the config
        // below.
        std::vector<std::string> options{"--tcp", "127.0.0.1:0"};
        for (int u = 1; u <= kPerLine; ++u) options.insert(options.end(), {"-u", std::to_string(u)});
        sims.push_back(std::make_unique<e2e::Simulator>());
        ASSERT_TRUE(sims.back()->start(dir, options, why)) << why;
        for (int u = 1; u <= kPerLine; ++u) {
            const unsigned int id = 1001 + static_cast<unsigned int>(l * kPerLine + u - 1);
            Json::Value d(Json::objectValue);
            d["data_id"] = id;
            d["tcp"] = sims.back()->port();
            d["serial"]["unit"] = u;
            config["devices"].append(d);
            ids.insert(id);
        }
    }
    {
        // The inner scope closes the stream, so the config is fully on disk before the host reads
        // it.
        std::ofstream f(scratch.path() / "site.json");
        f << Json::FastWriter().write(config);
    }
    const auto out = scratch.path() / "out";
    const e2e::RunResult r = e2e::run(
        {e2e::host_program(), "poll", "--plugin", e2e::plugin_path(), "--config",
         (scratch.path() / "site.json").string(), "--rounds", std::to_string(kRounds),
         "--interval-ms", "0", "--out", out.string(), "--events", (out / "events.jsonl").string(),
         "--http", "127.0.0.1:0", "--mqtt", broker.url()},
        scratch.path(), std::chrono::seconds(300));
    const std::string said = r.out + r.err;
    // Shows the last 4000 characters, where a stalled run stopped; the size test keeps the
    // unsigned subtraction from wrapping on shorter output.
    ASSERT_FALSE(r.timed_out) << said.substr(said.size() > 4000 ? said.size() - 4000 : 0);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
    EXPECT_EQ(said.find("outputs failed"), std::string::npos) << r.err.substr(0, 4000);
    EXPECT_EQ(said.find(" failed: "), std::string::npos) << r.err.substr(0, 4000);
    // Every device's every round told, and its document, rows and event lines there.
    const std::regex told(R"(^round (\d+)  data id (\d+)  \d)", std::regex::multiline);
    // A set of (round, id) pairs, so a line told twice cannot hide a missing one: 48 devices by 3
    // rounds must give 144.
    std::set<std::pair<int, unsigned int>> rounds;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), told);
         it != std::sregex_iterator(); ++it)
        rounds.insert({std::stoi((*it)[1]), static_cast<unsigned int>(std::stoul((*it)[2]))});
    EXPECT_EQ(rounds.size(), ids.size() * kRounds);
    for (const unsigned int id : ids) {
        const std::string doc = e2e::read_text(out / ("document-" + std::to_string(id) + ".json"));
        ASSERT_FALSE(doc.empty()) << id;
        EXPECT_TRUE(e2e::parse_json(doc).isMember("更新时间")) << id;
    }
    std::istringstream events(e2e::read_text(out / "events.jsonl"));
    std::size_t saves = 0;
    for (std::string line; std::getline(events, line);)
        if (line.find("\"call\":\"SaveDeviceHistory\"") != std::string::npos) ++saves;
    // Equality catches a repeated save as well as a lost one.
    EXPECT_EQ(saves, ids.size() * kRounds);
    const std::regex mqtt(R"(mqtt: (\d+) message\(s\) published, (\d+) dropped)");
    // The match points into said, which must stay alive and unchanged while m is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said, m, mqtt)) << said.substr(0, 2000);
    // A lower bound: at least one message per device and round, with room for others.
    EXPECT_GE(std::stoul(m[1]), ids.size() * kRounds);
    EXPECT_EQ(m[2], "0");
}
#endif

}  // namespace
