// The hypervisor's server: the page and its assets over HTTP, console sessions over WebSocket,
// trust (token, Origin, Host), limits, and the nodes told about consoles. HypervisorThreadsTest
// holds the cases where other threads send, replace the service or destroy the server meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/nimbo/KernelTestNodes.h"
#include "support/WebSocketTestClient.h"

namespace {

using KernelTest::kTimeout;
using Session = std::shared_ptr<Nimbo::ConsoleSession>;
using Strings = std::vector<std::string>;
using TarnTest::HttpGet;
using TarnTest::HttpRaw;
using TarnTest::HttpRequest;
using TarnTest::WebSocketTestClient;

constexpr const char* kPage = "<!doctype html><title>console</title>";

// Waits, without a fixed pause, until `ready` holds or the generous timeout ran out.
bool Eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A console service that serves one page, echoes text ("echo:<text>") unless told otherwise, and
// records what it is called with: "open <id>", "text <id> <text>", "close <id>".
class FakeService : public Nimbo::ConsoleService {
public:
    void OnOpen(const Session& session) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            events_.push_back("open " + std::to_string(session->GetId()));
            sessions_.push_back(session);
            if (!session->IsOpen()) closedInCall_ = true;
        }
        changed_.notify_all();
        if (onOpen) onOpen(session);
    }
    void OnText(const Session& session, const std::string& text) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            events_.push_back("text " + std::to_string(session->GetId()) + " " + text);
        }
        changed_.notify_all();
        if (onText) {
            onText(session, text);
        } else {
            session->Send("echo:" + text);
        }
    }
    void OnClose(const Session& session) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            events_.push_back("close " + std::to_string(session->GetId()));
            if (session->IsOpen()) closedInCall_ = true;  // must already read as closed
        }
        changed_.notify_all();
    }
    bool FindAsset(const std::string& path, std::string& type, std::string& body) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            assetPaths_.push_back(path);
        }
        if (path == "/boom") throw std::runtime_error("asset store broken");
        if (path != "/") return false;
        type = "text/html; charset=utf-8";
        body = kPage;
        return true;
    }

    // Blocks until `count` events starting with `kind` were recorded.
    bool WaitFor(const std::string& kind, std::size_t count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, kTimeout, [&] { return CountLocked(kind) >= count; });
    }
    std::size_t Count(const std::string& kind) {
        std::lock_guard<std::mutex> hold(mutex_);
        return CountLocked(kind);
    }
    Strings Events() {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }
    std::vector<Session> Sessions() {
        std::lock_guard<std::mutex> hold(mutex_);
        return sessions_;
    }
    Strings AssetPaths() {
        std::lock_guard<std::mutex> hold(mutex_);
        return assetPaths_;
    }
    // Every opened session closed exactly once, after it opened, and nothing else was odd.
    bool OpensAndClosesPair() {
        std::lock_guard<std::mutex> hold(mutex_);
        std::set<std::string> open;
        std::set<std::string> closed;
        for (const std::string& event : events_) {
            const std::string id = event.substr(event.find(' ') + 1);
            if (event.rfind("open ", 0) == 0 && !open.insert(id).second) return false;
            if (event.rfind("close ", 0) == 0) {
                if (open.count(id) == 0 || !closed.insert(id).second) return false;
            }
        }
        return open == closed && !closedInCall_;
    }

    std::function<void(const Session&)> onOpen;  // set before the server runs
    std::function<void(const Session&, const std::string&)> onText;

private:
    std::size_t CountLocked(const std::string& kind) const {
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(),
                          [&](const std::string& e) { return e.rfind(kind + " ", 0) == 0; }));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Strings events_;
    std::vector<Session> sessions_;
    Strings assetPaths_;
    bool closedInCall_ = false;
};

// Records the published errors ("<source>: <message>") and monitor lines ("<node>|<text>"),
// whichever thread publishes them, and restores the defaults afterwards.
class HypervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Nimbo::PrivateServices::SetErrorListener(
            [this](const ZelUnicodeString& message, const ZelUnicodeString& source) {
                std::lock_guard<std::mutex> hold(logMutex_);
                errors_.push_back(source.str() + ": " + message.str());
            });
        Nimbo::PrivateServices::SetMonitorListener(
            [this](const ZelUnicodeString& node, const ZelUnicodeString& text, long) {
                std::lock_guard<std::mutex> hold(logMutex_);
                monitor_.push_back(node.str() + "|" + text.str());
            });
    }
    void TearDown() override {
        Nimbo::PrivateServices::SetErrorListener(nullptr);
        Nimbo::PrivateServices::SetMonitorListener(nullptr);
    }

    static Nimbo::HypervisorSettings AnyPort() {
        return Nimbo::HypervisorSettings().SetWebSocketPort(0);
    }
    // A started hypervisor listening on a port of the system's choice, served by `service`.
    std::unique_ptr<Nimbo::Hypervisor> Serve(std::shared_ptr<Nimbo::ConsoleService> service,
                                             Nimbo::HypervisorSettings settings = AnyPort()) {
        auto hypervisor = std::make_unique<Nimbo::Hypervisor>(context_, settings);
        hypervisor->SetConsoleService(std::move(service));
        EXPECT_EQ(S_OK, hypervisor->Start());
        EXPECT_EQ(S_OK, hypervisor->ListenOnWebSocket());
        EXPECT_NE(0, hypervisor->GetPort());
        return hypervisor;
    }
    Strings Errors() {
        std::lock_guard<std::mutex> hold(logMutex_);
        return errors_;
    }
    Strings MonitorLines() {
        std::lock_guard<std::mutex> hold(logMutex_);
        return monitor_;
    }

    Nimbo::Context context_;
    std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();

private:
    std::mutex logMutex_;
    Strings errors_;
    Strings monitor_;
};

class HypervisorThreadsTest : public HypervisorTest {};

// --- HTTP ----------------------------------------------------------------------------------------

TEST_F(HypervisorTest, PageAndAssetsComeFromTheServiceWithProtectiveHeaders) {
    auto hypervisor = Serve(service_);
    const int port = hypervisor->GetPort();

    const TarnTest::HttpReply page = HttpGet(port, "/?token=ignored");
    EXPECT_EQ(200, page.status) << page.error;
    EXPECT_EQ(kPage, page.body);
    EXPECT_EQ("text/html; charset=utf-8", page.Header("content-type"));
    EXPECT_EQ("default-src 'self'; connect-src 'self'", page.Header("content-security-policy"));
    EXPECT_EQ("nosniff", page.Header("x-content-type-options"));
    EXPECT_EQ("no-store", page.Header("cache-control"));
    EXPECT_EQ("", page.Header("set-cookie"));  // no token, no cookie

    const TarnTest::HttpReply head = HttpRequest(port, "HEAD", "/");
    EXPECT_EQ(200, head.status) << head.error;
    EXPECT_EQ(std::to_string(std::string(kPage).size()), head.Header("content-length"));
    EXPECT_EQ("", head.body);

    struct Case {
        const char* method;
        const char* target;
        int status;
    };
    for (const Case& c :
         {Case{"GET", "/missing.js", 404}, Case{"HEAD", "/missing.js", 404}, Case{"POST", "/", 405},
          Case{"DELETE", "/", 405}, Case{"GET", "/ws", 426}, Case{"GET", "/boom", 500}}) {
        EXPECT_EQ(c.status, HttpRequest(port, c.method, c.target).status)
            << c.method << " " << c.target;
    }
    // The service sees paths without their query.
    const Strings paths = service_->AssetPaths();
    EXPECT_EQ("/", paths.front());
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/missing.js"), 2);
    EXPECT_EQ(Errors(), Strings{"Nimbo::Hypervisor: the console service's FindAsset threw "
                                "<asset store broken>"});
}

TEST_F(HypervisorTest, WithoutAServiceHttpIsUnavailableAndEveryMessageGetsAnError) {
    auto hypervisor = Serve(nullptr);
    const TarnTest::HttpReply page = HttpGet(hypervisor->GetPort(), "/");
    EXPECT_EQ(503, page.status);
    EXPECT_EQ("no console service\n", page.body);

    WebSocketTestClient client;
    ASSERT_TRUE(client.Connect(hypervisor->GetPort())) << client.ClosedReason();
    for (const char* text : {"{\"id\":1,\"op\":\"nodes\"}", "not even JSON"}) {
        ASSERT_TRUE(client.SendText(text));
        EXPECT_EQ(R"({"id":null,"ok":false,"error":"no console service"})", client.ReceiveText());
    }
}

// --- Sessions ------------------------------------------------------------------------------------

TEST_F(HypervisorTest, TextFramesReachTheServiceAndBinaryFramesAreRefused) {
    auto hypervisor = Serve(service_);
    WebSocketTestClient client;
    ASSERT_TRUE(client.Connect(hypervisor->GetPort(), "/ws?client=test")) << client.ClosedReason();
    EXPECT_EQ(101, client.HandshakeReply().status);
    ASSERT_TRUE(client.SendText("hello"));
    EXPECT_EQ("echo:hello", client.ReceiveText());
    ASSERT_TRUE(client.SendBinary(std::string("\x00\x01", 2)));
    EXPECT_EQ(R"({"id":null,"ok":false,"error":"text frames only"})", client.ReceiveText());
    ASSERT_TRUE(client.SendText(""));  // an empty frame is a message too
    EXPECT_EQ("echo:", client.ReceiveText());
    client.Close();
    ASSERT_TRUE(service_->WaitFor("close", 1));
    const std::string id = std::to_string(service_->Sessions().at(0)->GetId());
    EXPECT_EQ(service_->Events(),
              (Strings{"open " + id, "text " + id + " hello", "text " + id + " ", "close " + id}));
}

// Each session, however it ends (closed by the client, dropped, closed by the service, or still
// open when the hypervisor goes), opens once and closes once, with an id of its own.
TEST_F(HypervisorTest, EverySessionOpensAndClosesOnce) {
    service_->onText = [](const Session& session, const std::string& text) {
        if (text == "bye") {
            session->Send("bye to you");
            session->Close();
        }
    };
    auto hypervisor = Serve(service_);
    const int port = hypervisor->GetPort();
    WebSocketTestClient closing, dropping, dismissed, staying;
    for (WebSocketTestClient* client : {&closing, &dropping, &dismissed, &staying}) {
        ASSERT_TRUE(client->Connect(port)) << client->ClosedReason();
    }
    ASSERT_TRUE(service_->WaitFor("open", 4));
    closing.Close();
    dropping.Drop();
    ASSERT_TRUE(dismissed.SendText("bye"));
    EXPECT_EQ("bye to you", dismissed.ReceiveText());  // queued frames go out before the close
    EXPECT_TRUE(dismissed.WaitForClose());
    EXPECT_EQ(1000, dismissed.CloseCode());
    ASSERT_TRUE(service_->WaitFor("close", 3));
    EXPECT_TRUE(staying.IsOpen());
    hypervisor.reset();
    EXPECT_EQ(4u, service_->Count("close"));
    EXPECT_TRUE(service_->OpensAndClosesPair());
    std::set<std::uint64_t> ids;
    for (const Session& session : service_->Sessions()) {
        ids.insert(session->GetId());
        EXPECT_FALSE(session->IsOpen());
        EXPECT_FALSE(session->Send("too late"));
        session->Close();  // harmless once closed, also with the server gone
    }
    EXPECT_EQ(4u, ids.size());
}

TEST_F(HypervisorTest, AServiceThatThrowsLosesThatSessionOnly) {
    service_->onText = [](const Session& session, const std::string& text) {
        if (text == "throw") throw std::runtime_error("broken handler");
        session->Send("echo:" + text);
    };
    auto hypervisor = Serve(service_);
    WebSocketTestClient victim, bystander;
    ASSERT_TRUE(victim.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(bystander.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(victim.SendText("throw"));
    EXPECT_TRUE(victim.WaitForClose());
    EXPECT_EQ(1011, victim.CloseCode());  // internal error
    ASSERT_TRUE(service_->WaitFor("close", 1));
    EXPECT_EQ(Errors(),
              Strings{"Nimbo::Hypervisor: the console service's OnText threw <broken handler>"});
    ASSERT_TRUE(bystander.SendText("still here"));
    EXPECT_EQ("echo:still here", bystander.ReceiveText());
}

// An exception that escapes the server's handlers (here, from a listener of published errors)
// unwinds its loop, which carries on: the session it cost still ends, its OnClose called and its
// handle closed, also once the server is gone.
TEST_F(HypervisorTest, ASessionLostToAnEscapedExceptionStillEnds) {
    struct Heard {
        std::mutex mutex;
        Strings texts;
    };
    auto heard = std::make_shared<Heard>();
    Nimbo::PrivateServices::SetErrorListener(
        [heard](const ZelUnicodeString& message, const ZelUnicodeString& source) {
            std::lock_guard<std::mutex> hold(heard->mutex);
            heard->texts.push_back(source.str() + ": " + message.str());
            if (heard->texts.size() == 1) throw std::runtime_error("listener broken");
        });
    std::atomic<bool> first{true};
    service_->onOpen = [&first](const Session&) {
        if (first.exchange(false)) throw std::runtime_error("open fails");
    };
    auto hypervisor = Serve(service_);
    WebSocketTestClient lost, next;
    ASSERT_TRUE(lost.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(service_->WaitFor("close", 1));
    const Session session = service_->Sessions().at(0);
    EXPECT_FALSE(session->IsOpen());
    EXPECT_TRUE(lost.WaitForClose());

    ASSERT_TRUE(next.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(next.SendText("still"));
    EXPECT_EQ("echo:still", next.ReceiveText());
    hypervisor.reset();
    EXPECT_FALSE(session->Send("late"));
    EXPECT_TRUE(service_->OpensAndClosesPair());
    std::lock_guard<std::mutex> hold(heard->mutex);
    EXPECT_EQ(heard->texts,
              (Strings{"Nimbo::Hypervisor: the console service's OnOpen threw <open fails>",
                       "Nimbo::Hypervisor: the server's loop threw <listener broken>"}));
}

// --- Listening -----------------------------------------------------------------------------------

TEST_F(HypervisorTest, ListensOnceStartedAndTellsWhere) {
    Nimbo::Hypervisor hypervisor(context_, AnyPort());
    EXPECT_EQ(E_FAIL, hypervisor.ListenOnWebSocket());  // not started
    EXPECT_EQ(0, hypervisor.GetPort());
    EXPECT_EQ("", hypervisor.GetUrl());
    ASSERT_EQ(S_OK, hypervisor.Start());
    EXPECT_EQ(S_FALSE, hypervisor.Start());
    ASSERT_EQ(S_OK, hypervisor.ListenOnWebSocket());
    EXPECT_EQ(S_FALSE, hypervisor.ListenOnWebSocket());
    const std::string url = "http://127.0.0.1:" + std::to_string(hypervisor.GetPort()) + "/";
    EXPECT_EQ(url, hypervisor.GetUrl());
    EXPECT_EQ(MonitorLines(), Strings{"hypervisor|console at " + url});
    EXPECT_TRUE(Errors().empty());
}

TEST_F(HypervisorTest, ATakenPortFailsWithTheReason) {
    auto first = Serve(service_);
    const std::string port = std::to_string(first->GetPort());
    Nimbo::Hypervisor second(context_, AnyPort().SetWebSocketPort(first->GetPort()));
    ASSERT_EQ(S_OK, second.Start());
    EXPECT_EQ(E_FAIL, second.ListenOnWebSocket());
    EXPECT_EQ(0, second.GetPort());
    EXPECT_EQ(Errors(), Strings{"Nimbo::Hypervisor: cannot listen on 127.0.0.1:" + port +
                                ": Address already in use"});
    EXPECT_EQ(200, HttpGet(first->GetPort(), "/").status);  // the first one serves on
}

TEST_F(HypervisorTest, AddressesOffLoopbackNeedAToken) {
    struct Case {
        const char* address;
        const char* token;
        long result;
    };
    for (const Case& c : {Case{"0.0.0.0", "", E_INVALIDARG}, Case{"192.0.2.1", "", E_INVALIDARG},
                          Case{"example.org", "", E_INVALIDARG}, Case{"127.0.0.1", "", S_OK},
                          Case{"localhost", "", S_OK}, Case{"0.0.0.0", "secret", S_OK}}) {
        Nimbo::Hypervisor hypervisor(context_,
                                     AnyPort().SetAddress(c.address).SetAccessToken(c.token));
        ASSERT_EQ(S_OK, hypervisor.Start());
        EXPECT_EQ(c.result, hypervisor.ListenOnWebSocket()) << c.address;
    }
    EXPECT_EQ(Errors(),
              (Strings{"Nimbo::Hypervisor: cannot listen on 0.0.0.0:0 without an access token: "
                       "the address is not loopback",
                       "Nimbo::Hypervisor: cannot listen on 192.0.2.1:0 without an access token: "
                       "the address is not loopback",
                       "Nimbo::Hypervisor: cannot listen on example.org:0 without an access "
                       "token: the address is not loopback"}));
}

// --- Trust ---------------------------------------------------------------------------------------

TEST_F(HypervisorTest, ATokenIsRequiredOnEveryRequestAndUpgrade) {
    const std::string token = "s3cr+t/=&%x";
    const std::string encoded = "s3cr%2Bt%2F%3D%26%25x";
    for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
        auto hypervisor = Serve(service_, AnyPort().SetAddress(address).SetAccessToken(token));
        const int port = hypervisor->GetPort();
        struct Case {
            std::string target;
            TarnTest::Headers headers;
            int status;
        };
        const Case cases[] = {
            {"/", {}, 401},
            {"/?token=wrong", {}, 401},
            {"/?token=" + encoded.substr(0, encoded.size() - 1), {}, 401},
            {"/?token=" + encoded + "x", {}, 401},
            {"/", {{"Authorization", "Bearer wrong"}}, 401},
            {"/", {{"Authorization", "Basic " + token}}, 401},
            {"/", {{"Authorization", "Bearer " + token}}, 200},
            {"/", {{"Authorization", "bearer " + token}}, 200},
            {"/?token=" + encoded, {}, 200},
            {"/?lang=en&token=" + encoded, {}, 200},
        };
        for (const Case& c : cases) {
            const TarnTest::HttpReply reply = HttpGet(port, c.target, c.headers);
            EXPECT_EQ(c.status, reply.status) << address << " " << c.target;
            if (c.status == 401) {
                EXPECT_EQ("Bearer", reply.Header("www-authenticate"));
            }
        }
        WebSocketTestClient refused, byQuery, byHeader;
        EXPECT_FALSE(refused.Connect(port, "/ws"));
        EXPECT_EQ(401, refused.HandshakeReply().status);
        ASSERT_TRUE(byQuery.Connect(port, "/ws?token=" + encoded)) << byQuery.ClosedReason();
        ASSERT_TRUE(byHeader.Connect(port, "/ws", {{"Authorization", "Bearer " + token}}));
        ASSERT_TRUE(byQuery.SendText("in"));
        EXPECT_EQ("echo:in", byQuery.ReceiveText());
    }
    EXPECT_EQ(2u, service_->Count("text"));  // one session let in spoke on each server
}

// The page's own requests (its script, its style) carry no token: an answer to the token by
// query or header hands it back as a cookie of this port, which then carries it.
TEST_F(HypervisorTest, TheTokenIsKeptInACookieOfThePort) {
    const std::string token = "s3cr+t/=&%x;y z";
    auto hypervisor = Serve(service_, AnyPort().SetAccessToken(token));
    const int port = hypervisor->GetPort();
    const std::string name = "tarn_token_" + std::to_string(port);
    const std::string value = "s3cr+t/=&%25x%3By%20z";  // what a cookie cannot hold, escaped
    const std::string set = name + "=" + value + "; HttpOnly; SameSite=Strict; Path=/";
    EXPECT_EQ(set, HttpGet(port, "/?token=s3cr%2Bt%2F%3D%26%25x%3By%20z").Header("set-cookie"));
    EXPECT_EQ(set, HttpGet(port, "/", {{"Authorization", "Bearer " + token}}).Header("set-cookie"));

    struct Case {
        std::string target;
        TarnTest::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"/", {{"Cookie", name + "=" + value}}, 200},
        {"/", {{"Cookie", "theme=dark;" + name + " = \"" + value + "\" ;  other=1"}}, 200},
        {"/", {{"Cookie", name + "=wrong"}}, 401},
        {"/", {{"Cookie", "tarn_token_1=" + value}}, 401},  // another console's
        {"/", {{"Cookie", name + "x=" + value}}, 401},
        // A token given otherwise decides, right or wrong.
        {"/?token=wrong", {{"Cookie", name + "=" + value}}, 401},
        {"/", {{"Cookie", name + "=" + value}, {"Authorization", "Bearer wrong"}}, 401},
    };
    for (const Case& c : cases) {
        const TarnTest::HttpReply reply = HttpGet(port, c.target, c.headers);
        EXPECT_EQ(c.status, reply.status) << c.target << " " << c.headers.front().second;
        EXPECT_EQ("", reply.Header("set-cookie"));
    }
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    EXPECT_EQ(200, HttpRaw(port, "GET / HTTP/1.1\r\n" + host + "Cookie: theme=dark\r\nCookie: " +
                                     name + "=" + value + "\r\nConnection: close\r\n\r\n")
                       .status);
    WebSocketTestClient byCookie;
    ASSERT_TRUE(byCookie.Connect(port, "/ws", {{"Cookie", name + "=" + value}}));
    ASSERT_TRUE(byCookie.SendText("in"));
    EXPECT_EQ("echo:in", byCookie.ReceiveText());
}

// Another site's page may make the browser call the console, under the site's own name for this
// address (DNS rebinding) or with its own Origin: both are refused.
TEST_F(HypervisorTest, OriginAndHostMustNameThisServer) {
    auto hypervisor = Serve(service_, AnyPort().AddAllowedOrigin("http://tools.example:8080"));
    const int port = hypervisor->GetPort();
    const std::string p = ":" + std::to_string(port);
    struct Case {
        TarnTest::Headers headers;
        int status;
    };
    const Case cases[] = {
        {{}, 200},
        {{{"Origin", "http://127.0.0.1" + p}}, 200},
        {{{"Host", "localhost" + p}, {"Origin", "http://localhost" + p}}, 200},
        {{{"Host", "LocalHost" + p}, {"Origin", "http://localhost" + p}}, 200},
        {{{"Host", "[::1]" + p}, {"Origin", "http://[::1]" + p}}, 200},
        {{{"Origin", "http://tools.example:8080"}}, 200},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "https://127.0.0.1" + p}}, 403},
        {{{"Origin", "http://127.0.0.1:1"}}, 403},
        {{{"Host", "localhost" + p}, {"Origin", "http://127.0.0.1" + p}}, 403},
        {{{"Host", "evil.example" + p}}, 403},
        {{{"Host", "evil.example" + p}, {"Origin", "http://evil.example" + p}}, 403},
        {{{"Host", "127.0.0.1:1"}}, 403},
        {{{"Host", "127.0.0.1"}}, 403},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& header : c.headers) shown += header.first + ": " + header.second + "; ";
        EXPECT_EQ(c.status, HttpGet(port, "/", c.headers).status) << shown;
        WebSocketTestClient client;
        EXPECT_EQ(c.status == 200, client.Connect(port, "/ws", c.headers)) << shown;
        if (c.status != 200) {
            EXPECT_EQ(c.status, client.HandshakeReply().status) << shown;
        }
    }
}

// Bound to every address, the server is reached by whichever address of the machine; a literal
// address with the right port names it, any other name does not.
TEST_F(HypervisorTest, OnEveryAddressAnyLiteralAddressNamesTheServer) {
    auto hypervisor = Serve(service_, AnyPort().SetAddress("0.0.0.0").SetAccessToken("t"));
    const std::string p = ":" + std::to_string(hypervisor->GetPort());
    struct Case {
        std::string host;
        int status;
    };
    for (const Case& c :
         {Case{"192.0.2.7" + p, 200}, Case{"[2001:db8::1]" + p, 200}, Case{"0.0.0.0" + p, 200},
          Case{"127.0.0.1" + p, 200}, Case{"192.0.2.7:1", 403}, Case{"intranet.example" + p, 403},
          Case{"192.0.2" + p, 403}, Case{"[nonsense]" + p, 403}}) {
        EXPECT_EQ(c.status, HttpGet(hypervisor->GetPort(), "/?token=t", {{"Host", c.host}}).status)
            << c.host;
    }
}

// --- Limits --------------------------------------------------------------------------------------

TEST_F(HypervisorTest, AFrameAboveTheLimitClosesItsConnectionOnly) {
    auto hypervisor = Serve(service_, AnyPort().SetMaxMessageSize(1024));
    WebSocketTestClient big;
    ASSERT_TRUE(big.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(big.SendText(std::string(1024, 'a')));  // at the limit: fine
    EXPECT_EQ("echo:" + std::string(1024, 'a'), big.ReceiveText());
    big.SendText(std::string(4096, 'b'));
    EXPECT_TRUE(big.WaitForClose());
    EXPECT_EQ(1009, big.CloseCode()) << big.ClosedReason();  // message too big
    ASSERT_TRUE(service_->WaitFor("close", 1));
    EXPECT_EQ(1u, service_->Count("text"));

    // An HTTP request above the limit is refused too.
    EXPECT_EQ(413,
              HttpGet(hypervisor->GetPort(), "/", {{"X-Padding", std::string(2048, 'p')}}).status);

    WebSocketTestClient next;
    ASSERT_TRUE(next.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(next.SendText("small"));
    EXPECT_EQ("echo:small", next.ReceiveText());
}

// A request is judged on its header: a refused one is answered without waiting for the body it
// announces, and neither header nor body is read beyond a few kilobytes, whatever the message
// limit.
TEST_F(HypervisorTest, RequestsAreJudgedOnTheirHeaderAndKeptSmall) {
    auto hypervisor = Serve(service_, AnyPort().SetAccessToken("t"));
    const int port = hypervisor->GetPort();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const TarnTest::HttpReply refused =
        HttpRaw(port, "POST / HTTP/1.1\r\n" + host + "Content-Length: 8000\r\n\r\n",
                std::chrono::seconds(5));
    EXPECT_EQ(401, refused.status) << refused.error;
    EXPECT_EQ(
        413, HttpRaw(port, "POST /?token=t HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n")
                 .status);
    EXPECT_EQ(413, HttpGet(port, "/?token=t", {{"X-Padding", std::string(20 << 10, 'p')}}).status);
    // A small body is read, and the request answered.
    EXPECT_EQ(405,
              HttpRaw(port, "POST /?token=t HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello")
                  .status);
}

// A frame larger than the send limit goes out when nothing waits before it: the limit is there
// for a client that does not read, not against one large reply.
TEST_F(HypervisorTest, AReplyAboveTheSendLimitReachesAClientThatReads) {
    constexpr std::size_t kLarge = 1u << 20;
    service_->onText = [](const Session& session, const std::string& text) {
        session->Send(std::string(kLarge, 'L'));
        session->Send("after " + text);
    };
    auto hypervisor = Serve(service_, AnyPort().SetMaxQueuedBytes(64 << 10));
    WebSocketTestClient client;
    ASSERT_TRUE(client.Connect(hypervisor->GetPort()));
    for (const char* text : {"first", "second"}) {
        ASSERT_TRUE(client.SendText(text));
        const std::optional<std::string> large = client.ReceiveText();
        ASSERT_TRUE(large.has_value()) << client.ClosedReason();
        EXPECT_EQ(kLarge, large->size());
        EXPECT_EQ("after " + std::string(text), client.ReceiveText());
    }
    EXPECT_EQ(0u, service_->Count("close"));
}

// At the limit, a new connection takes the place of the one that has waited longest for its
// request, so that idle connections cannot keep consoles out; consoles never make way, and once
// every slot is one, newcomers are closed at once until one leaves.
TEST_F(HypervisorTest, IdleConnectionsMakeWayForNewOnesAndConsolesDoNot) {
    constexpr int kLimit = 4;
    auto hypervisor = Serve(service_, AnyPort().SetMaxConnections(kLimit));
    const int port = hypervisor->GetPort();
    std::vector<std::unique_ptr<WebSocketTestClient>> idle, consoles;
    for (int i = 0; i < kLimit; ++i) {
        idle.push_back(std::make_unique<WebSocketTestClient>());
        ASSERT_TRUE(idle.back()->Open(port));  // and says nothing
    }
    EXPECT_EQ(200, HttpGet(port, "/").status);
    for (int i = 0; i < kLimit; ++i) {
        consoles.push_back(std::make_unique<WebSocketTestClient>());
        ASSERT_TRUE(consoles.back()->Connect(port)) << i << ": " << consoles.back()->ClosedReason();
    }
    for (auto& client : idle) EXPECT_FALSE(client->Connect(port));

    WebSocketTestClient refused;
    EXPECT_FALSE(refused.Connect(port));
    for (auto& console : consoles) {
        ASSERT_TRUE(console->SendText("n"));
        EXPECT_EQ("echo:n", console->ReceiveText());
    }
    consoles.front()->Close();
    // The closed session is counted out as the server sees it go.
    ASSERT_TRUE(Eventually([&] {
        WebSocketTestClient later;
        return later.Connect(port) && later.SendText("again") &&
               later.ReceiveText() == std::string("echo:again");
    }));
}

// Two hundred connections at once, above and below the limit: each is served or closed, none
// hangs, never more than the limit are served, and the server serves on once they are gone.
TEST_F(HypervisorTest, TwoHundredConnectionsAtOnceAreServedOrClosed) {
    constexpr int kClients = 200;
    for (int limit : {50, 500}) {
        auto hypervisor = Serve(service_, AnyPort().SetMaxConnections(limit));
        const int port = hypervisor->GetPort();
        std::vector<std::unique_ptr<WebSocketTestClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<WebSocketTestClient>());
            ASSERT_TRUE(clients.back()->Open(port));  // all connected before any upgrade
        }
        int served = 0;
        for (auto& client : clients) {
            if (client->Connect(port) && client->SendText("n") &&
                client->ReceiveText() == std::string("echo:n")) {
                ++served;
            }
        }
        if (limit >= kClients) {
            EXPECT_EQ(kClients, served);
        } else {
            EXPECT_GT(served, 0);
            EXPECT_LE(served, limit);
        }
        clients.clear();
        ASSERT_TRUE(Eventually([&] {
            WebSocketTestClient later;
            return later.Connect(port) && later.SendText("again") &&
                   later.ReceiveText() == std::string("echo:again");
        }));
    }
}

// --- Nodes ---------------------------------------------------------------------------------------

// Counts the consoles it is told about; may stop itself when one connects.
class ConsoleAwareNode : public KernelTest::RecordingNode {
public:
    using KernelTest::RecordingNode::RecordingNode;
    void OnHypervisorConnect() override {
        ++connects;
        if (stopOnConnect) Stop();
    }
    void OnHypervisorDisconnect() override {
        ++disconnects;
        if (throwOnDisconnect) throw std::runtime_error("node refuses");
    }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    bool stopOnConnect = false;
    bool throwOnDisconnect = false;
};

TEST_F(HypervisorTest, RunningNodesAreToldWhenConsolesComeAndGo) {
    Nimbo::NodesLauncher launcher(context_);
    auto* node = new ConsoleAwareNode("watcher");
    ASSERT_TRUE(launcher.Launch(*node));
    auto* thrower = new ConsoleAwareNode("thrower");
    thrower->throwOnDisconnect = true;
    ASSERT_TRUE(launcher.Launch(*thrower));
    auto* quitter = new ConsoleAwareNode("quitter");
    quitter->stopOnConnect = true;  // stops itself from the hypervisor's thread: no deadlock
    ASSERT_TRUE(launcher.Launch(*quitter));
    auto* stopped = new ConsoleAwareNode("stopped");
    ASSERT_TRUE(launcher.Launch(*stopped));
    stopped->Stop();
    Nimbo::Context elsewhere;
    Nimbo::NodesLauncher otherLauncher(elsewhere);
    auto* stranger = new ConsoleAwareNode("stranger");
    ASSERT_TRUE(otherLauncher.Launch(*stranger));

    auto hypervisor = Serve(service_);
    WebSocketTestClient first, second;
    ASSERT_TRUE(first.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(Eventually([&] { return node->connects == 1; }));
    ASSERT_TRUE(second.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(Eventually([&] { return node->connects == 2; }));
    first.Close();
    ASSERT_TRUE(Eventually([&] { return node->disconnects == 1; }));
    hypervisor.reset();  // the second session ends with it
    EXPECT_EQ(2, node->disconnects);
    EXPECT_EQ(2, thrower->disconnects);
    EXPECT_EQ(1, quitter->connects);  // stopped by the first, not told again
    EXPECT_EQ(0, quitter->disconnects);
    EXPECT_EQ(0, stopped->connects + stranger->connects);
    const std::string thrown =
        "Nimbo::Hypervisor: Nimbo::Node::OnHypervisorDisconnect() of node <thrower> threw <node "
        "refuses>";
    EXPECT_EQ(Errors(), (Strings{thrown, thrown}));
}

TEST_F(HypervisorTest, ANodeLaunchedWhileAConsoleIsAttachedHearsOfTheNextOne) {
    Nimbo::NodesLauncher launcher(context_);
    auto* early = new ConsoleAwareNode("early");
    ASSERT_TRUE(launcher.Launch(*early));
    auto hypervisor = Serve(service_);
    WebSocketTestClient first;
    ASSERT_TRUE(first.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(Eventually([&] { return early->connects == 1; }));
    auto* late = new ConsoleAwareNode("late");
    ASSERT_TRUE(launcher.Launch(*late));
    first.Close();
    ASSERT_TRUE(Eventually([&] { return early->disconnects == 1; }));
    EXPECT_EQ(0, late->connects);
    EXPECT_EQ(0, late->disconnects);  // never told of the first console, so not of its leaving

    WebSocketTestClient second;
    ASSERT_TRUE(second.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(Eventually([&] { return late->connects == 1; }));
    hypervisor.reset();
    EXPECT_EQ(1, late->disconnects);
    EXPECT_EQ(2, early->disconnects);
}

// --- Threads -------------------------------------------------------------------------------------

// A client that never reads while the service sends to it from another thread: once its queue
// outgrows the limit, Send fails, the session closes, and the server serves others on.
TEST_F(HypervisorThreadsTest, AClientThatDoesNotReadIsDisconnected) {
    std::promise<Session> opened;
    std::atomic<bool> first{true};
    service_->onOpen = [&opened, &first](const Session& session) {
        if (first.exchange(false)) opened.set_value(session);
    };
    auto hypervisor = Serve(service_, AnyPort().SetMaxQueuedBytes(256 << 10));
    WebSocketTestClient sleeper;
    ASSERT_TRUE(sleeper.Connect(hypervisor->GetPort()));
    std::future<Session> session = opened.get_future();
    ASSERT_EQ(std::future_status::ready, session.wait_for(kTimeout));
    const Session target = session.get();
    auto flood = std::async(std::launch::async, [target] {
        const std::string chunk(64 << 10, 'x');
        // Far more than socket buffers hold: bounds the loop should the limit not work.
        for (int sent = 0; sent < 20000; ++sent) {
            if (!target->Send(chunk)) return true;
        }
        return false;
    });
    ASSERT_EQ(std::future_status::ready, flood.wait_for(kTimeout));
    EXPECT_TRUE(flood.get());
    ASSERT_TRUE(service_->WaitFor("close", 1));
    EXPECT_FALSE(target->IsOpen());

    WebSocketTestClient reader;
    ASSERT_TRUE(reader.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(reader.SendText("ping"));
    EXPECT_EQ("echo:ping", reader.ReceiveText());
}

// Sessions are sent to from several threads at once; each client receives its frames in order.
TEST_F(HypervisorThreadsTest, SendIsSafeFromManyThreads) {
    constexpr int kSessions = 4;
    constexpr int kFrames = 300;
    auto hypervisor = Serve(service_);
    std::vector<std::unique_ptr<WebSocketTestClient>> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<WebSocketTestClient>());
        ASSERT_TRUE(clients.back()->Connect(hypervisor->GetPort()));
    }
    ASSERT_TRUE(service_->WaitFor("open", kSessions));
    std::vector<std::thread> senders;
    for (const Session& session : service_->Sessions()) {
        senders.emplace_back([session] {
            for (int i = 0; i < kFrames; ++i) session->Send(std::to_string(i));
        });
    }
    for (auto& client : clients) {
        for (int i = 0; i < kFrames; ++i) ASSERT_EQ(std::to_string(i), client->ReceiveText());
    }
    for (std::thread& sender : senders) sender.join();
}

// Removing the service from another thread closes the sessions, the old service getting their
// OnClose before the call returns; later sessions get errors, or the next service.
TEST_F(HypervisorThreadsTest, ReplacingTheServiceClosesItsSessionsBeforeReturning) {
    auto hypervisor = Serve(service_);
    const int port = hypervisor->GetPort();
    std::vector<std::unique_ptr<WebSocketTestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<WebSocketTestClient>());
        ASSERT_TRUE(clients.back()->Connect(port));
    }
    ASSERT_TRUE(service_->WaitFor("open", 3));
    std::async(std::launch::async, [&] { hypervisor->SetConsoleService(nullptr); }).get();
    EXPECT_EQ(3u, service_->Count("close"));
    EXPECT_TRUE(service_->OpensAndClosesPair());
    for (auto& client : clients) {
        EXPECT_TRUE(client->WaitForClose());
        EXPECT_EQ(1001, client->CloseCode());  // going away
    }
    WebSocketTestClient orphan;
    ASSERT_TRUE(orphan.Connect(port));
    ASSERT_TRUE(orphan.SendText("anyone?"));
    EXPECT_EQ(R"({"id":null,"ok":false,"error":"no console service"})", orphan.ReceiveText());

    auto next = std::make_shared<FakeService>();
    hypervisor->SetConsoleService(next);
    EXPECT_TRUE(orphan.WaitForClose());  // a session without a service is closed too
    WebSocketTestClient served;
    ASSERT_TRUE(served.Connect(port));
    ASSERT_TRUE(served.SendText("hi"));
    EXPECT_EQ("echo:hi", served.ReceiveText());
    EXPECT_EQ(3u, service_->Count("open"));
}

// A service may replace itself from one of its own calls (the hypervisor's thread) without
// deadlocking, even when the hypervisor held the last reference to it: its session gets its
// OnClose, and it is released once its call returned.
TEST_F(HypervisorThreadsTest, TheServiceMayReplaceItselfFromItsOwnCall) {
    auto hypervisor = Serve(nullptr);
    auto next = std::make_shared<FakeService>();
    auto first = std::make_shared<FakeService>();
    std::weak_ptr<FakeService> released = first;
    Nimbo::Hypervisor* raw = hypervisor.get();
    first->onText = [raw, next](const Session& session, const std::string&) {
        raw->SetConsoleService(next);
        EXPECT_FALSE(session->IsOpen());  // closed within the call
    };
    hypervisor->SetConsoleService(std::move(first));
    WebSocketTestClient client;
    ASSERT_TRUE(client.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(client.SendText("switch"));
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_EQ(1001, client.CloseCode());
    ASSERT_TRUE(Eventually([&] { return released.expired(); }));
    WebSocketTestClient again;
    ASSERT_TRUE(again.Connect(hypervisor->GetPort()));
    ASSERT_TRUE(again.SendText("new"));
    EXPECT_EQ("echo:new", again.ReceiveText());
    EXPECT_EQ(1u, next->Count("open"));
}

// Destroyed while clients are attached and other threads send to their sessions: every session
// gets its OnClose before the destructor returns, and the sessions the service keeps stay safe.
TEST_F(HypervisorThreadsTest, DestroyedWithSessionsAttached) {
    auto hypervisor = Serve(service_);
    std::vector<std::unique_ptr<WebSocketTestClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<WebSocketTestClient>());
        ASSERT_TRUE(clients.back()->Connect(hypervisor->GetPort()));
    }
    ASSERT_TRUE(service_->WaitFor("open", 5));
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (const Session& session : service_->Sessions()) {
        senders.emplace_back([session, &stop] {
            while (!stop && session->Send("tick")) {
            }
        });
    }
    // One client is mid-handshake and one sends as the server goes.
    WebSocketTestClient late;
    ASSERT_TRUE(late.Open(hypervisor->GetPort()));
    clients.front()->SendText("last words");
    hypervisor.reset();
    EXPECT_EQ(5u, service_->Count("close"));
    EXPECT_TRUE(service_->OpensAndClosesPair());
    stop = true;
    for (std::thread& sender : senders) sender.join();
    for (const Session& session : service_->Sessions()) {
        EXPECT_FALSE(session->Send("after"));
        EXPECT_FALSE(session->IsOpen());
    }
}

// Sessions open and close while the service is replaced and frames are sent from other threads.
TEST_F(HypervisorThreadsTest, SessionsChurnWhileTheServiceChanges) {
    auto hypervisor = Serve(service_);
    const int port = hypervisor->GetPort();
    std::atomic<bool> done{false};
    auto churn = std::async(std::launch::async, [&] {
        for (int i = 0; i < 30; ++i) {
            WebSocketTestClient client(std::chrono::seconds(5));
            if (client.Connect(port) && client.SendText("x")) client.ReceiveText();
            if (i % 2 == 0) client.Drop();
        }
        done = true;
    });
    std::vector<std::shared_ptr<FakeService>> services{service_};
    for (int i = 0; i < 300 && !done; ++i) {
        services.push_back(std::make_shared<FakeService>());
        hypervisor->SetConsoleService(services.back());
        std::this_thread::yield();
    }
    ASSERT_EQ(std::future_status::ready, churn.wait_for(kTimeout));
    hypervisor.reset();
    for (const auto& service : services) EXPECT_TRUE(service->OpensAndClosesPair());
}

}  // namespace
