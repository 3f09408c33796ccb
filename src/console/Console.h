// The console layer's public interface: plain JSON values to typed Tarn::Parameters and back, by
// the declarations that the serving side deployed. The `tarn` tool and the web console both call
// through it; tools include no other header of src/.
//
// A caller writes parameters as plain JSON ({"a":{"x":1,"y":2}}); the command's declared "in" block
// says which value kind each property takes ("int32" stays "int32", a Point stays a nested bag of
// object type Point). Where no declaration types a value, one fixed rule does:
//
//   integer          int32 when it fits, else int64 (uint64 above the int64 range)
//   real number      double
//   string           string
//   true / false     bool
//   object           nested bag of object type "Parameters", its members typed by this same rule
//   array            by its elements: all strings string[], all booleans bool[], all integers
//                    int32[] (int64[] when one does not fit in int32), numbers with a real
//                    double[], all objects an object array of "Parameters"; an empty array is an
//                    empty double[]; mixed arrays are refused
//   null             refused
//
// The declarations come whole from the records that getCommands and getTypes answer: their
// "resolved" member holds every block as the serving side's declarations read it (type names and
// parameter files expanded, defaults rendered), so a client types its calls the same way wherever
// the serving nodes run, and never reads a definition file itself, whatever a record names. A
// record without "resolved" (an older serving side) declares nothing here: its calls are typed
// by the fixed rule, and the serving node's own check decides.
//
// These functions take no lock and keep no state; a JsonCall is used by one thread at a time.
//
// SurveyProcesses, below, is the other half shared by tarn and the web console: it asks every
// live process of the system (tarn nodes, the console's view of the other processes) what it
// runs.
#ifndef TARN_SRC_CONSOLE_CONSOLE_H_
#define TARN_SRC_CONSOLE_CONSOLE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "TarnCommandBinder.h"

namespace Tarn {
class CommandsImpl;
}  // namespace Tarn

namespace TarnJson {

// One property of a declared block.
struct DeclaredProperty {
    std::string type;             // as declared: "int32", "Point", "Point[]"
    bool mandatory = true;        // false when a default value is declared
    nlohmann::json defaultValue;  // null when none
};

// The properties a block declares, by name. An empty block accepts no property.
using DeclaredBlock = std::map<std::string, DeclaredProperty>;

// The deployed object types: type name -> its properties.
class TARN_EXPORT TypeCatalog {
public:
    void Add(const std::string& name, DeclaredBlock properties) {
        types_[name] = std::move(properties);
    }
    // The properties of `name`, "[]" suffixes ignored; null when the type is not known.
    const DeclaredBlock* Find(const std::string& name) const;

    // Why the types could not be listed (getTypes failed); empty when they were. An unknown type
    // is then reported with this reason rather than as unknown.
    void SetFailure(const std::string& failure) { failure_ = failure; }
    const std::string& GetFailure() const { return failure_; }

private:
    std::map<std::string, DeclaredBlock> types_;
    std::string failure_;
};

// Writes the members of the JSON object `value` into `out`, typed by `block` (null: no
// declaration, the fixed rule above). Fails (false, `error` set) on a value that does not fit its
// declared type, a property the block does not declare, or a value the fixed rule refuses.
// Missing mandatory properties are left to the serving node's check.
TARN_EXPORT bool WriteTyped(const nlohmann::json& value, const DeclaredBlock* block,
                            const TypeCatalog& types, Tarn::Parameters& out, std::string& error);

// The bag as plain JSON, values exact (Tarn::ToPlainJson, parsed).
TARN_EXPORT nlohmann::json ToPlainJson(const Tarn::Parameters& parameters);
// ToPlainJson(answer) without the elements of its object array `name`: each is handed to
// `record`, in order, as that array would hold it, and the array is left empty in the result.
// An answer without such an array is rendered whole and hands nothing. A large listing is thus
// never held as one document.
TARN_EXPORT nlohmann::json ToPlainJsonByRecord(const Tarn::Parameters& answer,
                                               const std::string& name,
                                               const std::function<void(nlohmann::json&&)>& record);

// --- Declarations from the listings of getCommands and getTypes ------------------------------

// The text member `key` of a record; empty when absent or not a string.
TARN_EXPORT std::string RecordText(const nlohmann::json& record, const char* key);
// The "version" of a record; 0 when absent.
TARN_EXPORT int RecordVersion(const nlohmann::json& record);
// The properties of a resolved block ({"<name>": {"type", "mandatory", "default"}}); std::nullopt
// when `block` is not one.
TARN_EXPORT std::optional<DeclaredBlock> BlockOfResolved(const nlohmann::json& block);
// The deployed object types of getTypes records (from each record's "resolved").
TARN_EXPORT TypeCatalog CatalogOfTypes(const nlohmann::json& typeRecords);
// The getCommands record of (pool, command, version); version 0 takes the highest deployed. Null
// when none.
TARN_EXPORT const nlohmann::json* FindCommandRecord(const nlohmann::json& commandRecords,
                                                    const std::string& pool,
                                                    const std::string& command, int version);
// A phase of a record (0 begin, 1 send, 2 end) as its file declares it: the string "none",
// "noCheck" or "", or the phase object with "in" and "answers".
TARN_EXPORT nlohmann::json PhaseValue(const nlohmann::json& record, int phase);
// The properties that phase `phase` of a record declares for `block` ("in" or "answers"), from
// the record's "resolved" member. An empty block for "none"; std::nullopt when the phase declares
// nothing to check ("noCheck", no member) or the record carries no resolved declaration, with
// `problem` saying why in the latter case.
TARN_EXPORT std::optional<DeclaredBlock> PhaseBlock(const nlohmann::json& record, int phase,
                                                    const char* block, std::string& problem);

// One call typed from plain JSON: finds the command's record in the listings, settles the
// version, and types each phase by what the record declares for it.
class TARN_EXPORT JsonCall {
public:
    // `commandRecords` and `typeRecords`: the records of getCommands and getTypes, or null when
    // that listing failed (`typesFailure` then says why the types are missing). `version` 0 takes
    // the highest version deployed (1 when the command is not deployed).
    JsonCall(const nlohmann::json* commandRecords, const nlohmann::json* typeRecords,
             const std::string& typesFailure, const std::string& pool, const std::string& command,
             int version);

    const std::string& GetPool() const { return pool_; }
    const std::string& GetCommand() const { return command_; }
    int GetVersion() const { return version_; }
    // False when the commands could not be listed.
    bool IsListed() const { return listed_; }
    // True when the listing holds the command (or could not be read).
    bool IsDeployed() const { return !listed_ || record_ != nullptr; }
    // The command's record, or null.
    const nlohmann::json* GetRecord() const { return record_.get(); }
    const TypeCatalog& GetTypes() const { return types_; }

    // Types `value` (a JSON object) for phase `phase` (0 begin, 1 send, 2 end) into `out`.
    // False with `error` set when it does not fit. `note`, when given, receives why the phase is
    // typed by the fixed rule although the command is deployed (empty otherwise).
    bool Type(int phase, const nlohmann::json& value, Tarn::Parameters& out, std::string& error,
              std::string* note = nullptr) const;

private:
    std::string pool_;
    std::string command_;
    int version_ = 1;
    bool listed_ = false;
    std::shared_ptr<const nlohmann::json> record_;
    TypeCatalog types_;
};

// --- The live processes of a system ----------------------------------------------------------

struct ProcessSurveyOptions {
    // Only the processes that run a node of this name, and of those only such nodes; empty: all.
    std::string pool;
    // Also this process, asked through the client node itself; else only the others.
    bool thisProcess = false;
    // The deadline of each process's getNodes call.
    std::chrono::milliseconds timeout{5000};
};

// What one process's answer may make a survey keep: more nodes are left out and longer texts
// cut, so that a process whose answer lies spoils its own entry only.
constexpr std::size_t kSurveyMaxNodes = 16384;
constexpr std::size_t kSurveyMaxText = 1024;

// Asks one node of every process that the kernel context of `client` knows
// (Nimbo::Context::ListNodes) for getNodes, all at once, each call with `options.timeout` as its
// deadline, and calls `done` once with the document
//
//   {"processes": [PROCESS, ...]}                   this process first, then by process id
//   PROCESS  {"process": its id, 16 hex digits ("" in-process), "self": true for this process,
//             "answered": bool, "reason": why it did not answer (only then),
//             "host", "pid", "started" (ISO 8601, UTC), "version", "kernel": as it answered,
//             "incomplete": true when its answer had to be cut (only then),
//             "nodes": [{"id", "name", "pool", "queued", "instances"}, ...]}
//
// A node id is the one this process prints ("<process>.<n>" for another process's node). A
// process that did not answer lists the nodes the kernel knows of it, without "pool" and
// "instances". The node asked in each process is one of the pool's when `options.pool` names
// one, else the one with the fewest queued messages. `done` runs on a thread of the library (the
// client's delivery thread or the deadline timer's), or on this one when there is nobody to ask;
// the client must outlive the calls.
TARN_EXPORT void SurveyProcesses(Tarn::Node& client, const ProcessSurveyOptions& options,
                                 std::function<void(nlohmann::json)> done);
// Reads a getNodes answer of the process `entry` describes ({"process": id, "self": bool}) into
// it, within the limits above: its process members, "nodes", and "incomplete" when cut.
TARN_EXPORT void ReadNodesAnswer(const Tarn::Parameters& answer, nlohmann::json& entry);

// --- What the serving nodes of the system counted ---------------------------------------------

// What one process's getStatistics answer may make a survey keep: more rows are left out, as are
// rows whose counts cannot be read, so that a lying process spoils its own rows only.
constexpr std::size_t kStatisticsMaxRows = 4096;
constexpr std::size_t kStatisticsMaxCounts = 16;  // of a row's "ended"
// A row's latency buckets: one per bound of this process's histograms, and one above them.
constexpr std::size_t kStatisticsBuckets = 21;

// A ROW of statistics, one per (node, command, version):
//
//   {"node": its id as this process prints it, "name", "pool", "command" ("" for the calls of
//    unknown commands), "version" (0 for those), "started", "ended": 7 counts in Tarn::CallStatus
//    order, "errors": every call ended otherwise than ok, "inFlight", "bytesReceived",
//    "bytesAnswered", "calls": kStatisticsBuckets counts (not cumulative) over this process's
//    bounds, null when another process's bounds differ, "p50", "p90", "p99": seconds}
//
// This process's entry of a statistics survey, from the nodes' counts directly: the members of a
// PROCESS of SurveyProcesses ("self" true, "answered" true) with "rows" instead of "nodes".
TARN_EXPORT nlohmann::json LocalStatistics(Tarn::CommandsImpl& commands);
// SurveyProcesses with getStatistics: every PROCESS has "rows" (empty when it did not answer)
// and, only when it did not answer, the "nodes" the kernel knows of it.
TARN_EXPORT void SurveyStatistics(Tarn::Node& client, const ProcessSurveyOptions& options,
                                  std::function<void(nlohmann::json)> done);
// Reads a getStatistics answer of the process `entry` describes into it, within the limits above:
// its process members, "rows", and "incomplete" when some were left out.
TARN_EXPORT void ReadStatisticsAnswer(const Tarn::Parameters& answer, nlohmann::json& entry);
// The rows of `processes` (PROCESS entries with "rows") summed per (pool, command, version), in
// that order: {"pool", "command", "version", "nodes" (how many nodes), "started", "ended",
// "errors", "inFlight", "p50", "p90", "p99" (of the buckets added up; rows without buckets
// raise them to their own), "processes": {process id: its calls started}}.
TARN_EXPORT nlohmann::json SummarizeStatistics(const nlohmann::json& processes);

}  // namespace TarnJson

#endif  // TARN_SRC_CONSOLE_CONSOLE_H_
