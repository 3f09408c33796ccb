// The web console in a real browser. `tarn console --port 0` serves the sample deployment (the
// library's root and examples/deployment, module Geo), headless Chromium loads the page it prints,
// and each test drives the page over the DevTools protocol as a user would: it chooses from the
// lists, types into the boxes, clicks the buttons and reads what the page shows.
//
// Chromium is /usr/bin/chromium, or TARN_CHROMIUM; without it the tests are skipped. The answered
// call is kept as a screenshot, console.png in TARN_ARTIFACT_DIR (default: this test's build
// folder), and the statistics view after calls as console-statistics.png. TARN_CONSOLE_URL
// drives a console that is already running instead of starting tarn (it must serve the sample
// deployment).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../platform/nimbo/NatsTestServer.h"
#include "ChildProcess.h"
#include "DevToolsPipe.h"

namespace tarn_browser {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Page polls give up after this; a loaded machine may be slow, a working page is fast.
constexpr std::chrono::milliseconds kPageDeadline = 20s;

std::string FindChromium() {
    const char* chosen = std::getenv("TARN_CHROMIUM");
    const std::string path = chosen != nullptr && *chosen != '\0' ? chosen : "/usr/bin/chromium";
    return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

std::string Tail(const std::string& text, std::size_t size) {
    return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

std::vector<unsigned char> DecodeBase64(const std::string& text) {
    std::vector<unsigned char> bytes;
    unsigned int bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else
            continue;  // padding
        bits = (bits << 6) | static_cast<unsigned int>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
        }
    }
    return bytes;
}

// A JavaScript string literal holding `text`.
std::string Js(const std::string& text) { return json(text).dump(); }

bool Truthy(const json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_number()) return value.get<double>() != 0;
    return true;
}

// Records the page's uncaught errors from before its own scripts run; the console's
// Content-Security-Policy does not apply to scripts the browser is told to add.
const char* const kErrorRecorder = R"(
window.tarnTestErrors = [];
window.addEventListener('error', (e) => window.tarnTestErrors.push(String(e.message)));
window.addEventListener('unhandledrejection',
  (e) => window.tarnTestErrors.push('unhandled rejection: ' + String(e.reason)));
)";

class ConsolePage : public ::testing::Test {
protected:
    void SetUp() override {
        chromium_ = FindChromium();
        if (chromium_.empty()) {
            GTEST_SKIP() << "no Chromium at /usr/bin/chromium (or TARN_CHROMIUM): install the "
                            "Debian package chromium, as scripts/install-deps.sh does";
        }
        // A browser that dies must fail a write, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        char folder[] = "/tmp/tarn-browser-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        temp_ = folder;
        ASSERT_NO_FATAL_FAILURE(StartConsole());
        ASSERT_NO_FATAL_FAILURE(StartBrowser());
        ASSERT_NO_FATAL_FAILURE(OpenConsole());
    }

    void TearDown() override {
        if (devtools_ && !HasFailure()) {
            DevToolsPipe::Reply errors = devtools_->Evaluate("window.tarnTestErrors || []");
            EXPECT_TRUE(errors.ok && errors.result.empty())
                << "the page raised errors: " << (errors.ok ? errors.result.dump() : errors.error);
        }
        if (HasFailure()) {
            if (tarn_) {
                std::cerr << "--- tarn console (" << tarn_->ExitText() << ") stdout:\n"
                          << Tail(tarn_->Output(), 4000) << "\n--- stderr:\n"
                          << Tail(tarn_->Errors(), 4000) << "\n";
            }
            if (browser_) std::cerr << "--- chromium stderr:\n" << Tail(browser_->Errors(), 3000);
        }
        if (devtools_) devtools_->Call("Browser.close", json::object(), 2s);
        devtools_.reset();
        browser_.reset();  // stopped (SIGTERM, then SIGKILL) and reaped
        tarn_.reset();
        serving_.reset();
        if (!temp_.empty()) {
            std::error_code ignored;
            fs::remove_all(temp_, ignored);
        }
    }

    void StartConsole() {
        if (const char* url = std::getenv("TARN_CONSOLE_URL"); url != nullptr && *url != '\0') {
            url_ = url;
            return;
        }
        ChildProcess::Options options;
        options.arguments = {TARN_TOOL_PATH, "console", "--port", "0"};
        if (!token_.empty()) {
            options.arguments.insert(options.arguments.end(), {"--token", token_});
        }
        // The library's own root (getCommands, getTypes) and the sample; Geo.so is built beside
        // the library, where the module loader finds it through LD_LIBRARY_PATH.
        options.environment = {{"ZelInstallPath", std::string(TARN_SOURCE_DIR) + ";" +
                                                      TARN_SOURCE_DIR + "/examples/deployment"},
                               {"LD_LIBRARY_PATH", TARN_MODULE_DIR}};
        options.unset = {"NIMBO_URL", "NIMBO_MONITOR"};
        options.outputDirectory = temp_;
        if (bus_) {
            // On the bus the console hosts nothing: another process serves the sample.
            options.unset = {"NIMBO_MONITOR"};
            options.environment["NIMBO_URL"] = bus_->Url();
            options.environment["NIMBO_SYSTEM"] = system_;
            ChildProcess::Options serving = options;
            serving.arguments = {TARN_TOOL_PATH, "serve", "Main", "Lonely", "--timeout", "120"};
            serving.name = "serving";
            serving_ = std::make_unique<ChildProcess>(serving);
            ASSERT_TRUE(serving_->Started()) << serving_->Error();
            ASSERT_FALSE(serving_->WaitForLine("serving pool Lonely", 15s).empty())
                << serving_->Errors();
        }
        options.name = "tarn";
        tarn_ = std::make_unique<ChildProcess>(options);
        ASSERT_TRUE(tarn_->Started()) << tarn_->Error();
        const std::string line = tarn_->WaitForLine("http://", 15s);
        ASSERT_FALSE(line.empty()) << "tarn console printed no URL (" << tarn_->ExitText() << ")";
        url_ = line.substr(line.find("http://"));
        url_ = url_.substr(0, url_.find_first_of(" \t\r"));
    }

    void StartBrowser() {
        ChildProcess::Options options;
        options.arguments = {chromium_,
                             "--headless=new",
                             "--no-sandbox",
                             "--disable-gpu",
                             "--remote-debugging-pipe",
                             "--user-data-dir=" + temp_ + "/profile",
                             "--window-size=1280,900",
                             "--no-first-run",
                             "--no-default-browser-check",
                             "--disable-extensions",
                             "--disable-background-networking",
                             "--disable-component-update",
                             "--disable-sync",
                             "--disable-dev-shm-usage",
                             "--mute-audio",
                             "about:blank"};
        options.devToolsPipes = true;
        options.outputDirectory = temp_;
        options.name = "chromium";
        browser_ = std::make_unique<ChildProcess>(options);
        ASSERT_TRUE(browser_->Started()) << browser_->Error();
        devtools_ = std::make_unique<DevToolsPipe>(browser_->CommandFd(), browser_->EventFd());

        // The first reply also tells that the browser is up, which takes a while on a cold start.
        DevToolsPipe::Reply target =
            devtools_->Call("Target.createTarget", {{"url", "about:blank"}}, 30s);
        ASSERT_TRUE(target.ok) << target.error << " (chromium " << browser_->ExitText() << ")";
        DevToolsPipe::Reply attached = devtools_->Call(
            "Target.attachToTarget", {{"targetId", target.result["targetId"]}, {"flatten", true}});
        ASSERT_TRUE(attached.ok) << attached.error;
        devtools_->UseSession(attached.result["sessionId"].get<std::string>());
        for (const char* method : {"Page.enable", "Runtime.enable"}) {
            DevToolsPipe::Reply enabled = devtools_->Call(method, json::object());
            ASSERT_TRUE(enabled.ok) << enabled.error;
        }
        DevToolsPipe::Reply added =
            devtools_->Call("Page.addScriptToEvaluateOnNewDocument", {{"source", kErrorRecorder}});
        ASSERT_TRUE(added.ok) << added.error;
        DevToolsPipe::Reply metrics = devtools_->Call(
            "Emulation.setDeviceMetricsOverride",
            {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
        ASSERT_TRUE(metrics.ok) << metrics.error;
    }

    void OpenConsole() {
        DevToolsPipe::Reply navigated = devtools_->Call("Page.navigate", {{"url", url_}}, 20s);
        ASSERT_TRUE(navigated.ok) << navigated.error;
        ASSERT_FALSE(navigated.result.contains("errorText"))
            << url_ << ": " << navigated.result["errorText"];
        json state = WaitFor(
            "document.getElementById('connection-state')?.textContent.trim() === 'connected'");
        ASSERT_TRUE(Truthy(state)) << "the page never said connected; it says: "
                                   << Run("document.getElementById('connection-state')?."
                                          "textContent + ' ' + "
                                          "document.getElementById('connection-detail')?."
                                          "textContent");
        // The first listing in: the nodes hosted, the deployed commands offered. On the bus the
        // console hosts nothing, and lists what the others deploy once it has heard of them.
        if (bus_) return;
        json listed = WaitFor(
            "Array.from(document.querySelectorAll('#nodes tbody tr'))"
            "  .some((r) => r.cells[2]?.textContent === 'Main') &&"
            " document.querySelectorAll('#call-command option[data-name]').length > 0");
        ASSERT_TRUE(Truthy(listed)) << "the page never listed the nodes and commands";
    }

    // Evaluates `script` in the page; a failure to evaluate fails the test.
    json Run(const std::string& script) {
        DevToolsPipe::Reply reply = devtools_->Evaluate(script);
        EXPECT_TRUE(reply.ok) << reply.error << "\nin: " << script;
        return reply.result;
    }

    // Evaluates `script` until it gives something truthy, which it returns; null when the page
    // did not get there in time.
    json WaitFor(const std::string& script, std::chrono::milliseconds limit = kPageDeadline) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            DevToolsPipe::Reply reply = devtools_->Evaluate(script);
            if (reply.ok && Truthy(reply.result)) return reply.result;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return nullptr;
    }

    // Chooses the command in the form's list, as choosing it with the mouse would.
    void ChooseCommand(const std::string& pool, const std::string& name) {
        // Both listings first: the types improve the example the page writes in the begin box.
        ASSERT_TRUE(Truthy(
            WaitFor("document.querySelectorAll('#types tbody tr:not(.placeholder)').length > 0")))
            << "the types never came";
        const std::string find =
            "Array.from(document.querySelectorAll('#call-command option'))"
            ".find((o) => o.dataset.pool === " +
            Js(pool) + " && o.dataset.name === " + Js(name) + ")";
        ASSERT_TRUE(Truthy(WaitFor("!!" + find)))
            << "the command list never offered " << pool << " " << name << "; it has: "
            << Run("Array.from(document.querySelectorAll('#call-command option'))"
                   ".map((o) => o.textContent)");
        Run("(() => { const select = document.getElementById('call-command');"
            "  select.focus(); select.value = " +
            find +
            ".value;"
            "  select.dispatchEvent(new Event('input', {bubbles: true}));"
            "  select.dispatchEvent(new Event('change', {bubbles: true})); })()");
    }

    // Replaces the text of a box with `text`, typed by the browser's input pipeline.
    void Type(const std::string& id, const std::string& text) {
        Run("(() => { const box = document.getElementById(" + Js(id) +
            "); box.focus(); box.select(); })()");
        DevToolsPipe::Reply typed = devtools_->Call("Input.insertText", {{"text", text}});
        ASSERT_TRUE(typed.ok) << typed.error;
        EXPECT_EQ(Run("document.getElementById(" + Js(id) + ").value"), text);
    }

    // A left click in the middle of the element, after scrolling it into view.
    void Click(const std::string& id) {
        // The live tables grow as data comes, moving what is below them: the point is taken
        // where the element is hit at this moment, as a user aims at what they see.
        json at = WaitFor("(() => { const e = document.getElementById(" + Js(id) +
                              "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                              " const r = e.getBoundingClientRect();"
                              " const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                              " const hit = document.elementFromPoint(x, y);"
                              " return hit === e || e.contains(hit) ? {x, y} : null; })()",
                          2s);
        ASSERT_TRUE(at.is_object()) << "#" << id << " cannot be clicked";
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            DevToolsPipe::Reply clicked =
                devtools_->Call("Input.dispatchMouseEvent", {{"type", type},
                                                             {"x", at["x"]},
                                                             {"y", at["y"]},
                                                             {"button", "left"},
                                                             {"clickCount", 1}});
            ASSERT_TRUE(clicked.ok) << clicked.error;
        }
    }

    // The page as it shows at its top, or with the element `id` at the top of the window.
    void SaveScreenshot(const std::string& name, const std::string& id = "") {
        Run(id.empty()
                ? std::string("window.scrollTo(0, 0)")
                : "document.getElementById(" + Js(id) + ").scrollIntoView({block: 'start'})");
        DevToolsPipe::Reply shot =
            devtools_->Call("Page.captureScreenshot", {{"format", "png"}}, 20s);
        ASSERT_TRUE(shot.ok) << shot.error;
        const char* chosen = std::getenv("TARN_ARTIFACT_DIR");
        const fs::path folder =
            chosen != nullptr && *chosen != '\0' ? chosen : TARN_BROWSER_BUILD_DIR;
        std::error_code error;
        fs::create_directories(folder, error);
        const std::vector<unsigned char> png = DecodeBase64(shot.result.value("data", ""));
        ASSERT_GT(png.size(), 8u);
        std::ofstream file(folder / name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
        ASSERT_TRUE(file.good()) << "cannot write " << (folder / name);
        std::cout << "screenshot: " << (folder / name).string() << "\n";
    }

    std::string token_;  // given to tarn console when set before SetUp
    // Set before SetUp: the console joins this server's system, where serving_ serves the sample.
    std::unique_ptr<NatsTest::Server> bus_;
    std::string system_;
    std::unique_ptr<ChildProcess> serving_;
    std::string chromium_;
    std::string temp_;
    std::string url_;
    std::unique_ptr<ChildProcess> tarn_;
    std::unique_ptr<ChildProcess> browser_;
    std::unique_ptr<DevToolsPipe> devtools_;
};

// The answers of a call, as the page shows them: domain and JSON text of each.
const char* const kAnswers =
    "Array.from(document.querySelectorAll('#answers .answer')).map((a) => ({"
    "  domain: a.dataset.domain, label: a.querySelector('.domain')?.textContent,"
    "  value: a.querySelector('.value')?.textContent}))";

const char* const kCallError =
    "(() => { const e = document.getElementById('call-error');"
    "  return e.hidden ? '' : e.textContent; })()";

// Waited for after pressing Call: the state of the newest call once it is no longer open ("ended"
// when it ended ok, "failed" for any other outcome), or the error beside the form when the call
// was not made.
const char* const kCallOutcome =
    "(() => { const e = document.getElementById('call-error');"
    "  if (!e.hidden) return 'error beside the form: ' + e.textContent;"
    "  const call = document.querySelector('#answers .call');"
    "  return call && call.dataset.state !== 'open' ? call.dataset.state : null; })()";

const char* const kAnswersText = "document.getElementById('answers').textContent";

TEST_F(ConsolePage, CallsDistanceFromTheFormAndShowsItsAnswer) {
    ASSERT_NO_FATAL_FAILURE(ChooseCommand("Main", "distance"));
    // Choosing a command chooses its pool and its highest version.
    EXPECT_EQ(Run("document.getElementById('call-pool').value"), "Main");
    EXPECT_EQ(Run("document.getElementById('call-version').value"), "1");

    ASSERT_NO_FATAL_FAILURE(Type("call-begin", R"({"from":{"x":0,"y":0},"to":{"x":3,"y":4}})"));
    ASSERT_NO_FATAL_FAILURE(Type("call-end", "{}"));
    ASSERT_NO_FATAL_FAILURE(Click("call-submit"));

    json outcome = WaitFor(kCallOutcome);
    ASSERT_EQ(outcome, "ended") << "the answers say: " << Run(kAnswersText);
    json answers = Run(kAnswers);
    ASSERT_EQ(answers.size(), 1u) << answers;
    EXPECT_EQ(answers[0]["domain"], "");
    EXPECT_EQ(answers[0]["label"], "answer");
    json value = json::parse(answers[0]["value"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(value.is_object()) << answers[0]["value"];
    EXPECT_DOUBLE_EQ(value.value("distance", -1.0), 5.0) << value;

    json ended = Run("document.querySelector('#answers .call .ended')?.textContent");
    ASSERT_TRUE(ended.is_string()) << "the end of the call is not shown";
    EXPECT_EQ(ended.get<std::string>().rfind("ok · 1 answer", 0), 0u) << ended;

    // A call that the serving node refuses ends in red, with the check's reason.
    ASSERT_NO_FATAL_FAILURE(Type("call-begin", R"({"from":{"x":0,"y":0}})"));
    ASSERT_NO_FATAL_FAILURE(Click("call-submit"));
    const std::string refused = "document.querySelector('#answers .call[data-call=\"2\"]')";
    ASSERT_EQ(WaitFor("(() => { const call = " + refused +
                      "; return call && call.dataset.state !== 'open' ? call.dataset.state : "
                      "null; })()"),
              "failed")
        << "the answers say: " << Run(kAnswersText);
    json shown =
        Run("(() => { const call = " + refused +
            ", line = call.querySelector('.ended');"
            "  const ok = document.querySelector('#answers .call[data-call=\"1\"] .ended');"
            "  return {text: line.textContent, red: line.classList.contains('failed'),"
            "    reason: line.querySelector('.reason')?.textContent,"
            "    color: getComputedStyle(line).color,"
            "    bad: getComputedStyle(call).borderLeftColor,"
            "    good: getComputedStyle(ok).color}; })()");
    EXPECT_TRUE(shown.value("red", false)) << shown;
    EXPECT_EQ(shown.value("text", "").rfind("refused at begin · 0 answers · ", 0), 0u) << shown;
    EXPECT_EQ(shown["reason"], "Missing mandatory parameters <to> Type <Point>") << shown;
    EXPECT_EQ(shown["color"], shown["bad"]) << shown;
    EXPECT_NE(shown["color"], shown["good"]) << shown;

    ASSERT_NO_FATAL_FAILURE(SaveScreenshot("console.png"));
}

// The statistics view's row of Main distance v1, as shown; null while there is none.
const char* const kDistanceStatistics =
    "(() => { const r = document.querySelector('#statistics tr[data-pool=\"Main\"]"
    "[data-command=\"distance\"][data-version=\"1\"]');"
    "  if (!r) return null;"
    "  const t = (c) => r.querySelector('.' + c).textContent;"
    "  return {calls: t('calls'), errors: t('errors'), rate: t('rate'), p99: t('p99'),"
    "    red: r.querySelector('.errors').classList.contains('bad')}; })()";

TEST_F(ConsolePage, StatisticsShowCallsErrorsLatencyAndTheirRateLive) {
    // One call that ends ok and one that the serving node refuses, from the form.
    ASSERT_NO_FATAL_FAILURE(ChooseCommand("Main", "distance"));
    ASSERT_NO_FATAL_FAILURE(Type("call-begin", R"({"from":{"x":0,"y":0},"to":{"x":3,"y":4}})"));
    ASSERT_NO_FATAL_FAILURE(Click("call-submit"));
    ASSERT_EQ(WaitFor(kCallOutcome), "ended") << "the answers say: " << Run(kAnswersText);
    ASSERT_NO_FATAL_FAILURE(Type("call-begin", R"({"from":{"x":0,"y":0}})"));
    ASSERT_NO_FATAL_FAILURE(Click("call-submit"));
    ASSERT_EQ(WaitFor("(() => { const c = document.querySelector("
                      "'#answers .call[data-call=\"2\"]');"
                      " return c && c.dataset.state !== 'open' ? c.dataset.state : null; })()"),
              "failed");

    Run("document.getElementById('statistics-panel').scrollIntoView({block: 'start'})");
    json shown = WaitFor("(() => { const s = " + std::string(kDistanceStatistics) +
                         "; return s && s.calls === '2' ? s : null; })()");
    ASSERT_TRUE(shown.is_object())
        << "the statistics say: " << Run("document.getElementById('statistics').textContent");
    EXPECT_EQ(shown["errors"], "1") << shown;
    EXPECT_TRUE(shown.value("red", false)) << shown;
    const std::string p99 = shown.value("p99", "");
    EXPECT_TRUE(p99.find("µs") != std::string::npos || p99.find("ms") != std::string::npos)
        << shown;

    // Calls made while the view is shown, from a session of the test's own: 30 over about 3 s.
    Run("(() => { const f = window.tarnFlood = {sent: 0, ended: 0};"
        "  const ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '/ws' +"
        "    location.search);"
        "  ws.onmessage = (m) => { if (JSON.parse(m.data).event === 'ended') f.ended++; };"
        "  ws.onopen = () => { const t = setInterval(() => {"
        "    if (f.sent === 30) return clearInterval(t);"
        "    f.sent++; ws.send(JSON.stringify({id: f.sent, op: 'call', pool: 'Main',"
        "      command: 'distance', begin: {from: {x: 0, y: 0}, to: {x: 1, y: 1}}, end: {}})); },"
        "    100); }; })()");
    json rate = WaitFor("(() => { const s = " + std::string(kDistanceStatistics) +
                        "; return s && parseFloat(s.rate) > 0 ? s.rate : null; })()");
    EXPECT_TRUE(rate.is_string()) << "no calls per second shown: " << Run(kDistanceStatistics);
    EXPECT_EQ(WaitFor("window.tarnFlood.ended === 30"), true) << Run("window.tarnFlood");
    shown = WaitFor("(() => { const s = " + std::string(kDistanceStatistics) +
                    "; return s && s.calls === '32' ? s : null; })()");
    ASSERT_TRUE(shown.is_object()) << Run(kDistanceStatistics);
    EXPECT_EQ(shown["errors"], "1") << shown;
    // The chart drew the rate over time.
    EXPECT_EQ(WaitFor("!!document.querySelector('#statistics-chart polyline')"), true);
    ASSERT_NO_FATAL_FAILURE(SaveScreenshot("console-statistics.png", "statistics-panel"));
}

TEST_F(ConsolePage, RefusedCallsAreShownBesideTheFormAndSendNothing) {
    ASSERT_NO_FATAL_FAILURE(ChooseCommand("Main", "distance"));
    struct {
        const char* begin;
        const char* shown;  // in the error beside the form
    } refused[] = {
        // The page's own check: not JSON, or not an object.
        {R"({"from":)", "begin: not JSON"},
        {"[1, 2]", "begin: must be a JSON object"},
        // The process's, by the declaration of distance: no such property, a Point is an object.
        {R"({"elsewhere":1})", "refused: begin"},
        {R"({"from":"north","to":{"x":0,"y":0}})", "refused: begin"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.begin);
        ASSERT_NO_FATAL_FAILURE(Type("call-begin", r.begin));
        ASSERT_NO_FATAL_FAILURE(Click("call-submit"));
        json shown = WaitFor("(() => { const t = " + std::string(kCallError) + "; if (t.includes(" +
                             Js(r.shown) +
                             ")) return t;"
                             " const call = document.querySelector('#answers .call');"
                             " return call ? 'a call was made: ' + call.textContent : null; })()");
        ASSERT_TRUE(shown.is_string()) << "the form says: " << Run(kCallError);
        EXPECT_NE(shown.get<std::string>().find(r.shown), std::string::npos) << shown;
    }

    // A call that goes through clears the error.
    ASSERT_NO_FATAL_FAILURE(Type("call-begin", R"({"from":{"x":1,"y":1},"to":{"x":1,"y":2}})"));
    ASSERT_NO_FATAL_FAILURE(Click("call-submit"));
    EXPECT_EQ(WaitFor(kCallOutcome), "ended") << "the answers say: " << Run(kAnswersText);
}

TEST_F(ConsolePage, MonitorFollowsACallAndFiltersItsLines) {
    ASSERT_NO_FATAL_FAILURE(Click("monitor-toggle"));
    ASSERT_EQ(Run("document.getElementById('monitor-toggle').checked"), true);
    ASSERT_NO_FATAL_FAILURE(ChooseCommand("Main", "distance"));
    ASSERT_NO_FATAL_FAILURE(Type("call-begin", R"({"from":{"x":0,"y":0},"to":{"x":0,"y":1}})"));
    ASSERT_NO_FATAL_FAILURE(Click("call-submit"));

    // The serving node's life-cycle lines of the call name its command.
    const std::string visible =
        "Array.from(document.querySelectorAll('#monitor-log li')).filter((l) => !l.hidden)"
        ".map((l) => l.textContent)";
    json lines = WaitFor("(() => { const v = " + visible +
                         "; return v.some((t) => t.includes('distance')) ? v : null; })()");
    ASSERT_TRUE(lines.is_array()) << "no monitor line about distance; the log has: "
                                  << Run(visible);

    ASSERT_NO_FATAL_FAILURE(Type("monitor-filter", "distance"));
    json filtered = Run(visible);
    ASSERT_FALSE(filtered.empty());
    for (const auto& line : filtered) {
        EXPECT_NE(line.get<std::string>().find("distance"), std::string::npos) << line;
    }
    ASSERT_NO_FATAL_FAILURE(Type("monitor-filter", "no line says this"));
    EXPECT_EQ(Run(visible + ".length"), 0);
    ASSERT_NO_FATAL_FAILURE(Type("monitor-filter", ""));
    EXPECT_GE(Run(visible + ".length").get<std::size_t>(), lines.size());
}

TEST_F(ConsolePage, ShowsTheProcessItsNodesAndWhatItDeploys) {
    if (tarn_) {
        EXPECT_TRUE(Truthy(WaitFor("document.getElementById('process-pid').textContent === " +
                                   Js(std::to_string(tarn_->Pid())))))
            << Run("document.getElementById('process-pid').textContent");
        EXPECT_EQ(Run("document.getElementById('process-embedded').textContent"), "embedded");
    }

    // The node of Main that the console hosts, in the nodes table (name, id, pool, ...).
    json nodes = WaitFor(
        "(() => { const rows = Array.from(document.querySelectorAll('#nodes tbody tr'))"
        "  .map((r) => Array.from(r.cells).map((c) => c.textContent));"
        "  return rows.some((r) => r[2] === 'Main') ? rows : null; })()");
    EXPECT_TRUE(nodes.is_array()) << "no node of Main listed";

    // Each command row: pool, command, library, then the begin, send and end phases.
    json distance = WaitFor(
        "(() => { const row = Array.from(document.querySelectorAll('#commands tbody tr'))"
        "  .find((r) => r.cells[1]?.querySelector('strong')?.textContent === 'distance');"
        "  return row ? Array.from(row.cells).map((c) => c.textContent) : null; })()");
    ASSERT_TRUE(distance.is_array()) << "distance is not listed";
    ASSERT_EQ(distance.size(), 6u) << distance;
    EXPECT_EQ(distance[0], "Main");
    EXPECT_EQ(distance[2], "Geo");
    const std::string begin = distance[3];
    for (const char* shown : {"in: from Point, to Point", "answers: distance double"}) {
        EXPECT_NE(begin.find(shown), std::string::npos) << shown << " in: " << begin;
    }
    EXPECT_EQ(distance[4], "none");
    EXPECT_EQ(distance[5], "none");

    // pathLength's unit is optional, with its default.
    json unit = WaitFor(
        "(() => { const row = Array.from(document.querySelectorAll('#commands tbody tr'))"
        "  .find((r) => r.cells[1]?.querySelector('strong')?.textContent === 'pathLength');"
        "  return row?.cells[3].textContent; })()");
    EXPECT_NE(unit.dump().find(R"(unit string = \"m\")"), std::string::npos) << unit;

    // The sample's broken file, among the reading errors.
    json errors = WaitFor(
        "(() => { const t = document.getElementById('commands-errors').textContent;"
        "  return t.includes('area_v1.json') ? t : null; })()");
    EXPECT_TRUE(errors.is_string())
        << Run("document.getElementById('commands-errors').textContent");

    json point = WaitFor(
        "(() => { const row = Array.from(document.querySelectorAll('#types tbody tr'))"
        "  .find((r) => r.cells[0]?.querySelector('strong')?.textContent === 'Point');"
        "  return row ? Array.from(row.cells).map((c) => c.textContent) : null; })()");
    ASSERT_TRUE(point.is_array()) << "the type Point is not listed";
    EXPECT_EQ(point[1], "geometry");
    EXPECT_NE(point[3].get<std::string>().find("x double"), std::string::npos) << point;
}

// With an access token, which only the URL printed carries: the page's script, its style and its
// WebSocket are let in by the cookie that the answer to the page hands back, also once the page is
// opened again without the token.
class ConsolePageWithToken : public ConsolePage {
protected:
    void SetUp() override {
        if (const char* url = std::getenv("TARN_CONSOLE_URL"); url != nullptr && *url != '\0') {
            GTEST_SKIP() << "TARN_CONSOLE_URL: the console running may have no token";
        }
        token_ = "browser-test-token";
        ConsolePage::SetUp();
    }
};

TEST_F(ConsolePageWithToken, LoadsConnectsAndListsNodes) {
    ASSERT_NE(url_.find("?token=" + token_), std::string::npos) << url_;
    const std::string opened = url_;
    for (const std::string& url : {opened, opened.substr(0, opened.find('?'))}) {
        SCOPED_TRACE(url);
        if (url != opened) {
            url_ = url;
            ASSERT_NO_FATAL_FAILURE(OpenConsole());  // connected, Main's node and commands listed
        }
        EXPECT_TRUE(
            Truthy(Run("Array.from(document.styleSheets).some((s) =>"
                       "  (s.href || '').endsWith('/console.css') && s.cssRules.length)")))
            << "console.css is not applied";
        json nodes = WaitFor(
            "(() => { const rows = Array.from(document.querySelectorAll('#nodes tbody tr'))"
            "  .map((r) => Array.from(r.cells).map((c) => c.textContent));"
            "  return rows.some((r) => r[2] === 'Main') ? rows : null; })()");
        EXPECT_TRUE(nodes.is_array()) << "no node of Main listed";
    }
}

// A console on the bus shows the nodes of the other processes, under a heading row per process
// that says who it is.
class ConsolePageOnTheBus : public ConsolePage {
protected:
    void SetUp() override {
        if (const char* url = std::getenv("TARN_CONSOLE_URL"); url != nullptr && *url != '\0') {
            GTEST_SKIP() << "TARN_CONSOLE_URL: the console running is not on a bus of ours";
        }
        bus_ = std::make_unique<NatsTest::Server>();
        if (!bus_->Usable()) GTEST_SKIP() << "no nats-server to start";
        system_ = NatsTest::UniqueSystem("browser");
        ConsolePage::SetUp();
    }
};

TEST_F(ConsolePageOnTheBus, ListsTheNodesOfTheOtherProcessesByProcess) {
    EXPECT_TRUE(
        Truthy(WaitFor("document.getElementById('process-embedded').textContent === "
                       "'reaches other processes'")));
    json rows = WaitFor(
        "(() => { const table = document.getElementById('processes');"
        "  if (table.hidden) return null;"
        "  const rows = Array.from(table.tBodies[0].rows)"
        "    .map((r) => Array.from(r.cells).map((c) => c.textContent));"
        "  return rows.some((r) => r[2] === 'Lonely') ? rows : null; })()");
    ASSERT_TRUE(rows.is_array()) << Run("document.getElementById('processes').outerHTML");
    // The serving process's heading, then its nodes: the tool's client, Main and Lonely.
    ASSERT_EQ(rows.size(), 4u) << rows;
    ASSERT_EQ(rows[0].size(), 1u) << rows;
    const std::string heading = rows[0][0];
    EXPECT_EQ(heading.find("process "), 0u) << heading;
    for (const std::string& shown : {"pid " + std::to_string(serving_->Pid()),
                                     std::string("kernel nats"), std::string("host ")}) {
        EXPECT_NE(heading.find(shown), std::string::npos) << shown << " in: " << heading;
    }
    const std::string process = heading.substr(8, 16);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 5u) << rows[i];
        EXPECT_EQ(rows[i][0], rows[i][2]);  // each node is named after its pool
        EXPECT_EQ(rows[i][1].get<std::string>().find(process + "."), 0u) << rows[i];
    }
    EXPECT_EQ(rows[2][2], "Main");
    EXPECT_EQ(rows[3][2], "Lonely");

    // The statistics view asks the serving process too, and says whether it answered (or why
    // not); the rows of this process are there either way.
    Run("document.getElementById('statistics-panel').scrollIntoView({block: 'start'})");
    json others = WaitFor(
        "(() => { const t = document.getElementById('statistics-processes').textContent;"
        "  return t.includes('of 1 other process') ? t : null; })()");
    ASSERT_TRUE(others.is_string())
        << Run("document.getElementById('statistics-processes').textContent");
    const std::string said = others.get<std::string>();
    if (said.find("0 of 1") != std::string::npos) {
        EXPECT_NE(said.find("process " + process + " did not answer: "), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace tarn_browser
