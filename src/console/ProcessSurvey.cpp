// SurveyProcesses and ReadNodesAnswer (console/Console.h): one getNodes call per live process.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "Nimbo/Context.h"
#include "Tarn/Node.h"
#include "Tarn/Request.h"
#include "console/Console.h"
#include "hosting/CommandsImpl.h"
#include "hosting/NodeImpl.h"
#include "parameters/ParametersImpl.h"
#include "protocol/LatencyHistogram.h"

namespace TarnJson {

using nlohmann::json;

namespace {

using Tarn::ValueKind;

// Process ids print as exactly 16 zero-padded lowercase hex digits, so 0x2a gives
// "000000000000002a". The value 0 gives the empty string instead. The 24-byte buffer holds the 16
// digits and the terminator.
std::string ProcessText(std::uint64_t process) {
    if (process == 0) return std::string();
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, process);
    return text;
}

// `text` cut to at most kSurveyMaxText bytes, each byte that is not part of valid UTF-8 replaced
// by U+FFFD, so that it prints as JSON whatever another process sent.
std::string Bounded(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte fixes the sequence length. Continuation bytes 0x80–0xBF, the overlong
        // leads 0xC0 and 0xC1, and 0xF5–0xFF get length 0, which is always invalid.
        std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
        // A sequence that would run past the end of `text` is invalid, so a character cut off at
        // the end becomes U+FFFD.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            // Overlong forms, surrogates and code points above U+10FFFF.
            if (k == 1 && lead == 0xE0) valid = valid && next >= 0xA0;
            if (k == 1 && lead == 0xED) valid = valid && next <= 0x9F;
            if (k == 1 && lead == 0xF0) valid = valid && next >= 0x90;
            if (k == 1 && lead == 0xF4) valid = valid && next <= 0x8F;
        }
        // A bad byte costs three output bytes, U+FFFD. Only that one byte is skipped (see the
        // advance below), so the next byte is examined again as a lead. For "\xC3(", 0xC3 expects
        // two bytes, '(' is no continuation, so the output is U+FFFD followed by "(".
        const std::string piece = valid ? text.substr(i, length) : std::string("\xEF\xBF\xBD");
        // The check comes before appending, so a character is never split. The result can end up
        // to three bytes short of kSurveyMaxText.
        if (out.size() + piece.size() > kSurveyMaxText) break;
        out += piece;
        i += valid ? length : 1;
    }
    return out;
}

// Milliseconds since the Unix epoch become an ISO 8601 UTC time with a millisecond fraction. For
// example, 1500 gives "1970-01-01T00:00:01.500Z". The result is empty when gmtime_r cannot convert
// the seconds.
std::string IsoTime(std::uint64_t milliseconds) {
    // Whole seconds go to gmtime_r, and the remainder is printed separately as the three-digit
    // fraction.
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) return std::string();
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<unsigned>(milliseconds % 1000));
    return text;
}

// The property `name` of kind K, when the bag has one of that kind.
template <ValueKind K>
const typename Tarn::KindTable<K>::Value* Find(const Tarn::Parameters& bag, const char* name) {
    return Tarn::FindValue<K>(Tarn::ParametersInternal::Impl(bag), name);
}

// This yields JSON null when the property is missing or not a string. Otherwise it yields the
// string passed through Bounded.
json Text(const Tarn::Parameters& bag, const char* name) {
    const ZelUnicodeString* value = Find<ValueKind::String>(bag, name);
    return value != nullptr ? json(Bounded(value->str())) : json();
}

template <ValueKind K>
json Number(const Tarn::Parameters& bag, const char* name) {
    const auto* value = Find<K>(bag, name);
    return value != nullptr ? json(*value) : json();
}

// A node id that its process printed: the decimal number of a node of its own.
bool IsNodeNumber(const std::string& id) {
    // Only 1 to 20 characters, all ASCII digits, pass. Leading zeros such as "007" are accepted,
    // and the numeric value itself is not checked.
    if (id.empty() || id.size() > 20) return false;
    for (char c : id) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// One process to ask, and what the kernel knows of it until it answers.
struct Target {
    // This is the process's JSON entry as the kernel sees it. It is copied into Survey::entries
    // before any request is sent.
    json entry;
    // This is the node the request goes to. A default NodeId means no remote node has been chosen
    // yet.
    Nimbo::NodeId asked;
    bool pooled = false;  // `asked` carries the pool's name
    // This is the queue length of the chosen node, so a less loaded node can replace it.
    std::size_t queued = 0;
};

// The survey under way: shared by the calls' callbacks, the last of which hands the document on.
struct Survey {
    std::mutex lock;
    std::vector<json> entries;
    // This is set to the number of requests before any is sent, and it drops once per completion.
    // The completion that brings it to zero delivers the document.
    std::size_t pending = 0;
    std::string command;
    // This is moved out and called once, by the last Finish.
    std::function<void(json)> done;

    // The last completion moves `entries` out and takes `done` while holding the mutex, then calls
    // `done` after the lock is released, so `done` never runs with the mutex held.
    void Finish(std::size_t index, const Tarn::Outcome& outcome) {
        std::function<void(json)> then;
        json document;
        {
            std::lock_guard<std::mutex> hold(lock);
            json& entry = entries[index];
            if (!entry["answered"].get<bool>()) {
                // An entry without "answered" gets a reason. An ok outcome means the call ended
                // without the reader running, which gives for example "getNodes gave no answer". A
                // failed outcome gives its own text, bounded.
                entry["reason"] = outcome.IsOk() ? command + " gave no answer"
                                                 : Bounded(outcome.ToString().str());
            }
            if (--pending != 0) return;
            document = {{"processes", std::move(entries)}};
            then = std::move(done);
        }
        then(std::move(document));
    }
};

}  // namespace

namespace {

// The members of the record "process" (TarnProcessInfo) of an answer, into `entry`.
void ReadProcess(const Tarn::ParametersImpl& impl, json& entry) {
    // Without a "process" object the entry keeps whatever members it had. A missing member inside
    // the object becomes null.
    if (const Tarn::Parameters* described = impl.FindObject("process")) {
        entry["host"] = Text(*described, "host");
        entry["pid"] = Number<ValueKind::Int64>(*described, "pid");
        // "started" is taken as milliseconds since the epoch and printed through IsoTime.
        const auto* started = Find<ValueKind::Uint64>(*described, "started");
        entry["started"] = started != nullptr ? json(IsoTime(*started)) : json();
        entry["version"] = Text(*described, "version");
        entry["kernel"] = Text(*described, "kernel");
    }
}

}  // namespace

// "process" and "self" must already be in `entry`, since they decide how node ids are prefixed.
void ReadNodesAnswer(const Tarn::Parameters& answer, json& entry) {
    const std::string process = entry.value("process", std::string());
    const bool self = entry.value("self", false);
    const Tarn::ParametersImpl& impl = Tarn::ParametersInternal::Impl(answer);
    ReadProcess(impl, entry);
    json nodes = json::array();
    bool cut = false;
    auto array = impl.objectArrays.find(ZelUnicodeString("nodes"));
    if (array != impl.objectArrays.end()) {
        for (const Tarn::Parameters* node : array->second.elements) {
            const ZelUnicodeString* id =
                node != nullptr ? Find<ValueKind::String>(*node, "id") : nullptr;
            // A node is dropped, and the entry marked incomplete, if the list already holds
            // kSurveyMaxNodes, if the element is null, or if its id is missing or not a decimal
            // number. Elements past the limit are still visited, so the mark is set.
            if (nodes.size() >= kSurveyMaxNodes || id == nullptr || !IsNodeNumber(id->str())) {
                cut = true;
                continue;
            }
            // Remote ids are qualified by their process, as in "00000000000000ab.3". This
            // process's own ids stay bare.
            nodes.push_back({{"id", self ? id->str() : process + "." + id->str()},
                             {"name", Text(*node, "name")},
                             {"pool", Text(*node, "pool")},
                             {"queued", Number<ValueKind::Uint64>(*node, "queued")},
                             {"instances", Number<ValueKind::Uint32>(*node, "instances")}});
        }
    }
    // This replaces any "nodes" already in `entry` with the list from the answer.
    entry["nodes"] = std::move(nodes);
    if (cut) entry["incomplete"] = true;
}

namespace {

// Asks one node of every process for `command` version 1 and reads each answer with `read`.
void SurveyWith(Tarn::Node& client, const ProcessSurveyOptions& options, const char* command,
                void (*read)(const Tarn::Parameters&, json&), std::function<void(json)> done) {
    const Nimbo::Context& context = Tarn::NodeInternal::Impl(client).GetCommands().GetContext();
    const std::string here = ProcessText(context.DescribeProcess().id);
    std::vector<Target> targets;
    // The key is (remote, process). Local nodes therefore form their own target even if a remote
    // node reports the same process number.
    std::map<std::pair<bool, std::uint64_t>, std::size_t> index;  // (remote, process)
    for (const Nimbo::KnownNode& node : context.ListNodes()) {
        if (node.local && !options.thisProcess) continue;
        // A node is pooled only when a pool was requested and the node's name equals it.
        const bool pooled = !options.pool.empty() && node.name == options.pool;
        auto found = index.find({!node.local, node.process});
        // The first node seen for a process creates its target and entry. Later nodes of that
        // process only add to the entry.
        if (found == index.end()) {
            found = index.emplace(std::make_pair(!node.local, node.process), targets.size()).first;
            Target target;
            target.entry = {{"process", node.local ? here : ProcessText(node.process)},
                            {"self", node.local},
                            {"answered", false},
                            {"nodes", json::array()}};
            targets.push_back(std::move(target));
        }
        Target& target = targets[found->second];
        // With a pool filter, other nodes still create their process's entry, but they are neither
        // listed nor considered for asking.
        if (!options.pool.empty() && !pooled) continue;
        json& nodes = target.entry["nodes"];
        // Nodes past kSurveyMaxNodes are not listed, but they can still be chosen as the node to
        // ask.
        if (nodes.size() < kSurveyMaxNodes) {
            nodes.push_back({{"id", node.id.ToString()},
                             {"name", Bounded(node.name.str())},
                             {"queued", node.queued}});
        }
        if (node.local) continue;  // this process is asked through the client
        // This picks the first remote node, then prefers a pooled node over an unpooled one. Among
        // equals it picks the shorter queue, and ties keep the earlier node. For example, queued 5
        // then 2 switches to the second node.
        if (target.asked == Nimbo::NodeId() || (pooled && !target.pooled) ||
            (pooled == target.pooled && node.queued < target.queued)) {
            target.asked = node.id;
            target.pooled = pooled;
            target.queued = node.queued;
        }
    }
    for (Target& target : targets) {
        // Local nodes are never chosen in the loop above, so the self entry's `asked` is handed to
        // the client here.
        if (target.entry["self"].get<bool>()) client.SelectMyself(target.asked);
    }
    // A process with no node of the pool is none of the survey's business.
    if (!options.pool.empty()) {
        // Only entries whose node list is non-empty survive. Without a pool filter this step is
        // skipped, so every process is kept.
        std::vector<Target> kept;
        for (Target& target : targets) {
            if (!target.entry["nodes"].empty()) kept.push_back(std::move(target));
        }
        targets.swap(kept);
    }
    auto survey = std::make_shared<Survey>();
    survey->done = std::move(done);
    survey->command = command;
    // `pending` is set before the first Send, so an early completion cannot bring it to zero while
    // requests are still unsent.
    survey->pending = targets.size();
    for (Target& target : targets) survey->entries.push_back(target.entry);
    // With nothing to ask, `done` runs at once on the calling thread with an empty "processes"
    // array.
    if (targets.empty()) return survey->done({{"processes", json::array()}});

    // The empty parameter set `none` fills Send's first and third arguments. Only `send`, which
    // carries the optional pool filter, has content.
    Tarn::Parameters none = client.CreateParameters();
    Tarn::Parameters send = client.CreateParameters();
    // The pool filter goes out as the one-element string array "pools".
    if (!options.pool.empty()) send.WriteStringArray("pools", {ZelUnicodeString(options.pool)});
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // The reader copies "process" and "self" under the lock and parses into a fresh entry
        // without holding it. It then merges the result under the lock again.
        Tarn::Node::Callable reader([survey, i, read](const Tarn::Parameters& answer) -> long {
            json entry;
            {
                std::lock_guard<std::mutex> hold(survey->lock);
                entry = {{"process", survey->entries[i]["process"]},
                         {"self", survey->entries[i]["self"]}};
            }
            read(answer, entry);
            std::lock_guard<std::mutex> hold(survey->lock);
            json& kept = survey->entries[i];
            // Members in the answer replace those of the same name. The kernel's "nodes" list is
            // therefore overwritten, while members the answer lacks stay as they were.
            for (auto& member : entry.items()) kept[member.key()] = std::move(member.value());
            // Marking the entry as answered keeps Finish from writing a "reason" for it.
            kept["answered"] = true;
            return 0;
        });
        // Dropped once sent: the call goes on, and ends by its deadline at the latest.
        Tarn::Request request = client.CreateRequest(targets[i].asked, command, 1, reader);
        // Each request's completion calls Finish with its own index, which decrements `pending`.
        request.OnCompletion(
            [survey, i](const Tarn::Outcome& outcome) { survey->Finish(i, outcome); });
        request.SetTimeout(options.timeout);
        request.Send(none, send, none);
    }
}

}  // namespace

// "getNodes" is surveyed, and each answer is read with ReadNodesAnswer.
void SurveyProcesses(Tarn::Node& client, const ProcessSurveyOptions& options,
                     std::function<void(json)> done) {
    SurveyWith(client, options, "getNodes", ReadNodesAnswer, std::move(done));
}

// --- Statistics ----------------------------------------------------------------------------------

namespace {

using Buckets = std::array<std::uint64_t, kStatisticsBuckets>;

// This is a saturating sum: instead of wrapping, it stops at the largest uint64. For example,
// max−1 plus 5 gives max.
std::uint64_t Add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// A latency another process reported: a finite number of seconds, else 0.
double Seconds(const double* value) {
    // Absent values, NaN, infinities and negative values all become 0.
    return value != nullptr && std::isfinite(*value) && *value >= 0 ? *value : 0.0;
}

// The quantile `q` of per-bucket counts over the process's own bounds.
double Quantile(const Buckets& buckets, double q) {
    Tarn::HistogramSnapshot snapshot;
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < Tarn::HistogramSnapshot::kBucketCount; ++i) {
        below = Add(below, buckets[i]);
        snapshot.cumulative[i] = below;
    }
    // The last bucket lies beyond the cumulative entries and enters only the total count.
    snapshot.count = Add(below, buckets.back());
    return snapshot.Quantile(q);
}

// A row's members shared by this process's rows and the others': `ended` in CallStatus order.
json Row(std::string node, std::string name, std::string pool, std::string command, int version,
         std::uint64_t started, const std::vector<std::uint64_t>& ended, std::uint64_t inFlight,
         std::uint64_t bytesReceived, std::uint64_t bytesAnswered) {
    // Index 0 of `ended` is not counted, and every later status is an error. For example, ended
    // {7, 2, 1} gives errors 3.
    std::uint64_t errors = 0;
    for (std::size_t i = 1; i < ended.size(); ++i) errors = Add(errors, ended[i]);
    return {{"node", std::move(node)},
            {"name", std::move(name)},
            {"pool", std::move(pool)},
            {"command", std::move(command)},
            {"version", version},
            {"started", started},
            {"ended", ended},
            {"errors", errors},
            {"inFlight", inFlight},
            {"bytesReceived", bytesReceived},
            {"bytesAnswered", bytesAnswered}};
}

// One TarnCommandStatistics record of the process `process` (this one when `self`); null when it
// cannot be read.
json ReadStatisticsRecord(const Tarn::Parameters& record, const std::string& process, bool self) {
    // The record is rejected if its node id is not a decimal number, or if `ended` has fewer than
    // kStatusCount or more than kStatisticsMaxCounts entries.
    const ZelUnicodeString* id = Find<ValueKind::String>(record, "node");
    const auto* ended = Find<ValueKind::Uint64Array>(record, "ended");
    if (id == nullptr || !IsNodeNumber(id->str()) || ended == nullptr ||
        ended->size() < Tarn::CommandStatistics::kStatusCount ||
        ended->size() > kStatisticsMaxCounts) {
        return json();
    }
    // A missing counter reads as 0.
    auto count = [&](const char* name) {
        const auto* value = Find<ValueKind::Uint64>(record, name);
        return value != nullptr ? static_cast<std::uint64_t>(*value) : std::uint64_t{0};
    };
    // A missing version reads as 0.
    const auto* version = Find<ValueKind::Int32>(record, "version");
    // Statuses beyond those known here are none of them ok: they count as errors.
    std::vector<std::uint64_t> counts(ended->begin(), ended->end());
    // Row computes "errors" from every count, unknown statuses included. Then "ended" is cut back
    // to the known statuses on the next line.
    json row =
        Row(self ? id->str() : process + "." + id->str(), Text(record, "name").get<std::string>(),
            Text(record, "pool").get<std::string>(), Text(record, "command").get<std::string>(),
            version != nullptr ? *version : 0, count("started"), counts, count("inFlight"),
            count("bytesReceived"), count("bytesAnswered"));
    row["ended"] = std::vector<std::uint64_t>(
        counts.begin(), counts.begin() + Tarn::CommandStatistics::kStatusCount);
    // The buckets add up with this process's only over the same bounds.
    const auto* bounds = Find<ValueKind::DoubleArray>(record, "bounds");
    const auto* calls = Find<ValueKind::Uint64Array>(record, "calls");
    const auto& own = Tarn::HistogramSnapshot::kBounds;
    // Buckets are kept only when the bounds match this process's own exactly, and there is one
    // count per bound plus one more. Otherwise "calls" is null, and SummarizeStatistics falls back
    // on the reported quantiles.
    if (bounds != nullptr && calls != nullptr && bounds->size() == own.size() &&
        std::equal(own.begin(), own.end(), bounds->begin()) && calls->size() == own.size() + 1) {
        row["calls"] = *calls;
    } else {
        row["calls"] = nullptr;
    }
    // Quantiles are taken as reported and only cleaned by Seconds. They are not recomputed here.
    row["p50"] = Seconds(Find<ValueKind::Double>(record, "p50"));
    row["p90"] = Seconds(Find<ValueKind::Double>(record, "p90"));
    row["p99"] = Seconds(Find<ValueKind::Double>(record, "p99"));
    return row;
}

}  // namespace

// This mirrors ReadNodesAnswer for "statistics". Rows beyond kStatisticsMaxRows, null records and
// unreadable records are dropped, and the entry is marked incomplete.
void ReadStatisticsAnswer(const Tarn::Parameters& answer, json& entry) {
    const std::string process = entry.value("process", std::string());
    const bool self = entry.value("self", false);
    const Tarn::ParametersImpl& impl = Tarn::ParametersInternal::Impl(answer);
    ReadProcess(impl, entry);
    json rows = json::array();
    bool cut = false;
    auto array = impl.objectArrays.find(ZelUnicodeString("statistics"));
    if (array != impl.objectArrays.end()) {
        for (const Tarn::Parameters* record : array->second.elements) {
            json row = rows.size() < kStatisticsMaxRows && record != nullptr
                           ? ReadStatisticsRecord(*record, process, self)
                           : json();
            if (row.is_null()) {
                cut = true;
                continue;
            }
            rows.push_back(std::move(row));
        }
    }
    entry["rows"] = std::move(rows);
    if (cut) entry["incomplete"] = true;
}

// This builds this process's entry directly from `commands` without sending a request, in the same
// shape a remote answer produces.
json LocalStatistics(Tarn::CommandsImpl& commands) {
    const Nimbo::ProcessInfo info = commands.GetContext().DescribeProcess();
    // A start time before the epoch gives a negative count, which is clamped to 0 before IsoTime.
    const auto started =
        std::chrono::duration_cast<std::chrono::milliseconds>(info.started.time_since_epoch());
    json entry = {{"process", ProcessText(info.id)},
                  {"self", true},
                  {"answered", true},
                  {"host", Bounded(info.host)},
                  {"pid", info.pid},
                  {"started", IsoTime(static_cast<std::uint64_t>(std::max<std::int64_t>(
                                  0, static_cast<std::int64_t>(started.count()))))},
                  {"version", TARN_VERSION},
                  {"kernel", info.kernel}};
    json rows = json::array();
    for (const Tarn::NodeStatistics& node : commands.GetStatistics()) {
        for (const Tarn::CommandStatistics& counted : node.commands) {
            const std::vector<std::uint64_t> ended(counted.ended.begin(), counted.ended.end());
            json row = Row(node.id.str(), node.node.str(), node.pool.str(), counted.command.str(),
                           counted.version, counted.started, ended, counted.inFlight,
                           counted.bytesReceived, counted.bytesAnswered);
            const Tarn::HistogramSnapshot& calls = counted.calls;
            // Running totals are turned back into per-bucket counts, and std::min keeps a
            // decreasing total from wrapping. For example, cumulative 2, 5, 5 with count 6 gives
            // 2, 3, 0, 1.
            std::vector<std::uint64_t> buckets;
            std::uint64_t below = 0;
            for (std::uint64_t cumulative : calls.cumulative) {
                buckets.push_back(cumulative - std::min(below, cumulative));
                below = cumulative;
            }
            buckets.push_back(calls.count - std::min(below, calls.count));
            row["calls"] = std::move(buckets);
            // Here the quantiles come from the local histogram rather than from any reported
            // value.
            row["p50"] = calls.Quantile(0.5);
            row["p90"] = calls.Quantile(0.9);
            row["p99"] = calls.Quantile(0.99);
            rows.push_back(std::move(row));
        }
    }
    entry["rows"] = std::move(rows);
    return entry;
}

void SurveyStatistics(Tarn::Node& client, const ProcessSurveyOptions& options,
                      std::function<void(json)> done) {
    SurveyWith(client, options, "getStatistics", ReadStatisticsAnswer,
               [done = std::move(done)](json document) {
                   // The kernel's nodes of a process stand in for its answer only when it gave
                   // none; rows say the rest.
                   for (json& entry : document["processes"]) {
                       // Unanswered processes keep the kernel's node list. Every process gets a
                       // "rows" array, empty if nothing was read.
                       if (entry.value("answered", false)) entry.erase("nodes");
                       if (!entry.contains("rows")) entry["rows"] = json::array();
                   }
                   done(std::move(document));
               });
}

// Rows from all processes are merged per (pool, command, version), adding counters with
// saturation.
json SummarizeStatistics(const json& processes) {
    struct Sum {
        // Remote node ids carry their process prefix, so nodes of different processes count
        // separately.
        std::set<std::string> nodes;
        std::uint64_t started = 0, errors = 0, inFlight = 0;
        std::array<std::uint64_t, Tarn::CommandStatistics::kStatusCount> ended{};
        Buckets buckets{};
        bool bucketed = false;
        double unbucketedP[3] = {0, 0, 0};  // the rows without buckets: their highest quantiles
        // This holds the started calls per process id. Several rows of one process add up under
        // the same key.
        json byProcess = json::object();
    };
    std::map<std::tuple<std::string, std::string, int>, Sum> sums;
    for (const json& process : processes) {
        auto rows = process.find("rows");
        // A process without a "rows" array contributes nothing.
        if (rows == process.end() || !rows->is_array()) continue;
        const std::string id = process.value("process", std::string());
        for (const json& row : *rows) {
            Sum& sum = sums[{row.value("pool", std::string()), row.value("command", std::string()),
                             row.value("version", 0)}];
            sum.nodes.insert(row.value("node", std::string()));
            const std::uint64_t started = row.value("started", std::uint64_t{0});
            sum.started = Add(sum.started, started);
            sum.errors = Add(sum.errors, row.value("errors", std::uint64_t{0}));
            sum.inFlight = Add(sum.inFlight, row.value("inFlight", std::uint64_t{0}));
            static const json kNone;
            auto member = [&row](const char* name) -> const json& {
                auto found = row.find(name);
                return found != row.end() ? *found : kNone;
            };
            const json& ended = member("ended");
            // Only the first kStatusCount statuses are added, and shorter arrays add only what
            // they have.
            for (std::size_t i = 0; i < sum.ended.size() && i < ended.size(); ++i) {
                sum.ended[i] = Add(sum.ended[i], ended[i].get<std::uint64_t>());
            }
            const json& calls = member("calls");
            // Only rows with exactly kStatisticsBuckets counts are merged into the buckets. Any
            // other row contributes the highest of its reported quantiles.
            if (calls.is_array() && calls.size() == kStatisticsBuckets) {
                sum.bucketed = true;
                for (std::size_t i = 0; i < kStatisticsBuckets; ++i) {
                    sum.buckets[i] = Add(sum.buckets[i], calls[i].get<std::uint64_t>());
                }
            } else {
                const char* names[3] = {"p50", "p90", "p99"};
                for (int q = 0; q < 3; ++q) {
                    sum.unbucketedP[q] = std::max(sum.unbucketedP[q], row.value(names[q], 0.0));
                }
            }
            json& mine = sum.byProcess[id];
            mine = Add(mine.is_null() ? 0 : mine.get<std::uint64_t>(), started);
        }
    }
    json commands = json::array();
    // The std::map key orders the output by pool, then command, then version.
    for (auto& [key, sum] : sums) {
        const double q[3] = {0.5, 0.9, 0.99};
        double p[3];
        for (int i = 0; i < 3; ++i) {
            // Each quantile is the larger of the merged-bucket estimate and the highest quantile
            // among unbucketed rows. For example, a bucketed p90 of 0.2 and an unbucketed row's
            // 0.5 give 0.5.
            p[i] = std::max(sum.bucketed ? Quantile(sum.buckets, q[i]) : 0.0, sum.unbucketedP[i]);
        }
        commands.push_back({{"pool", std::get<0>(key)},
                            {"command", std::get<1>(key)},
                            {"version", std::get<2>(key)},
                            {"nodes", sum.nodes.size()},
                            {"started", sum.started},
                            {"ended", sum.ended},
                            {"errors", sum.errors},
                            {"inFlight", sum.inFlight},
                            {"p50", p[0]},
                            {"p90", p[1]},
                            {"p99", p[2]},
                            {"processes", std::move(sum.byProcess)}});
    }
    return commands;
}

}  // namespace TarnJson
