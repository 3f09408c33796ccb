#include "declarations/ListingCommands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Nimbo/Context.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Channel.h"
#include "Tarn/Node.h"
#include "Tarn/Parameters.h"
#include "Tarn/TypesImpl.h"
#include "declarations/DeclarationFile.h"
#include "declarations/DeclarativeContext.h"
#include "declarations/DeclaredType.h"
#include "declarations/DefinitionRecords.h"
#include "declarations/HostedNodes.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {

const char kCommandStatisticsType[] = "TarnCommandStatistics";

namespace {

std::atomic<HostedNodesHook> hostedNodesHook{nullptr};
std::atomic<HostedStatisticsHook> hostedStatisticsHook{nullptr};

DeclarativeContext* ContextOf(const Parameters& answer) {
    const TypesImpl* types = ParametersInternal::Impl(answer).types;
    return types != nullptr ? types->GetDeclarativeContext() : nullptr;
}

// The filter property `name`: its strings. A property that cannot be read as a string array
// (absent, with no default, or of another kind) says so on the standard output and filters
// nothing.
std::vector<ZelUnicodeString> ReadFilter(const Parameters& parameters, const char* name,
                                         const char* failureLine) {
    std::vector<ZelUnicodeString> filter;
    if (parameters.ReadStringArray(name, filter) < 0) {
        std::cout << failureLine << std::endl;
        filter.clear();
    }
    return filter;
}

bool Passes(const std::vector<ZelUnicodeString>& filter, const ZelUnicodeString& value) {
    return filter.empty() || std::find(filter.begin(), filter.end(), value) != filter.end();
}

// The object array `name` of the answer, whose elements are written one by one as the files are
// read: the answer is the only copy of the listing, whatever the number of files.
class RecordArray {
public:
    RecordArray(Parameters& answer, const char* name, const char* typeName)
        : answer_(answer), name_(name), typeName_(typeName) {
        // An empty array still names its element type.
        answer_.WriteObjectArray(name_, typeName_, {});
        elements_ = ParametersInternal::Impl(answer_).GetOrCreateObjectArray(name_, {});
    }

    template <typename Record>
    void Append(const Record& record) {
        ParametersImpl& impl = ParametersInternal::Impl(answer_);
        elements_->push_back(impl.NewParameters(typeName_));
        if (WriteRecord(record, *elements_->back()) < 0) failed_ = true;
    }

    // The answer's other property and the answer itself.
    long Answer(Channel& channel, const ZelUnicodeString& errors) {
        ParametersImpl& impl = ParametersInternal::Impl(answer_);
        if (!elements_->empty()) impl.elementTypes.erase(name_);
        if (failed_) {
            impl.PublishError("Parameters::WriteObjectArray() serialization fail, property <" +
                              name_ + "> type <" + typeName_ + ">");
        }
        answer_.WriteString("errors", errors);
        return channel.Answer(answer_);
    }

private:
    Parameters& answer_;
    ZelUnicodeString name_;
    ZelUnicodeString typeName_;
    std::vector<Parameters*>* elements_;
    bool failed_ = false;
};

// "Main/doIt_v1.json" is in the pool "Main".
ZelUnicodeString PoolOf(const ZelUnicodeString& relativePath) {
    const int slash = relativePath.SearchSubString("/", 0, ZelUnicodeString::kForward);
    return slash >= 0 ? relativePath.SubString(0, slash) : ZelUnicodeString();
}

// The answer's "process": a TarnProcessInfo of this process.
void WriteProcess(ParametersImpl& impl, const Nimbo::Context& context) {
    const Nimbo::ProcessInfo process = context.DescribeProcess();
    Parameters& described = *impl.GetOrCreateObject("process");
    ParametersInternal::Impl(described).SetObjectType("TarnProcessInfo");
    char id[24] = "";
    if (process.id != 0) std::snprintf(id, sizeof id, "%016" PRIx64, process.id);
    described.WriteString("id", id);
    described.WriteString("host", process.host);
    described.WriteInt64("pid", process.pid);
    described.WriteUint64(
        "started", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  process.started.time_since_epoch())
                                                  .count()));
    described.WriteString("version", TARN_VERSION);
    described.WriteString("kernel", process.kernel);
}

void WriteStatisticsRecord(const HostedStatisticsRow& row, Parameters& record) {
    record.WriteString("node", row.node);
    record.WriteString("name", row.name);
    record.WriteString("pool", row.pool);
    record.WriteString("command", row.command);
    record.WriteInt32("version", row.version);
    record.WriteUint64("started", row.started);
    record.WriteUint64Array("ended",
                            std::vector<unsigned long long>(row.ended.begin(), row.ended.end()));
    record.WriteUint64("inFlight", row.inFlight);
    record.WriteUint64("bytesReceived", row.bytesReceived);
    record.WriteUint64("bytesAnswered", row.bytesAnswered);
    record.WriteDoubleArray("bounds", row.bounds);
    record.WriteUint64Array("calls", row.calls.counts);
    record.WriteDouble("callsSum", row.calls.sum);
    static const char* const kPhaseNames[] = {"begin", "send", "end"};
    for (std::size_t phase = 0; phase < row.phases.size(); ++phase) {
        const std::string name = kPhaseNames[phase];
        record.WriteUint64Array(name.c_str(), row.phases[phase].counts);
        record.WriteDouble((name + "Sum").c_str(), row.phases[phase].sum);
    }
    record.WriteDouble("p50", row.p50);
    record.WriteDouble("p90", row.p90);
    record.WriteDouble("p99", row.p99);
}

}  // namespace

void InstallHostedStatisticsHook(HostedStatisticsHook hook) { hostedStatisticsHook.store(hook); }

std::vector<HostedStatisticsRow> HostedStatisticsOf(Node& node) {
    const HostedStatisticsHook hook = hostedStatisticsHook.load();
    return hook != nullptr ? hook(node) : std::vector<HostedStatisticsRow>();
}

void InstallHostedNodesHook(HostedNodesHook hook) { hostedNodesHook.store(hook); }

std::vector<HostedNode> HostedNodesOf(Node& node) {
    const HostedNodesHook hook = hostedNodesHook.load();
    return hook != nullptr ? hook(node) : std::vector<HostedNode>();
}

long GetTypesCommand::OnCommand(Parameters& parameters, Channel& channel) {
    Parameters answer = node_.CreateParameters();
    DeclarativeContext* context = ContextOf(answer);
    if (context == nullptr) return E_FAIL;
    // The deployed definition gives the filter an empty default, so that a call without it
    // passes the check and reads no filter here without a word.
    const std::vector<ZelUnicodeString> categories = ReadFilter(
        parameters, "categories", "getTypes command, failed to read \"categories\" property");
    RecordArray records(answer, "types", kTypeDefinitionType);
    ZelUnicodeString errors;
    context->ReadForListing(
        DeclarationFile::kType,
        [&](const DeclarationFile& file) {
            if (file.GetType() == nullptr) return;
            if (!Passes(categories, file.GetType()->GetCategory())) return;
            records.Append(TarnTypeDefinition::FromFile(file));
        },
        errors);
    return records.Answer(channel, errors);
}

long GetCommandsCommand::OnCommand(Parameters& parameters, Channel& channel) {
    Parameters answer = node_.CreateParameters();
    DeclarativeContext* context = ContextOf(answer);
    if (context == nullptr) return E_FAIL;
    const std::vector<ZelUnicodeString> pools =
        ReadFilter(parameters, "pools", "getCommands command, failed to read \"pools\" property");
    RecordArray records(answer, "commands", kCommandDefinitionType);
    ZelUnicodeString errors;
    context->ReadForListing(
        DeclarationFile::kCommand,
        [&](const DeclarationFile& file) {
            if (file.GetCommand() == nullptr) return;
            if (!Passes(pools, PoolOf(file.GetRelativePath()))) return;
            records.Append(TarnCommandDefinition::FromFile(file));
        },
        errors);
    return records.Answer(channel, errors);
}

// The answer, for process P (this one) and its nodes N:
//   "process": TarnProcessInfo {"id": P's id among the processes of the system, 16 hex digits
//              ("" in-process), "host", "pid" (int64), "started" (uint64, milliseconds since
//              1970 UTC), "version" (this library's), "kernel" ("in-process", "nats")}
//   "nodes":   TarnNodeInfo[] {"id": N's id as P prints it, "name", "pool" (empty for a node no
//              pool of the node's Commands made), "queued" (uint64), "instances" (uint32)}
long GetNodesCommand::OnCommand(Parameters& parameters, Channel& channel) {
    Parameters answer = node_.CreateParameters();
    ParametersImpl& impl = ParametersInternal::Impl(answer);
    if (impl.types == nullptr) return E_FAIL;
    const Nimbo::Context& context = impl.types->GetContext();
    const std::vector<ZelUnicodeString> pools =
        ReadFilter(parameters, "pools", "getNodes command, failed to read \"pools\" property");

    WriteProcess(impl, context);

    std::map<Nimbo::NodeId, HostedNode> hosted;
    for (HostedNode& node : HostedNodesOf(node_)) hosted.emplace(node.id, std::move(node));
    answer.WriteObjectArray("nodes", "TarnNodeInfo", {});
    std::vector<Parameters*>& elements = *impl.GetOrCreateObjectArray("nodes", {});
    for (const Nimbo::KnownNode& node : context.ListNodes()) {
        if (!node.local || !Passes(pools, node.name)) continue;
        elements.push_back(impl.NewParameters("TarnNodeInfo"));
        Parameters& record = *elements.back();
        auto found = hosted.find(node.id);
        record.WriteString("id", node.id.ToString());
        record.WriteString("name", node.name);
        record.WriteString("pool", found != hosted.end() ? found->second.pool : ZelUnicodeString());
        record.WriteUint64("queued", node.queued);
        record.WriteUint32("instances", found != hosted.end()
                                            ? static_cast<unsigned int>(found->second.instances)
                                            : 0u);
    }
    if (!elements.empty()) impl.elementTypes.erase("nodes");
    return channel.Answer(answer);
}

// The answer, for process P (this one):
//   "process":    TarnProcessInfo, as getNodes answers it
//   "statistics": TarnCommandStatistics[], one per node N of P's Commands and command version
//                 that N counted calls of (the unknown commands' row included)
long GetStatisticsCommand::OnCommand(Parameters& parameters, Channel& channel) {
    Parameters answer = node_.CreateParameters();
    ParametersImpl& impl = ParametersInternal::Impl(answer);
    if (impl.types == nullptr) return E_FAIL;
    const std::vector<ZelUnicodeString> pools =
        ReadFilter(parameters, "pools", "getStatistics command, failed to read \"pools\" property");
    const std::vector<ZelUnicodeString> commands = ReadFilter(
        parameters, "commands", "getStatistics command, failed to read \"commands\" property");
    WriteProcess(impl, impl.types->GetContext());

    answer.WriteObjectArray("statistics", kCommandStatisticsType, {});
    std::vector<Parameters*>& elements = *impl.GetOrCreateObjectArray("statistics", {});
    for (const HostedStatisticsRow& row : HostedStatisticsOf(node_)) {
        if (!Passes(pools, row.name) || !Passes(commands, row.command)) continue;
        elements.push_back(impl.NewParameters(kCommandStatisticsType));
        WriteStatisticsRecord(row, *elements.back());
    }
    if (!elements.empty()) impl.elementTypes.erase("statistics");
    return channel.Answer(answer);
}

}  // namespace Tarn
