// The live view's REST API and events on their own: a fake data source (documents
// written by the test, history rows whose "record" is the document itself) behind the
// real server, asked over loopback.

#include <httplib.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "history.h"
#include "web/web_view.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned int kDevice = 1001;

// Seconds past 07:08:00 as the document writes the time, and as the history row does.
std::string doc_time(int second) {
    return "2026-3-5 7:" + std::to_string(8 + second / 60) + ":" + std::to_string(second % 60);
}
std::string row_time(int second) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-03-05 07:%02d:%02d", 8 + second / 60, second % 60);
    return buf;
}

std::string doc_at(int second, double volts) {
    return "{\"A面进线A相电压\":" + std::to_string(volts) +
           ",\"主路开关状态\":\"正常\",\"A面出线有功电能1\":4000000001,\"更新时间\":\"" +
           doc_time(second) + "\"}\n";
}

// A parse error is recorded as a test failure with the text shown, but does not end the calling
// test.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string why;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &why)) << text;
    return v;
}

class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time out of each
        // other's database.
        dir_ = fs::temp_directory_path() / ("tarvex-web-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::string error;
        ASSERT_TRUE(history_.open((dir_ / "history.db").string(), true, error)) << error;
    }
    void TearDown() override {
        // The server is stopped first: its decode callback captures this fixture, and it reads the
        // database in the directory removed next.
        view_.stop();
        fs::remove_all(dir_);
    }

    void save_row(int second, double volts) {
        const std::string doc = doc_at(second, volts);
        std::string error;
        ASSERT_TRUE(history_.save(kDevice, row_time(second),
                                  reinterpret_cast<const unsigned char*>(doc.data()),
                                  static_cast<unsigned int>(doc.size()), error))
            << error;
    }

    void start(bool allow_writes) {
        web::ViewOptions o;
        o.allow_writes = allow_writes;
        o.limits = limits_;
        o.history_path = (dir_ / "history.db").string();
        auto decoder = std::make_shared<int>(0);  // stands for the decoding devices
        decoder_ = decoder;
        o.decode = [this, decoder](unsigned int, const std::string& record,
                                   std::string& document, std::string&) {
            ++decoded_;
            document = record;
            return true;
        };
        std::string error;
        ASSERT_TRUE(view_.start(o, {{kDevice, "/dev/ttyS0", 1}, {1002, "/dev/ttyS0", 2}}, error))
            << error;
        const std::string url = view_.url();
        port_ = std::stoi(url.substr(url.rfind(':') + 1));
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(10, 0);
    }

    httplib::Result get(const std::string& path) { return client_->Get(path.c_str()); }
    // The rows saved before the start are read in the background.
    void wait_indexed() {
        for (int i = 0; i < 500; ++i) {
            if (parse(get("/api/devices")->body)["history_complete"].asBool()) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the history was not indexed";
    }
    std::string token() { return parse(get("/api/devices")->body)["token"].asString(); }

    httplib::Result post_write(const std::string& body, httplib::Headers headers) {
        return client_->Post("/api/devices/1001/write", headers, body, "application/json");
    }

    fs::path dir_;
    bench::History history_;
    web::WebView view_;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
    std::atomic<int> decoded_{0};
    std::weak_ptr<int> decoder_;
    web::ServerLimits limits_;
};

// A raw loopback socket, for what a well-behaved client never does.
class RawSocket {
public:
    explicit RawSocket(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawSocket() { ::close(fd_); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    bool connected() const { return connected_; }
    void send(const std::string& text) {
        (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // What arrived within `wait`; `closed` once the server ended the connection.
    std::string read(std::chrono::milliseconds wait, const std::string& until = "") {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) {
                closed = true;
                break;
            }
            if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
            if (!until.empty() && got_.find(until) != std::string::npos) break;
        }
        return got_;
    }
    bool closed = false;

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string got_;
};

std::int64_t at(int second) { return web::local_seconds(row_time(second)); }

TEST_F(WebViewTest, BadRequestsGetAClearRefusal) {
    save_row(0, 230.0);
    start(false);
    wait_indexed();
    view_.round_completed(kDevice, doc_at(0, 230.0));
    const std::string h = "/api/devices/1001/history?key=";
    const std::string v = h + "A面进线A相电压";
    const struct {
        std::string path;
        int status;
        const char* says;
    } cases[] = {
        {"/api/devices/9/document", 404, "no device with data id 9"},
        {"/api/devices/abc/history?key=x", 404, "no device with data id abc"},
        {"/api/devices/1002/document", 404, "has no document yet"},
        {"/api/devices/1001/history", 400, "needs ?key="},
        {h + "nope", 404, "has no signal"},
        {h + "主路开关状态", 400, "not a numeric signal"},
        {v + "&since=yesterday", 400, "whole seconds"},
        {v + "&since=-5", 400, "whole seconds"},
        {v + "&until=99999999999999999999", 400, "whole seconds"},
        {v + "&since=20&until=10", 400, "is after until"},
        {"/api/devices/1001/write", 404, "no such page"},
        {"/../etc/passwd", 404, "no such page"},
        {"/history.db", 404, "no such page"},
        {"/app.js/../index.html", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
    }
    // Every other site's name, even one that points at this address, is refused.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + std::to_string(port_),
                                                            "127.0.0.1:1", "localhost"}) {
        SCOPED_TRACE(host);
        auto r = client_->Get("/api/devices", {{"Host", host}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
    }
    auto ok = client_->Get("/", {{"Host", "localhost:" + std::to_string(port_)}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_NE(ok->body.find("/app.js"), std::string::npos);
}

TEST_F(WebViewTest, DocumentIsTheRoundsTextAsItIs) {
    start(false);
    const std::string doc = doc_at(3, 231.5);
    view_.round_completed(kDevice, doc);
    auto r = get("/api/devices/1001/document");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Byte for byte, including the final newline, so the document is not parsed and written out
    // again on its way.
    EXPECT_EQ(r->body, doc);

    // A round whose document could not be read is a failed one, not an empty page.
    view_.round_completed(1002, "");
    // Devices are listed in the order given to start(), so index 1 is device 1002.
    EXPECT_EQ(parse(get("/api/devices")->body)["devices"][1]["state"].asString(), "failed");

    view_.round_failed(kDevice, "read of 84 registers from 256: timeout");
    const Json::Value devices = parse(get("/api/devices")->body)["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["state"].asString(), "failed");
    EXPECT_TRUE(devices[0]["stale"].asBool());
    EXPECT_EQ(devices[0]["reason"].asString(), "read of 84 registers from 256: timeout");
    // The time is the update time inside the last good document, in its own spelling, and not the
    // time of the failure.
    EXPECT_EQ(devices[0]["time"].asString(), "2026-3-5 7:8:3");
    // A failed round leaves the last document to be read, marked stale above.
    EXPECT_EQ(get("/api/devices/1001/document")->body, doc);
}

TEST_F(WebViewTest, HistoryHasEveryRowInRangeDecodedOnce) {
    for (int s = 0; s < 10; ++s) save_row(s, 230.0 + s / 4.0);
    start(false);
    wait_indexed();
    auto r = get("/api/devices/1001/history?key=A面进线A相电压&since=" + std::to_string(at(2)) +
                 "&until=" + std::to_string(at(6)));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json::Value v = parse(r->body);
    EXPECT_EQ(v["key"].asString(), "A面进线A相电压");
    ASSERT_EQ(v["points"].size(), 5u);
    for (Json::ArrayIndex i = 0; i < 5; ++i) {
        EXPECT_EQ(v["points"][i][0].asInt64(), at(2 + static_cast<int>(i)));
        EXPECT_EQ(v["points"][i][1].asDouble(), 230.0 + (2 + i) / 4.0);
    }
    // A 32-bit counter keeps every digit.
    const Json::Value e =
        parse(get("/api/devices/1001/history?key=A面出线有功电能1&since=0")->body);
    ASSERT_EQ(e["points"].size(), 10u);
    EXPECT_EQ(e["points"][9][1].asUInt64(), 4000000001u);

    // A round after the start reaches the trend from the round itself (its row in the
    // database is not read again); no row is decoded twice.
    save_row(10, 240.0);
    view_.round_completed(kDevice, doc_at(10, 240.0));
    const Json::Value later =
        parse(get("/api/devices/1001/history?key=A面进线A相电压&since=0")->body);
    ASSERT_EQ(later["points"].size(), 11u);
    EXPECT_EQ(later["points"][10][1].asDouble(), 240.0);
    EXPECT_TRUE(later["complete"].asBool());
    EXPECT_EQ(decoded_.load(), 10);
    // The decoder (a plug-in device per unit) is let go of once the rows are read.
    EXPECT_TRUE(decoder_.expired());

    // A device with no row yet answers an empty trend for a signal its document has.
    view_.round_completed(1002, doc_at(1, 1.0));
    const Json::Value none = parse(get("/api/devices/1002/history?key=A面进线A相电压")->body);
    EXPECT_EQ(none["points"].size(), 0u);
}

// A row whose bytes changed after it was saved (its checksum no longer matches) is left
// out of the trend and said, never drawn as a reading.
TEST_F(WebViewTest, DamagedRowsStayOutOfTheTrend) {
    for (int s = 0; s < 4; ++s) save_row(s, 230.0 + s);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "history.db").string().c_str(), &db), SQLITE_OK);
    // Row 3's voltage 232 becomes 932, a digit flipped on the disk.
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE history SET record = CAST(replace(CAST(record AS TEXT), "
                           "'232.0', '932.0') AS BLOB) WHERE id = 3",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    start(false);
    wait_indexed();
    const Json::Value v =
        parse(get("/api/devices/1001/history?key=A面进线A相电压&since=0")->body);
    ASSERT_EQ(v["points"].size(), 3u);
    for (const Json::Value& p : v["points"]) EXPECT_LT(p[1].asDouble(), 240.0);
    EXPECT_NE(view_.trend_status().last_error.find("history row 3 is damaged"),
              std::string::npos)
        << view_.trend_status().last_error;
}

TEST_F(WebViewTest, EventsCarryEachRound) {
    start(false);
    std::string received;
    std::atomic<bool> enough{false}, give_up{false};
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(5, 0);
        c.Get("/events", [&](const char* data, std::size_t n) {
            received.append(data, n);
            // Up to the second device's last round, the only other to say 断开.
            const auto first = received.find("断开");
            enough = first != std::string::npos &&
                     received.find("断开", first + 1) != std::string::npos;
            return !enough.load() && !give_up.load();
        });
    });
    // The stream is open once it greets; rounds after that reach it.
    // Rounds 6 and 7 change a text and a list and then only the time, the same keys on
    // a second device, whose page must still get the whole document first.
    const auto with = [](int second, const std::string& state, const std::string& alerts) {
        return "{\"A面进线A相电压\":233.0,\"主路开关状态\":\"" + state +
               "\",\"AlertArray\":" + alerts + ",\"更新时间\":\"" + doc_time(second) + "\"}";
    };
    for (int i = 0; i < 100 && !enough; ++i) {
        std::this_thread::sleep_for(20ms);
        if (i == 10) {
            view_.round_completed(kDevice, doc_at(4, 232.0));
            view_.round_completed(kDevice, doc_at(5, 233.0));
            view_.round_failed(1002, "no answer");
            view_.round_completed(kDevice, with(6, "正常", "[]"));
            view_.round_completed(kDevice, with(7, "断开", "[{\"id\":1}]"));
            view_.round_completed(kDevice, with(8, "断开", "[{\"id\":1}]"));
            view_.round_completed(1002, with(8, "断开", "[{\"id\":1}]"));
        }
    }
    give_up = true;
    reader.join();
    const auto round = received.find("event: round\ndata: {\"device\":");
    ASSERT_NE(round, std::string::npos) << received;
    const auto line_end = received.find('\n', round + 13);
    const Json::Value first = parse(received.substr(round + 19, line_end - round - 19));
    EXPECT_EQ(first["device"]["id"].asUInt(), kDevice);
    EXPECT_EQ(first["document"]["A面进线A相电压"].asDouble(), 232.0);
    EXPECT_NE(received.find("\"reason\":\"no answer\""), std::string::npos) << received;
    // The next round of the same signals carries what changed, not the whole document.
    const auto second = received.find("event: round\ndata: ", line_end);
    ASSERT_NE(second, std::string::npos);
    const auto second_end = received.find('\n', second + 13);
    const Json::Value next = parse(received.substr(second + 19, second_end - second - 19));
    EXPECT_FALSE(next.isMember("document"));
    EXPECT_EQ(next["device"]["version"].asUInt(), first["device"]["version"].asUInt() + 1);
    const Json::Value& changes = next["changes"];
    EXPECT_EQ(changes.size(), 2u) << changes;
    EXPECT_EQ(changes["A面进线A相电压"].asDouble(), 233.0);
    EXPECT_EQ(changes["更新时间"].asString(), "2026-3-5 7:8:5");

    // Each later round of the device, by its version: the text and the list changed in
    // round 7, only the time in round 8; the other device's first round is whole.
    std::map<std::uint64_t, Json::Value> by_version;
    Json::Value other;
    for (auto at = received.find("event: round\ndata: "); at != std::string::npos;
         at = received.find("event: round\ndata: ", at + 1)) {
        const Json::Value e = parse(received.substr(at + 19, received.find('\n', at + 13) - at - 19));
        if (e["device"]["id"].asUInt() == kDevice) by_version[e["device"]["version"].asUInt64()] = e;
        if (e["device"]["id"].asUInt() == 1002 && e["device"]["state"] == "completed") other = e;
    }
    const std::uint64_t v5 = next["device"]["version"].asUInt64();
    ASSERT_EQ(by_version.count(v5 + 3), 1u) << received;
    EXPECT_TRUE(by_version[v5 + 1].isMember("document"));  // new keys: the whole document
    std::set<std::string> changed7, changed8;
    for (const auto& k : by_version[v5 + 2]["changes"].getMemberNames()) changed7.insert(k);
    for (const auto& k : by_version[v5 + 3]["changes"].getMemberNames()) changed8.insert(k);
    EXPECT_EQ(changed7, (std::set<std::string>{"主路开关状态", "AlertArray", "更新时间"}));
    EXPECT_EQ(changed8, (std::set<std::string>{"更新时间"}));
    EXPECT_EQ(by_version[v5 + 2]["changes"]["AlertArray"][0]["id"].asInt(), 1);
    ASSERT_TRUE(other.isMember("document")) << received;
    EXPECT_EQ(other["document"]["主路开关状态"].asString(), "断开");
}

TEST_F(WebViewTest, WritesNeedTheFlagTheTokenAndThisSite) {
    start(false);
    auto off = post_write(R"({"address":424,"values":[31]})", {});
    ASSERT_TRUE(off);
    // With writes switched off the request is refused, and the answer names the option that turns
    // them on.
    EXPECT_EQ(off->status, 403);
    EXPECT_NE(off->body.find("--allow-writes"), std::string::npos);
}

TEST_F(WebViewTest, WritesRunOnThePollThreadAndTellTheOutcome) {
    start(true);
    const std::string t = token();
    ASSERT_EQ(t.size(), 32u);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    const struct {
        const char* name;
        std::string body;
        httplib::Headers headers;
        int status;
    } refused[] = {
        {"no token", R"({"address":424,"values":[31]})", {}, 403},
        {"wrong token", R"({"address":424,"values":[31]})", {{"X-Tarvex-Token", t + "0"}}, 403},
        {"another site",
         R"({"address":424,"values":[31]})",
         {{"X-Tarvex-Token", t}, {"Origin", "http://evil.example"}},
         403},
        {"not JSON", "address=424", {{"X-Tarvex-Token", t}}, 400},
        {"no values", R"({"address":424,"values":[]})", {{"X-Tarvex-Token", t}}, 400},
        {"value too big", R"({"address":424,"values":[65536]})", {{"X-Tarvex-Token", t}}, 400},
        {"past the last register",
         R"({"address":65535,"values":[1,2]})",
         {{"X-Tarvex-Token", t}},
         400},
        {"an address past every integer",
         R"({"address":18446744073709551615,"values":[1]})",
         {{"X-Tarvex-Token", t}},
         400},
        {"a value past every integer",
         R"({"address":424,"values":[18446744073709551615]})",
         {{"X-Tarvex-Token", t}},
         400},
        {"a negative huge value",
         R"({"address":424,"values":[-9223372036854775808]})",
         {{"X-Tarvex-Token", t}},
         400},
        {"a fraction", R"({"address":424.5,"values":[1]})", {{"X-Tarvex-Token", t}}, 400},
        {"an exponent past double",
         R"({"address":1e400,"values":[1]})",
         {{"X-Tarvex-Token", t}},
         400},
        {"nested 5000 deep",
         std::string(5000, '[') + std::string(5000, ']'),
         {{"X-Tarvex-Token", t}},
         400},
        {"nested inside the values",
         R"({"address":424,"values":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
         {{"X-Tarvex-Token", t}},
         400},
        {"a body of 20 KB",
         R"({"address":424,"values":[1],"pad":")" + std::string(20000, 'x') + "\"}",
         {{"X-Tarvex-Token", t}},
         413},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = post_write(c.body, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_NE(r->body.find("\"error\":"), std::string::npos) << r->body;
    }

    // The poll loop: between rounds it runs what the page asked for.
    std::atomic<bool> polling{true};
    std::thread::id ran_on;
    web::WriteRequest seen;
    std::thread poll([&] {
        while (polling) {
            view_.run_writes([&](const web::WriteRequest& w) {
                ran_on = std::this_thread::get_id();
                seen = w;
                return web::WriteResult{3, ""};
            });
            std::this_thread::sleep_for(10ms);
        }
    });
    const std::thread::id poll_id = poll.get_id();
    auto r = post_write(R"({"address":344,"values":[17264,32768]})",
                        {{"X-Tarvex-Token", t}, {"Origin", origin}});
    polling = false;
    poll.join();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json::Value v = parse(r->body);
    EXPECT_EQ(v["code"].asInt(), 210);
    EXPECT_EQ(v["outcome"].asInt(), 3);
    EXPECT_EQ(v["result"].asString(), "mismatched");
    EXPECT_EQ(ran_on, poll_id);
    EXPECT_EQ(seen.address, 344);
    EXPECT_EQ(seen.values, (std::vector<std::uint16_t>{17264, 32768}));

    // A write that could not go out (the line is down) says it was not sent.
    std::thread down([&] {
        for (int i = 0; i < 200; ++i) {
            view_.run_writes([](const web::WriteRequest&) {
                return web::WriteResult{-1, "line /dev/ttyS0 is down (reopening)"};
            });
            std::this_thread::sleep_for(10ms);
        }
    });
    auto unsent = post_write(R"({"address":424,"values":[31]})", {{"X-Tarvex-Token", t}});
    down.join();
    ASSERT_TRUE(unsent);
    EXPECT_EQ(unsent->status, 503) << unsent->body;
    const Json::Value u = parse(unsent->body);
    EXPECT_FALSE(u["sent"].asBool());
    EXPECT_NE(u["error"].asString().find("not sent"), std::string::npos);
    EXPECT_NE(u["error"].asString().find("is down"), std::string::npos);

    // Once polling has ended nothing would run a write: it is refused at once.
    view_.stop();
    EXPECT_FALSE(post_write(R"({"address":424,"values":[31]})", {{"X-Tarvex-Token", t}}));
}

TEST_F(WebViewTest, StreamsBeyondTheCapAreRefusedAndSlowRequestsCut) {
    limits_.max_streams = 3;
    limits_.read_timeout_s = 1;
    start(false);
    const std::string events =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawSocket>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<RawSocket>(port_));
        streams.back()->send(events);
        EXPECT_NE(streams.back()->read(2000ms, "event: hello").find("event: hello"),
                  std::string::npos);
    }
    RawSocket refused(port_);
    refused.send(events);
    const std::string answer = refused.read(2000ms, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("Retry-After"), std::string::npos);

    // A request that trickles in a header line at a time, and a socket that says nothing,
    // are cut at the read timeout; the page and the API answer all the while.
    RawSocket slow(port_), silent(port_);
    ASSERT_TRUE(slow.connected() && silent.connected());
    slow.send("GET / HTTP/1.1\r\n");
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < 40 && !slow.closed; ++i) {
        slow.send("X-Slow: " + std::to_string(i) + "\r\n");
        slow.read(100ms);
        auto r = get("/api/devices");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    const auto lasted = std::chrono::steady_clock::now() - begun;
    EXPECT_TRUE(slow.closed);
    EXPECT_GE(lasted, 900ms);
    EXPECT_LT(lasted, 3500ms);
    silent.read(1000ms);
    EXPECT_TRUE(silent.closed);
    EXPECT_GE(view_.server_figures().timed_out, 2u);
    // The streams that were let in are still served (keep-alives every few seconds).
    EXPECT_NE(streams[0]->read(3000ms, "event: tick").find("event: tick"), std::string::npos);
}

TEST_F(WebViewTest, FilesAreCachedAndAnswersCompressed) {
    for (int s = 0; s < 200; ++s) save_row(s, 230.0 + s);
    start(false);
    wait_indexed();
    auto first = client_->Get("/app.js", {{"Accept-Encoding", "br"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->get_header_value("Content-Encoding"), "br");
    const std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    auto again = client_->Get("/app.js", {{"Accept-Encoding", "br"}, {"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
    auto plain = client_->Get("/app.js", {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
    EXPECT_NE(plain->get_header_value("ETag"), etag);
    EXPECT_NE(plain->body.find("tarvexView"), std::string::npos);

    for (const char* enc : {"br", "gzip"}) {
        auto h = client_->Get("/api/devices/1001/history?key=A面进线A相电压&since=0",
                              {{"Accept-Encoding", enc}});
        ASSERT_TRUE(h);
        EXPECT_EQ(h->status, 200);
        EXPECT_EQ(h->get_header_value("Content-Encoding"), enc);
    }
}

TEST_F(WebViewTest, HistoryAnswersAtMostThePointsAskedWithGapsAsGaps) {
    // Rows a second apart, then a silence of 40 s, then rows again.
    for (int s = 0; s < 30; ++s) save_row(s, 230.0 + s % 7);
    start(false);
    wait_indexed();
    for (int s = 0; s < 20; ++s) view_.round_completed(kDevice, doc_at(70 + s % 30, 220.0 + s));
    const std::string h =
        "/api/devices/1001/history?key=A面进线A相电压&since=" + std::to_string(at(0)) +
        "&until=" + std::to_string(at(89));
    const Json::Value all = parse(get(h)->body);
    // Every row, and one gap between the two runs.
    ASSERT_EQ(all["points"].size(), 30u + 20u + 1u) << all;
    std::size_t gaps = 0;
    for (const auto& p : all["points"])
        if (p[1].isNull()) ++gaps;
    EXPECT_EQ(gaps, 1u);
    EXPECT_TRUE(all["points"][30][1].isNull()) << all["points"][30];

    const Json::Value few = parse(get(h + "&points=10")->body);
    ASSERT_LE(few["points"].size(), 10u);
    ASSERT_GE(few["points"].size(), 3u);
    EXPECT_GE(few["step"].asInt(), 9);
    double low = 1e9, high = -1e9;
    for (const auto& p : few["points"]) {
        if (p[1].isNull()) continue;
        ASSERT_TRUE(p.size() == 2 || p.size() == 4) << p;
        const double lo = p[1].asDouble(), hi = p[p.size() - 1].asDouble();
        if (p.size() == 4) {
            EXPECT_LE(lo, p[2].asDouble());
            EXPECT_LE(p[2].asDouble(), hi);
        }
        low = std::min(low, lo);
        high = std::max(high, hi);
    }
    // The buckets keep the extremes of the rows they merge.
    EXPECT_EQ(low, 220.0);
    EXPECT_EQ(high, 239.0);
    EXPECT_EQ(get(h + "&points=1")->status, 400);
    EXPECT_EQ(get(h + "&points=many")->status, 400);
}

TEST(HistoryIndexBound, MemoryStaysFixedWhateverTheRows) {
    web::IndexShape shape;
    shape.raw_rows = 64;
    shape.minutes = 32;
    shape.quarters = 16;
    shape.whole = 16;
    web::HistoryIndex index("", {kDevice}, {}, shape);
    std::string doc = "{\"a\":1.5,\"b\":2,\"c\":\"正常\",\"AlertArray\":{\"c\":false}}";
    std::size_t filled = 0;
    const std::int64_t t0 = 1700000000;
    for (std::int64_t i = 0; i < 400000; ++i) {
        const std::string row =
            "{\"a\":" + std::to_string(i % 100) + ",\"b\":" + std::to_string(i) + "}";
        ASSERT_TRUE(index.add_text(kDevice, t0 + i * 10, row));
        if (i == 100000) filled = index.memory_bytes(kDevice);
    }
    EXPECT_EQ(index.memory_bytes(kDevice), filled);
    EXPECT_TRUE(index.add_text(kDevice, t0 + 4000000, doc));
    EXPECT_FALSE(index.add_text(kDevice, t0 + 4000001, "{\"a\":"));
    // The whole history, still: its first row and its last, in at most the points asked.
    std::string json;
    ASSERT_EQ(index.points(kDevice, "b", 0, t0 + 5000000, 100, json),
              web::HistoryIndex::Answer::ok);
    const Json::Value v = parse(json);
    ASSERT_LE(v["points"].size(), 100u);
    ASSERT_GE(v["points"].size(), 8u);
    EXPECT_EQ(v["points"][0][1].asDouble(), 0.0);
    const Json::Value& last = v["points"][v["points"].size() - 1];
    EXPECT_EQ(last[1].asDouble(), 2.0);
    EXPECT_EQ(index.points(kDevice, "c", 0, t0, 100, json), web::HistoryIndex::Answer::not_numeric);
    EXPECT_EQ(index.points(kDevice, "zzz", 0, t0, 100, json),
              web::HistoryIndex::Answer::unknown_key);
}

// A document of the unit's size (about 950 numeric members, energy counters among them)
// with every tier full: the bound a device's trends are held to.
TEST(HistoryIndexBound, AFullDocumentStaysUnder64MB) {
    web::HistoryIndex index("", {kDevice}, {});
    const std::int64_t t0 = 1700000000;
    std::size_t at_full = 0;
    for (int i = 0; i < 5000; ++i) {
        std::string doc = "{";
        for (int k = 0; k < 950; ++k) {
            // Every 16th member a counter past single precision.
            const double v = k % 16 == 0 ? 4000000000.0 + i : 230.0 + (i + k) % 50 / 10.0 + 0.01;
            doc += "\"signal" + std::to_string(k) + "\":" + std::to_string(v) + ",";
        }
        doc += "\"更新时间\":\"x\"}";
        ASSERT_TRUE(index.add_text(kDevice, t0 + i * 900, doc));
        if (i == 4000) at_full = index.memory_bytes(kDevice);
    }
    EXPECT_LT(index.memory_bytes(kDevice), 64u << 20);
    EXPECT_EQ(index.memory_bytes(kDevice), at_full);
    // The bound the trend memory is planned with holds.
    EXPECT_LE(index.memory_bytes(kDevice), web::full_bytes(web::IndexShape{}, 1, 950));
}

// The trends of many devices are fitted to the memory given for all: each tier shorter
// by the same share, none below 16 entries; few devices keep the whole shape.
TEST(HistoryIndexBound, ManyDevicesShareTheTrendMemory) {
    const web::IndexShape full;
    constexpr std::uint64_t kGiB = 1ULL << 30;
    const web::IndexShape few = web::shape_within(full, kGiB, 10, 1018);
    EXPECT_EQ(few.raw_rows, full.raw_rows);
    EXPECT_EQ(few.whole, full.whole);
    for (const std::size_t devices : {11u, 64u, 200u}) {
        const web::IndexShape s = web::shape_within(full, kGiB, devices, 1018);
        EXPECT_LE(web::full_bytes(s, devices, 1018), kGiB) << devices;
        EXPECT_LT(s.raw_rows, full.raw_rows) << devices;
        EXPECT_NEAR(static_cast<double>(s.minutes) / full.minutes,
                    static_cast<double>(s.raw_rows) / full.raw_rows, 0.01)
            << devices;
    }
    const web::IndexShape tiny = web::shape_within(full, 16u << 20, 500, 1018);
    EXPECT_EQ(tiny.raw_rows, 16u);
    EXPECT_EQ(tiny.whole, 16u);
}

// A site's share of the default trend memory (1 GiB for 256 units: 4 MiB a device), with
// units' documents and a year of rows, every tier full and the whole history widened
// many times: what the index holds stays within the share, and the count the view reads
// between rounds follows the rows.
TEST(HistoryIndexBound, ASitesYearStaysInItsShareOfTheTrendMemory) {
    constexpr std::size_t kDevices = 4, kSignals = 1018;
    constexpr std::uint64_t kShare = (1ULL << 30) / 256 * kDevices;
    const web::IndexShape shape = web::shape_within({}, kShare, kDevices, kSignals);
    ASSERT_LT(shape.raw_rows, web::IndexShape{}.raw_rows);
    std::set<unsigned int> ids;
    for (unsigned int d = 0; d < kDevices; ++d) ids.insert(kDevice + d);
    web::HistoryIndex index("", ids, {}, shape);
    const std::int64_t t0 = 1700000000;
    // Rows a second apart, then a minute, a quarter-hour and days: each tier fills.
    std::vector<std::int64_t> times;
    std::int64_t t = t0;
    for (const auto& [count, step] : std::vector<std::pair<int, std::int64_t>>{
             {int(shape.raw_rows) + 10, 1},
             {int(shape.minutes) + 10, 60},
             {int(shape.quarters) + 10, 900},
             {400, 86400}})
        for (int i = 0; i < count; ++i) times.push_back(t += step);
    ASSERT_GT(times.back() - t0, 365 * 86400);
    std::size_t after_half = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        for (unsigned int d = 0; d < kDevices; ++d) {
            std::string doc = "{";
            for (std::size_t k = 0; k < kSignals; ++k) {
                const double v = k % 16 == 0 ? 4000000000.0 + double(i)
                                             : 230.0 + double((i + k) % 50) / 10.0 + 0.01;
                doc += "\"A面第" + std::to_string(k) + "路输出有功功率\":" + std::to_string(v) + ",";
            }
            doc += "\"更新时间\":\"x\"}";
            ASSERT_TRUE(index.add_text(kDevice + d, times[i], doc));
        }
        if (i == times.size() - 100) after_half = index.memory_bytes();
    }
    EXPECT_LE(index.memory_bytes(), kShare);
    EXPECT_EQ(index.memory_bytes(), after_half);
    std::size_t each = 0;
    for (unsigned int d = 0; d < kDevices; ++d) each += index.memory_bytes(kDevice + d);
    EXPECT_EQ(each, index.memory_bytes());
    std::string json;
    EXPECT_EQ(index.points(kDevice, "A面第1路输出有功功率", 0, times.back(), 100, json),
              web::HistoryIndex::Answer::ok);
}

// Rounds that come while an existing history is still being read are held in a bound of
// bytes, their names shared: hundreds of full documents fit where a few dozen did, the
// oldest go first and are counted, and the rest reach the trend once the rows are in.
TEST(HistoryIndexBound, LiveRoundsHeldAtStartStayInTheirBytes) {
    const fs::path dir =
        fs::temp_directory_path() / ("tarvex-index-held-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "history.db").string();
    std::string error;
    {
        bench::History h;
        ASSERT_TRUE(h.open(path, true, error)) << error;
        const std::string row = "{\"signal0\":1}";
        ASSERT_TRUE(h.save(kDevice, row_time(0), reinterpret_cast<const unsigned char*>(row.data()),
                           static_cast<unsigned int>(row.size()), error))
            << error;
    }
    web::IndexShape shape;
    shape.live_backlog_bytes = 4u << 20;
    web::HistoryIndex index(path, {kDevice},
                            [](unsigned int, const std::string& record, std::string& document,
                               std::string&) {
                                document = record;
                                return true;
                            },
                            shape);
    ASSERT_TRUE(index.open(error)) << error;
    Json::Value doc(Json::objectValue);
    for (int k = 0; k < 950; ++k) doc["A面出线电流" + std::to_string(k)] = 1.0;
    doc["更新时间"] = "x";
    constexpr int kRounds = 1000;
    const std::int64_t t0 = at(1);
    for (int i = 0; i < kRounds; ++i) {
        doc["A面出线电流0"] = i;
        index.add_live(kDevice, t0 + i, doc);
    }
    // About 7.6 KB a round: some 550 of them fit in 4 MiB (with every name, about 60).
    const std::uint64_t dropped = index.live_dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, 600u);
    ASSERT_TRUE(index.backfill(100));
    EXPECT_EQ(index.rows(), 1 + kRounds - dropped);
    std::string json;
    ASSERT_EQ(index.points(kDevice, "A面出线电流0", t0, t0 + kRounds, 5000, json),
              web::HistoryIndex::Answer::ok);
    const Json::Value v = parse(json);
    ASSERT_GT(v["points"].size(), 0u);
    // The newest survive: the last round's value is the last point.
    EXPECT_EQ(v["points"][v["points"].size() - 1][1].asInt(), kRounds - 1);
    fs::remove_all(dir);
}

TEST(WebViewStart, ServesWritesOnLoopbackOnly) {
    // The wildcard addresses of IPv4 and IPv6 listen on every interface. Together with
    // allow_writes, start() must fail, and its error must mention loopback.
    for (const char* address : {"0.0.0.0", "::"}) {
        SCOPED_TRACE(address);
        web::WebView view;
        web::ViewOptions o;
        o.address = address;
        o.allow_writes = true;
        std::string error;
        EXPECT_FALSE(view.start(o, {{kDevice, "/dev/ttyS0", 1}}, error));
        EXPECT_NE(error.find("loopback"), std::string::npos) << error;
    }
}

}  // namespace
