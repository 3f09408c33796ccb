// SurveyProcesses, ReadNodesAnswer and ReadStatisticsAnswer (console/Console.h): one getNodes or
// getStatistics call per live process.
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Nimbo/Context.h"
#include "Tarn/Node.h"
#include "Tarn/Request.h"
#include "console/Console.h"
#include "hosting/CommandsImpl.h"
#include "hosting/NodeImpl.h"
#include "parameters/ParametersImpl.h"

namespace TarnJson {

using nlohmann::json;

namespace {

using Tarn::ValueKind;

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
        std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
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
        const std::string piece = valid ? text.substr(i, length) : std::string("\xEF\xBF\xBD");
        if (out.size() + piece.size() > kSurveyMaxText) break;
        out += piece;
        i += valid ? length : 1;
    }
    return out;
}

std::string IsoTime(std::uint64_t milliseconds) {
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
    if (id.empty() || id.size() > 20) return false;
    for (char c : id) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// One process to ask, and what the kernel knows of it until it answers.
struct Target {
    json entry;
    Nimbo::NodeId asked;
    bool pooled = false;  // `asked` carries the pool's name
    std::size_t queued = 0;
};

// The survey under way: shared by the calls' callbacks, the last of which hands the document on.
struct Survey {
    std::mutex lock;
    std::vector<json> entries;
    std::size_t pending = 0;
    std::function<void(json)> done;
    std::string command;  // the one asked

    void Finish(std::size_t index, const Tarn::Outcome& outcome) {
        std::function<void(json)> then;
        json document;
        {
            std::lock_guard<std::mutex> hold(lock);
            json& entry = entries[index];
            if (!entry["answered"].get<bool>()) {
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

// The answer's "process" into `entry`.
void ReadProcess(const Tarn::ParametersImpl& impl, json& entry) {
    if (const Tarn::Parameters* described = impl.FindObject("process")) {
        entry["host"] = Text(*described, "host");
        entry["pid"] = Number<ValueKind::Int64>(*described, "pid");
        const auto* started = Find<ValueKind::Uint64>(*described, "started");
        entry["started"] = started != nullptr ? json(IsoTime(*started)) : json();
        entry["version"] = Text(*described, "version");
        entry["kernel"] = Text(*described, "kernel");
    }
}

// The array `name` of kind K, when the bag has one of that kind of `size` elements (any size up
// to kSurveyMaxBounds + 1 when `size` is 0).
template <ValueKind K>
const typename Tarn::KindTable<K>::Value* Array(const Tarn::Parameters& bag, const char* name,
                                                std::size_t size) {
    const auto* value = Find<K>(bag, name);
    if (value == nullptr) return nullptr;
    if (size != 0 ? value->size() != size : value->size() > kSurveyMaxBounds + 1) return nullptr;
    return value;
}

// One row of a getStatistics answer, or null when it lies beyond what a row can be.
json StatisticsRow(const Tarn::Parameters& row, const std::string& process, bool self) {
    const ZelUnicodeString* id = Find<ValueKind::String>(row, "node");
    if (id == nullptr || !IsNodeNumber(id->str())) return json();
    const auto* ended = Array<ValueKind::Uint64Array>(row, "ended", 7);
    const auto* bounds = Array<ValueKind::DoubleArray>(row, "bounds", 0);
    if (ended == nullptr || bounds == nullptr || bounds->size() > kSurveyMaxBounds) return json();
    json record = {{"node", self ? id->str() : process + "." + id->str()},
                   {"name", Text(row, "name")},
                   {"pool", Text(row, "pool")},
                   {"command", Text(row, "command")},
                   {"version", Number<ValueKind::Int32>(row, "version")},
                   {"started", Number<ValueKind::Uint64>(row, "started")},
                   {"ended", *ended},
                   {"inFlight", Number<ValueKind::Uint64>(row, "inFlight")},
                   {"bytesReceived", Number<ValueKind::Uint64>(row, "bytesReceived")},
                   {"bytesAnswered", Number<ValueKind::Uint64>(row, "bytesAnswered")},
                   {"bounds", *bounds}};
    for (const char* histogram : {"calls", "begin", "send", "end"}) {
        const auto* counts = Array<ValueKind::Uint64Array>(row, histogram, bounds->size() + 1);
        if (counts == nullptr) return json();
        record[histogram] = *counts;
        const std::string sum = std::string(histogram) + "Sum";
        record[sum] = Number<ValueKind::Double>(row, sum.c_str());
    }
    for (const char* quantile : {"p50", "p90", "p99"}) {
        record[quantile] = Number<ValueKind::Double>(row, quantile);
    }
    return record;
}

}  // namespace

void ReadStatisticsAnswer(const Tarn::Parameters& answer, json& entry) {
    const std::string process = entry.value("process", std::string());
    const bool self = entry.value("self", false);
    const Tarn::ParametersImpl& impl = Tarn::ParametersInternal::Impl(answer);
    ReadProcess(impl, entry);
    json rows = json::array();
    bool cut = false;
    auto array = impl.objectArrays.find(ZelUnicodeString("statistics"));
    if (array != impl.objectArrays.end()) {
        for (const Tarn::Parameters* row : array->second.elements) {
            json record = row != nullptr && rows.size() < kSurveyMaxRows
                              ? StatisticsRow(*row, process, self)
                              : json();
            if (record.is_null()) {
                cut = true;
                continue;
            }
            rows.push_back(std::move(record));
        }
    }
    entry["statistics"] = std::move(rows);
    if (cut) entry["incomplete"] = true;
}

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
            if (nodes.size() >= kSurveyMaxNodes || id == nullptr || !IsNodeNumber(id->str())) {
                cut = true;
                continue;
            }
            nodes.push_back({{"id", self ? id->str() : process + "." + id->str()},
                             {"name", Text(*node, "name")},
                             {"pool", Text(*node, "pool")},
                             {"queued", Number<ValueKind::Uint64>(*node, "queued")},
                             {"instances", Number<ValueKind::Uint32>(*node, "instances")}});
        }
    }
    entry["nodes"] = std::move(nodes);
    if (cut) entry["incomplete"] = true;
}

void SurveyProcesses(Tarn::Node& client, const ProcessSurveyOptions& options,
                     std::function<void(json)> done) {
    const Nimbo::Context& context = Tarn::NodeInternal::Impl(client).GetCommands().GetContext();
    const std::string here = ProcessText(context.DescribeProcess().id);
    std::vector<Target> targets;
    std::map<std::pair<bool, std::uint64_t>, std::size_t> index;  // (remote, process)
    for (const Nimbo::KnownNode& node : context.ListNodes()) {
        if (node.local && !options.thisProcess) continue;
        const bool pooled = !options.pool.empty() && node.name == options.pool;
        auto found = index.find({!node.local, node.process});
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
        if (!options.pool.empty() && !pooled) continue;
        json& nodes = target.entry["nodes"];
        if (nodes.size() < kSurveyMaxNodes) {
            nodes.push_back({{"id", node.id.ToString()},
                             {"name", Bounded(node.name.str())},
                             {"queued", node.queued}});
        }
        if (node.local) continue;  // this process is asked through the client
        if (target.asked == Nimbo::NodeId() || (pooled && !target.pooled) ||
            (pooled == target.pooled && node.queued < target.queued)) {
            target.asked = node.id;
            target.pooled = pooled;
            target.queued = node.queued;
        }
    }
    for (Target& target : targets) {
        if (target.entry["self"].get<bool>()) client.SelectMyself(target.asked);
    }
    // A process with no node of the pool is none of the survey's business.
    if (!options.pool.empty()) {
        std::vector<Target> kept;
        for (Target& target : targets) {
            if (!target.entry["nodes"].empty()) kept.push_back(std::move(target));
        }
        targets.swap(kept);
    }
    auto survey = std::make_shared<Survey>();
    survey->done = std::move(done);
    survey->command = options.statistics ? "getStatistics" : "getNodes";
    survey->pending = targets.size();
    for (Target& target : targets) survey->entries.push_back(target.entry);
    if (targets.empty()) return survey->done({{"processes", json::array()}});

    Tarn::Parameters none = client.CreateParameters();
    Tarn::Parameters send = client.CreateParameters();
    if (!options.pool.empty()) send.WriteStringArray("pools", {ZelUnicodeString(options.pool)});
    if (options.statistics && !options.commands.empty()) {
        send.WriteStringArray("commands", std::vector<ZelUnicodeString>(options.commands.begin(),
                                                                        options.commands.end()));
    }
    const bool statistics = options.statistics;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        Tarn::Node::Callable read([survey, i, statistics](const Tarn::Parameters& answer) -> long {
            json entry;
            {
                std::lock_guard<std::mutex> hold(survey->lock);
                entry = {{"process", survey->entries[i]["process"]},
                         {"self", survey->entries[i]["self"]}};
            }
            if (statistics) {
                ReadStatisticsAnswer(answer, entry);
            } else {
                ReadNodesAnswer(answer, entry);
            }
            std::lock_guard<std::mutex> hold(survey->lock);
            json& kept = survey->entries[i];
            for (auto& member : entry.items()) kept[member.key()] = std::move(member.value());
            kept["answered"] = true;
            return 0;
        });
        // Dropped once sent: the call goes on, and ends by its deadline at the latest.
        Tarn::Request request = client.CreateRequest(targets[i].asked, survey->command, 1, read);
        request.OnCompletion(
            [survey, i](const Tarn::Outcome& outcome) { survey->Finish(i, outcome); });
        request.SetTimeout(options.timeout);
        request.Send(none, send, none);
    }
}

}  // namespace TarnJson
