/*
 * Implements the tarn subcommands on top of a Session: listing commands and types, describing one
 * command, calling one, listening to an event, surveying nodes and statistics, starting the
 * console, serving pools and checking installation roots. Listings all go through FetchListing,
 * which hosts and selects a node of the listing pool, calls getCommands or getTypes with one
 * message per phase and converts the answer on the kernel's thread into a Listing. Describe and
 * call then search those records for a declaration. Around each call, published errors are held
 * and taken afterwards, so each subcommand decides whether to print them. EndStatus and ReportEnd
 * turn a call's end into an exit status and one stderr line.
 */
#include "Subcommands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "Nimbo/Hypervisor.h"
#include "Output.h"

namespace TarnTool {

using nlohmann::json;
using namespace TarnJson;

namespace {

// Indexed by phase in parallel with kPhaseNames: 0 begin, 1 send, 2 end; a record's phase keys and
// the tool's phase names for the same phase share an index.
const char* const kPhaseKeys[] = {"onBeginParameters", "onCommandParameters", "onEndParameters"};
const char* const kPhaseNames[] = {"begin", "send", "end"};

// What getCommands or getTypes answered.
struct Listing {
    // Filled by FetchListing from the answer's records array plus any records converted apart;
    // stays empty when every record went to onRecord instead.
    json records = json::array();
    // Set before fetching: each record is handed to it as it is converted, on the kernel's
    // thread, and not kept in `records`. It is never called once the fetch has returned.
    std::function<void(json&&)> onRecord;
    // The answer's "errors" text, the library's reading errors; empty when the answer carried none
    // or no answer came.
    std::string errors;
};

// Short local names for the shared record readers, used by every listing, describe and call path
// below.
std::string Text(const json& record, const char* key) { return RecordText(record, key); }

int Version(const json& record) { return RecordVersion(record); }

// One compact JSON object per line on stdout, flushed each time so a reader at the other end of a
// pipe sees every line as soon as it is written.
void PrintLine(const json& line) { std::cout << line.dump() << '\n' << std::flush; }

// The published texts that the listing's own "errors" does not already show.
void PrintOtherErrors(Session& session, const std::vector<std::string>& published,
                      const std::string& shown) {
    // A published text reads "<source>: <message>"; only the message is searched for in the
    // listing's errors, so "Main: bad x.json" is skipped when the errors already contain "bad
    // x.json". A text without ": " is compared whole.
    for (const auto& text : published) {
        auto colon = text.find(": ");
        std::string message = colon == std::string::npos ? text : text.substr(colon + 2);
        if (shown.find(message) == std::string::npos) session.PrintPublished(text);
    }
}

// How the tool names a call in its lines: "Main/distance v1".
std::string CallName(const std::string& pool, const std::string& command, int version) {
    // Example: ("Main", "distance", 1) gives "Main/distance v1"; the same name appears in every
    // failure line about that call.
    return pool + "/" + command + " v" + std::to_string(version);
}

// The exit status that a call's end gives.
int EndStatus(const CallEnd& end) {
    // The interrupt is tested first, so a call the user cancelled gives 130 even when an outcome
    // also came.
    if (end.interrupted) return kExitInterrupted;
    // No outcome at all: exit status 5, whatever the answers were.
    if (!end.ended) return kExitNoOutcome;
    // Each library status maps onto one ExitStatus; Unavailable shares kExitUnreachable with a
    // missing node, and Cancelled shares the interrupt status.
    switch (end.outcome.GetStatus()) {
        case Tarn::CallStatus::Ok:
            return kExitOk;
        case Tarn::CallStatus::Refused:
            return kExitRefused;
        case Tarn::CallStatus::Unknown:
            return kExitUnknown;
        case Tarn::CallStatus::Unavailable:
            return kExitUnreachable;
        case Tarn::CallStatus::Failed:
            return kExitCommandFailed;
        case Tarn::CallStatus::DeadlineExceeded:
            return kExitDeadline;
        case Tarn::CallStatus::Cancelled:
            return kExitInterrupted;
    }
    // Reached only for a status value outside the cases above; it counts as a failed command.
    return kExitCommandFailed;
}

// The exit status of a call's end and, unless it ended ok or was interrupted, its one line on
// stderr. The reason comes from the serving node, maybe another process: it is printed as one
// line of text.
int ReportEnd(Session& session, const CallEnd& end, const std::string& name) {
    // Ok and interrupted ends print nothing; every other end prints exactly one line through Fail.
    const int status = EndStatus(end);
    if (status == kExitOk || end.interrupted) return status;
    char seconds[32];
    // The timeout is formatted with %g, so 10.0 prints as "10" and 2.5 as "2.5".
    std::snprintf(seconds, sizeof seconds, "%g", session.GetOptions().timeout);
    if (!end.ended) {
        return session.Fail(status, name + " gave no outcome within " + seconds + " s");
    }
    const Tarn::Outcome& outcome = end.outcome;
    // The reason may come from another process, so it is reduced to one printable line before
    // being put into the tool's own line.
    std::string reason = PrintableLine(outcome.GetReason().str());
    if (reason.empty()) reason = "no reason given";
    std::string text;
    switch (outcome.GetStatus()) {
        case Tarn::CallStatus::Refused:
            text = "refused by " + name + ": " + reason;
            break;
        case Tarn::CallStatus::Unknown:
            text = "unknown command: " + reason;
            break;
        case Tarn::CallStatus::Failed:
            text = name + " failed: " + reason;
            break;
        case Tarn::CallStatus::DeadlineExceeded:
            // Example: "deadline exceeded: Main/distance v1 did not end within 10 s (3
            // answer(s))", counting the answers that arrived before the deadline.
            text = "deadline exceeded: " + name + " did not end within " + seconds + " s (" +
                   std::to_string(end.answers) + " answer(s))";
            break;
        // Unavailable and cancelled take the library's status name as prefix, followed by the
        // reason.
        default:  // unavailable, cancelled
            text = std::string(Tarn::Outcome::StatusName(outcome.GetStatus())) + ": " + reason;
            break;
    }
    // The outcome overload lets --json carry status, code, phase and reason alongside the text.
    return session.Fail(status, text, outcome);
}

// Calls getCommands or getTypes with a filter; the library's reading errors come back in the
// answer, so the texts it publishes meanwhile are held and only the others shown. A call that
// does not end ok gives its exit status, and its line unless `quiet`.
int FetchListing(Session& session, const std::string& command, const std::string& filterName,
                 const std::vector<std::string>& filter, const std::string& recordsName,
                 Listing& listing, bool quiet = false) {
    // The pool that serves listings: TARN_LISTING_POOL, or "Main" when unset or empty.
    std::string pool = ListingPool();
    Nimbo::NodeId target;
    // Discards what was published before, so the TakeErrors after the call returns only what this
    // fetch caused.
    session.TakeErrors();
    session.HoldErrors(true);  // hosting reads the pool's folder, which reports its errors too
    // Hosting comes before selection so that, embedded, a node exists to select; either failing
    // ends the fetch before any call, and the hold is released first so later errors print as
    // usual.
    if (!session.Host(pool) || !session.Select(pool, target)) {
        session.HoldErrors(false);
        // Quiet callers only need the status, to fall back on untyped parameters or hosting
        // anyway, so no line is printed.
        if (quiet) return kExitUnreachable;
        return session.Unreachable(pool, "serves " + command);
    }
    std::vector<Phase> phases;
    // Three phases, each with empty parameters made by the session; only the send phase may carry
    // the filter.
    for (const char* name : {"begin", "send", "end"}) {
        phases.push_back({name, std::make_unique<Tarn::Parameters>(session.CreateParameters())});
    }
    // An empty filter writes no array at all into the send phase.
    if (!filter.empty()) {
        std::vector<ZelUnicodeString> values(filter.begin(), filter.end());
        // phases[1] is the send phase; filterName is "pools" for getCommands and "categories" for
        // getTypes.
        phases[1].parameters->WriteStringArray(filterName, values);
    }
    // Read on the kernel's thread as it arrives, so that the listing is never held twice; an
    // answer arriving late, after the call was given up, finds its slot still there, closed.
    // Each record is converted apart, so that no document of the whole listing is ever made,
    // and handed on at once when the caller takes records one by one.
    struct Arrival {
        // Guards closed, answer and records between the kernel's thread, which fills them, and
        // this thread, which takes them after Call returns.
        std::mutex lock;
        bool closed = false;
        std::optional<json> answer;
        json records = json::array();
    };
    // Shared with the callback, so it outlives this frame should an answer arrive after
    // FetchListing returned.
    auto arrival = std::make_shared<Arrival>();
    const std::string name = CallName(pool, command, 1);
    CallEnd end = session.Call(
        target, command, 1, phases,
        [arrival, recordsName, onRecord = listing.onRecord](const Tarn::Parameters& p) {
            std::lock_guard<std::mutex> hold(arrival->lock);
            // Once this thread has taken the results, a late answer returns here without touching
            // them and without calling onRecord, whose captures may be gone.
            if (arrival->closed) return;
            // Each element of the recordsName array is handed to the lambda as it is converted;
            // the returned document holds the rest of the answer.
            json plain = TarnJson::ToPlainJsonByRecord(p, recordsName, [&](json&& record) {
                if (onRecord) {
                    // Runs on the kernel's thread while the arrival lock is held, so calls to
                    // onRecord never overlap.
                    onRecord(std::move(record));
                } else {
                    arrival->records.push_back(std::move(record));
                }
            });
            // Should several answers come, the document of the last one is kept, while the records
            // of all of them accumulate.
            arrival->answer = std::move(plain);
        },
        name, /*onArrival=*/true);
    std::optional<json> answer;
    json handed;
    {
        std::lock_guard<std::mutex> hold(arrival->lock);
        // Closing under the lock after Call returned means every answer is either fully taken here
        // or ignored, never half taken.
        arrival->closed = true;
        answer = std::move(arrival->answer);
        handed = std::move(arrival->records);
    }
    // Released only after the call, so everything published during hosting and the call was held
    // and is now taken.
    session.HoldErrors(false);
    std::vector<std::string> published = session.TakeErrors();
    if (answer) {
        // The answer's own array becomes the listing, then records converted apart are appended;
        // with onRecord set both stay empty and the caller already has every record.
        if (answer->contains(recordsName) && (*answer)[recordsName].is_array()) {
            // The answer's own array is empty when its records were handed one by one.
            listing.records = std::move((*answer)[recordsName]);
            for (auto& record : handed) listing.records.push_back(std::move(record));
        }
        // An answer without "errors" gives an empty text.
        listing.errors = Text(*answer, "errors");
    }
    int status = EndStatus(end);
    // A listing that did not end ok says why itself; what the serving side published meanwhile
    // is its log, shown with --verbose.
    const bool verbose = session.GetOptions().verbose;
    // The serving side's other publications are shown when the listing succeeded for a non-quiet
    // caller, or always with --verbose.
    if ((status == kExitOk && !quiet) || verbose) {
        PrintOtherErrors(session, published, listing.errors);
    }
    // A call that ended ok but delivered no answer still counts as failed, status 9, since there
    // is nothing to list.
    if (status == kExitOk && !answer) {
        status = kExitCommandFailed;
        if (!quiet) session.Fail(status, name + " ended without a listing");
        return status;
    }
    // Quiet: the status alone, never a line, even for a call that did not end ok.
    if (quiet) return status;
    return ReportEnd(session, end, name);
}

// A short summary of one block: "{a, b}", a type name, a file, "none".
std::string BlockSummary(const json& block) {
    // A string block (a type name or a file) is shown as is; any other non-object is dumped as
    // JSON.
    if (block.is_string()) return block.get<std::string>();
    if (!block.is_object()) return block.dump();
    std::string names;
    // An object shows only its property names in its own order: {"a":…,"b":…} gives "{a, b}".
    for (auto it = block.begin(); it != block.end(); ++it) {
        names += (names.empty() ? "" : ", ") + it.key();
    }
    return "{" + names + "}";
}

// A string phase shows as itself, or "-" when empty; a declared phase shows "in -> answers", with
// "?" for a missing block, for example {"in":{"x":…},"answers":"T"} gives "{x} -> T".
std::string PhaseSummary(const json& record, int phase) {
    json value = PhaseValue(record, phase);
    if (value.is_string()) return value.get<std::string>().empty() ? "-" : value.get<std::string>();
    std::string in = value.contains("in") ? BlockSummary(value["in"]) : "?";
    std::string answers = value.contains("answers") ? BlockSummary(value["answers"]) : "?";
    return in + " -> " + answers;
}

// The declaration of (command, version) among the records; version 0 takes the highest.
const json* FindCommand(const Listing& listing, const std::string& pool, const std::string& command,
                        int version) {
    // Looks only at the pool given, so a command of the same name in another pool is not found.
    return FindCommandRecord(listing.records, pool, command, version);
}

// Why (command, version) has no record: the versions of `command` that the pool does deploy.
std::string NotDeployed(const Listing& listing, const std::string& pool, const std::string& command,
                        int version) {
    // Collects every version of the command the pool deploys, ignoring the one asked for.
    std::vector<int> versions;
    for (const auto& record : listing.records) {
        if (Text(record, "pool") == pool && Text(record, "name") == command) {
            versions.push_back(Version(record));
        }
    }
    if (versions.empty()) return "pool " + pool + " deploys no version of command " + command;
    // Sorted ascending: versions 2 and 1, asked for 3, give "pool Main deploys command distance in
    // versions 1, 2, not 3".
    std::sort(versions.begin(), versions.end());
    std::string deployed;
    for (int v : versions) deployed += (deployed.empty() ? "" : ", ") + std::to_string(v);
    return "pool " + pool + " deploys command " + command + " in version" +
           (versions.size() > 1 ? "s " : " ") + deployed + ", not " + std::to_string(version);
}

// The default is shown as JSON text: 5 prints as "optional, default 5", a string with its quotes.
std::string DefaultText(const DeclaredProperty& property) {
    return property.mandatory ? "mandatory" : "optional, default " + property.defaultValue.dump();
}

// An absent block becomes null, so JSON output tells "no declaration" from an empty property
// array; a default is written only for optional properties.
json BlockJson(const std::optional<DeclaredBlock>& block) {
    if (!block) return nullptr;
    json properties = json::array();
    for (const auto& [name, property] : *block) {
        json entry = {{"name", name}, {"type", property.type}, {"mandatory", property.mandatory}};
        if (!property.mandatory) entry["default"] = property.defaultValue;
        properties.push_back(entry);
    }
    return properties;
}

// Prints one answer or emission: a message of domains gives one line per domain.
void PrintAnswer(Session& session, const Tarn::Parameters& answer, const char* label) {
    // Used both for call answers, labelled "answer", and for emissions, labelled by the event's
    // name.
    const Options& options = session.GetOptions();
    json plain = TarnJson::ToPlainJson(answer);
    std::vector<std::pair<std::string, json>> lines;  // domain, value
    // Domain form needs both a domainNames array and a domains object; anything else is printed as
    // one line.
    bool domains = plain.contains("domainNames") && plain["domainNames"].is_array() &&
                   plain.contains("domains") && plain["domains"].is_object();
    if (domains) {
        // With --typed the "domains" parameters are read once; wrapping the pointer in unique_ptr
        // deletes it on every path out of the function.
        Tarn::Parameters* all = nullptr;
        if (options.typed) answer.ReadParameters("domains", all);
        std::unique_ptr<Tarn::Parameters> owned(all);
        // Lines follow the order of domainNames, not the key order of the domains object; a name
        // with no entry gives no line, and a name that is not a string is looked up as "".
        for (const auto& name : plain["domainNames"]) {
            std::string domain = name.is_string() ? name.get<std::string>() : "";
            if (!plain["domains"].contains(domain)) continue;
            json value = plain["domains"][domain];
            if (options.typed && owned) {
                Tarn::Parameters* one = nullptr;
                // With --typed the domain's own ToJSON text replaces its plain value; text that
                // does not parse is shown as a string; `one` is deleted after use.
                if (owned->ReadParameters(domain, one) >= 0 && one != nullptr) {
                    ZelUnicodeString text;
                    one->ToJSON(text);
                    value = json::parse(text.str(), nullptr, false);
                    if (value.is_discarded()) value = text.str();
                    delete one;
                }
            }
            lines.emplace_back(domain, value);
        }
    } else {
        json value = plain;
        // Without domains, --typed replaces the whole plain answer with the library's own JSON
        // text, again falling back to the raw string when it does not parse.
        if (options.typed) {
            ZelUnicodeString text;
            answer.ToJSON(text);
            value = json::parse(text.str(), nullptr, false);
            if (value.is_discarded()) value = text.str();
        }
        lines.emplace_back("", value);
    }
    for (const auto& [domain, value] : lines) {
        if (options.json) {
            // JSON lines read {"kind": label, "value": …}, plus "domain" only in the domain form.
            json line = {{"kind", label}, {"value", value}};
            if (!domain.empty()) line["domain"] = domain;
            PrintLine(line);
        } else {
            // Text lines pad the head to 8 characters, then two spaces: "answer    {…}"; a string
            // value prints without quotes.
            std::string head = domain.empty() ? std::string(label) : domain;
            if (head.size() < 8) head.resize(8, ' ');
            std::cout << head << "  "
                      << (value.is_string() ? value.get<std::string>() : value.dump()) << '\n'
                      << std::flush;
        }
    }
}

// Where a JSON syntax error lies: nlohmann::json counts the bytes read up to and including the
// offending one (one past the end for an unexpected end); people count lines and characters.
std::string ErrorPosition(const std::string& text, std::size_t bytesRead) {
    const std::size_t at = std::min(bytesRead == 0 ? 0 : bytesRead - 1, text.size());
    std::size_t line = 1, lineStart = 0;
    // Lines are counted by newlines before the error; lineStart marks the first byte of the
    // error's line.
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    std::size_t column = 1;
    for (std::size_t i = lineStart; i < at; ++i) {
        // UTF-8 continuation bytes (10xxxxxx) are not counted, so a multibyte character moves the
        // column by one.
        column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The reason of a parse error without nlohmann's prefix and its own position: "unexpected '}';
// expected '[', '{', or a literal".
std::string ParseErrorReason(const std::string& what) {
    // Keeps what follows " - ", or failing that the first ": ", and cuts it to 100 characters.
    std::string reason = what;
    auto dash = reason.find(" - ");
    if (dash != std::string::npos) {
        reason = reason.substr(dash + 3);
    } else if (auto colon = reason.find(": "); colon != std::string::npos) {
        reason = reason.substr(colon + 2);
    }
    return Shorten(reason, 100);
}

// The JSON object of option `option`; `error` tells the first problem met.
json ParseArgument(const std::string& option, const std::string& text, std::string& error) {
    // An option left empty sends an empty object, not an error.
    if (text.empty()) return json::object();
    json value;
    try {
        value = json::parse(text);
    } catch (const json::parse_error& e) {
        // Only the first problem is kept; later options are still parsed, and each failing one
        // gives an empty object.
        if (error.empty()) {
            error = option + " is not valid JSON (" + ErrorPosition(text, e.byte) +
                    "): " + ParseErrorReason(e.what());
        }
        return json::object();
    }
    // Example: --begin '[1]' gives "--begin must be a JSON object, not [1]".
    if (!value.is_object()) {
        if (error.empty()) error = option + " must be a JSON object, not " + value.dump();
        return json::object();
    }
    return value;
}

// True when interrupted, false when the time ran out; zero or negative seconds waits for an
// interrupt only. Polls every 50 ms.
bool WaitInterruptible(double seconds) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    while (!Session::Interrupted()) {
        if (seconds > 0 && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Hosts a node of `pool` (embedded default) unless the deployment lists nothing for it: an empty
// pool stays empty. A deployment that cannot be listed is hosted all the same.
void HostIfDeployed(Session& session, const std::string& pool) {
    // Quiet: a failed listing is not reported; FetchListing itself hosts the listing pool to
    // answer it.
    Listing commands;
    bool listed = FetchListing(session, "getCommands", "pools", {pool}, "commands", commands,
                               true) == kExitOk;
    // A deployment that cannot be listed counts as deployed, so the pool is hosted anyway;
    // otherwise one record of the pool is enough.
    bool deployed = !listed;
    for (const auto& r : commands.records) deployed = deployed || Text(r, "pool") == pool;
    if (deployed) session.Host(pool);
}

// Whether a root deploys a command file for `pool`, as the serving node reads them: a JSON file
// in <root>/resources/TarnDeployedCommands/<pool>/. A name that is not one folder deploys
// nothing.
bool DeploysCommands(const std::string& pool) {
    namespace fs = std::filesystem;
    // Empty, "." and ".." names and names with either slash are rejected, since none of them is
    // one folder under TarnDeployedCommands.
    if (pool.empty() || pool == "." || pool == ".." ||
        pool.find_first_of("/\\") != std::string::npos) {
        return false;
    }
    for (const auto& root : InstallRoots()) {
        // A root whose folder is missing or cannot be read ends its scan quietly and the next root
        // is tried.
        std::error_code error;
        fs::directory_iterator it(fs::path(root) / "resources/TarnDeployedCommands" / pool, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code kind;
            // The first regular .json file found settles it; other entries are passed over.
            if (it->path().extension() == ".json" && it->is_regular_file(kind)) return true;
        }
    }
    return false;
}

// One record of a listing as a JSON line, flushed with the listing's end.
void PrintListingLine(const json& record) { std::cout << record.dump() << '\n'; }

// A listing as JSON lines: the records kept, if any, then its reading errors, if any.
int PrintListingLines(const Listing& listing) {
    // When records went through onRecord, this prints only the errors line, if any.
    for (const auto& record : listing.records) PrintLine(record);
    if (!listing.errors.empty()) PrintLine({{"errors", listing.errors}});
    return kExitOk;
}

// `text` as a URL's query value: every byte but the unreserved ones as %XX.
std::string QueryEscaped(const std::string& text) {
    // Unreserved bytes stay; every other byte becomes uppercase %XX: "a b/c" gives "a%20b%2Fc".
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            escaped.push_back(static_cast<char>(c));
        } else {
            escaped += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return escaped;
}

}  // namespace

// Shared by every listing, the console's hosting and its bus-unreachable message.
std::string ListingPool() {
    std::string pool = Nimbo::getEnv("TARN_LISTING_POOL").str();
    return pool.empty() ? "Main" : pool;
}

// Rows are converted as they arrive, on the kernel's thread; capturing the table by reference
// holds because onRecord is never called once FetchListing has returned.
int RunCommandsList(Session& session, const std::vector<std::string>& pools) {
    Listing listing;
    const bool asJson = session.GetOptions().json;
    Table table({"POOL", "NAME", "VERSION", "LIBRARY", "DESCRIPTION", "BEGIN", "COMMAND", "END"});
    listing.onRecord = [asJson, &table](json&& record) {
        // With --json each record is written out at once and never kept.
        if (asJson) return PrintListingLine(record);
        table.AddRow({Text(record, "pool"), Text(record, "name"), std::to_string(Version(record)),
                      Text(record, "library"), Shorten(Text(record, "desc"), 48),
                      PhaseSummary(record, 0), PhaseSummary(record, 1), PhaseSummary(record, 2)});
    };
    int status = FetchListing(session, "getCommands", "pools", pools, "commands", listing);
    // Flushed even on failure, so records already written come out before anything else.
    std::cout << std::flush;
    if (status != kExitOk) return status;
    // Under --json the records are already out; only a leftover records array and the errors line
    // remain.
    if (asJson) return PrintListingLines(listing);
    table.Print(std::cout);
    // Text output prints the whole table at the end, then the reading errors under their own
    // heading.
    if (!listing.errors.empty()) std::cout << "\nReading errors:\n" << listing.errors << '\n';
    return kExitOk;
}

// Same shape as RunCommandsList, for getTypes filtered by category.
int RunTypesList(Session& session, const std::vector<std::string>& categories) {
    Listing listing;
    const bool asJson = session.GetOptions().json;
    Table table({"NAME", "CATEGORY", "LIBRARY", "DESCRIPTION", "DEFINITION"});
    listing.onRecord = [asJson, &table](json&& record) {
        if (asJson) return PrintListingLine(record);
        table.AddRow({Text(record, "name"), Text(record, "category"), Text(record, "library"),
                      Shorten(Text(record, "desc"), 48), Text(record, "definition")});
    };
    int status = FetchListing(session, "getTypes", "categories", categories, "types", listing);
    std::cout << std::flush;
    if (status != kExitOk) return status;
    if (asJson) return PrintListingLines(listing);
    table.Print(std::cout);
    if (!listing.errors.empty()) std::cout << "\nReading errors:\n" << listing.errors << '\n';
    return kExitOk;
}

int RunDescribe(Session& session, const std::string& pool, const std::string& command,
                int version) {
    Listing commands;
    // The listing is filtered to the pool asked for; any failure of the fetch ends describe with
    // its status and line.
    int status = FetchListing(session, "getCommands", "pools", {pool}, "commands", commands);
    if (status != kExitOk) return status;
    // Version 0 takes the highest deployed version; the record's own version is reported, not the
    // one asked.
    const json* record = FindCommand(commands, pool, command, version);
    if (record == nullptr) {
        return session.Fail(kExitUnknown, NotDeployed(commands, pool, command, version));
    }

    const Options& options = session.GetOptions();
    // The JSON document and the text in `out` are built side by side; only one of them is printed
    // at the end.
    json described = {{"pool", pool},
                      {"name", command},
                      {"version", Version(*record)},
                      {"library", Text(*record, "library")},
                      {"desc", Text(*record, "desc")},
                      {"phases", json::object()}};
    std::ostringstream out;
    out << command << " v" << Version(*record) << "  (pool " << pool << ", library "
        << Text(*record, "library") << ")\n";
    if (!Text(*record, "desc").empty()) out << "  " << Text(*record, "desc") << "\n";
    for (int phase = 0; phase < 3; ++phase) {
        json value = PhaseValue(*record, phase);
        json phaseJson = json::object();
        out << "\n" << kPhaseNames[phase] << " (" << kPhaseKeys[phase] << ")";
        // A string phase: "none" forbids any property, empty means the record declares nothing
        // ("absent" in JSON), any other text is a type name or file that is not checked.
        if (value.is_string()) {
            std::string text = value.get<std::string>();
            phaseJson["declared"] = text.empty() ? "absent" : text;
            out << ": "
                << (text == "none" ? "none, no property may be sent or answered"
                    : text.empty() ? "not declared, not checked"
                                   : text + ", not checked")
                << "\n";
            described["phases"][kPhaseNames[phase]] = phaseJson;
            continue;
        }
        out << "\n";
        phaseJson["declared"] = "properties";
        // A declared phase resolves its "in" and "answers" blocks apart; a resolution problem is
        // printed in parentheses and leaves that block without a table.
        for (const char* block : {"in", "answers"}) {
            std::string problem;
            auto declared = PhaseBlock(*record, phase, block, problem);
            phaseJson[block] = BlockJson(declared);
            std::string source = value.contains(block) ? BlockSummary(value[block]) : "?";
            if (source == "none") source = "none (not declared, not checked)";
            // "in" is padded by five spaces so its source lines up with that of "answers".
            out << "  " << block << (std::string(block) == "in" ? "     " : "") << "  " << source
                << "\n";
            if (!problem.empty()) out << "      (" << problem << ")\n";
            if (!declared) continue;
            Table table({"    PROPERTY", "TYPE", "MANDATORY"});
            for (const auto& [name, property] : *declared) {
                // Answers show "-" in the MANDATORY column, since mandatory and defaults are
                // printed only for what is sent.
                table.AddRow({"    " + name, property.type,
                              std::string(block) == "answers" ? "-" : DefaultText(property)});
            }
            if (!table.Empty()) table.Print(out);
        }
        described["phases"][kPhaseNames[phase]] = phaseJson;
    }
    if (options.json) {
        PrintLine(described);
    } else {
        std::cout << out.str() << std::flush;
    }
    return kExitOk;
}

// Order: parse every JSON option first, without reaching anything; then list the deployment
// quietly, type each phase, host, select and call.
int RunCall(Session& session, const CallArguments& arguments) {
    // Parameters JSON is checked before anything is reached.
    std::string error;
    json begin = ParseArgument("--begin", arguments.begin, error);
    std::vector<json> sends;
    for (std::size_t i = 0; i < arguments.sends.size(); ++i) {
        // Of several sends, the one at fault is told by its place.
        std::string option =
            arguments.sends.size() == 1 ? "--send" : "--send #" + std::to_string(i + 1);
        // Each send is parsed in order; with several, a fault is named "--send #2" and so on.
        sends.push_back(ParseArgument(option, arguments.sends[i], error));
    }
    json end = ParseArgument("--end", arguments.end, error);
    // Any bad JSON fails with status 6 before any pool is reached.
    if (!error.empty()) return session.Fail(kExitBadParameters, error);

    // The declaration types the parameters; without one, the fixed rule does.
    Listing commands, types;
    // Types are fetched only when commands were listed; a failed listing gives JsonCall a null
    // pointer and a text naming which listing failed.
    bool listed = FetchListing(session, "getCommands", "pools", {arguments.pool}, "commands",
                               commands, true) == kExitOk;
    bool typesListed = listed && FetchListing(session, "getTypes", "categories", {}, "types", types,
                                              true) == kExitOk;
    JsonCall typing(listed ? &commands.records : nullptr, typesListed ? &types.records : nullptr,
                    listed ? "getTypes failed" : "getCommands failed", arguments.pool,
                    arguments.command, arguments.version);
    // The version the call uses is the one typing settles on; it also names the call in every
    // line.
    const int version = typing.GetVersion();
    if (!listed && session.GetOptions().verbose) {
        session.Note(
            "the deployment cannot be listed; parameters are typed by the rule for undeclared "
            "values");
    } else if (!typing.IsDeployed() && session.GetOptions().verbose) {
        session.Note(arguments.command + " v" + std::to_string(version) +
                     " is not deployed in pool " + arguments.pool);
    }

    std::vector<Phase> phases;
    // Each phase is typed apart; a failure sets `error` and adds no phase, so the message reported
    // is that of the last phase that failed.
    auto add = [&](const char* name, int phase, const json& value) {
        auto parameters = std::make_unique<Tarn::Parameters>(session.CreateParameters());
        std::string problem, note;
        if (!typing.Type(phase, value, *parameters, problem, &note)) {
            error = std::string("--") + name + ": " + problem;
            return;
        }
        if (!note.empty() && session.GetOptions().verbose) {
            session.Note(std::string(kPhaseNames[phase]) + " phase: " + note +
                         "; typed by the rule for undeclared values");
        }
        phases.push_back({name, std::move(parameters)});
    };
    add("begin", 0, begin);
    // One send phase per --send, in the order given.
    for (const auto& send : sends) add("send", 1, send);
    add("end", 2, end);
    if (!error.empty()) return session.Fail(kExitBadParameters, error);

    // A pool with deployed commands is hosted here (embedded default); an empty one is not.
    bool deployed = !listed;
    for (const auto& r : commands.records) deployed = deployed || Text(r, "pool") == arguments.pool;
    if (deployed) session.Host(arguments.pool);
    Nimbo::NodeId target;
    // With no live node of the pool the call is never made and the run ends with status 3.
    if (!session.Select(arguments.pool, target)) {
        return session.Unreachable(arguments.pool);
    }
    // What the serving node publishes meanwhile (when it runs in this process) is its log: an
    // outcome that is not ok says why in one line, and the log is shown with --verbose.
    const bool verbose = session.GetOptions().verbose;
    // Earlier publications are discarded; the serving node's log is held only without --verbose,
    // which prints it as it comes.
    session.TakeErrors();
    session.HoldErrors(!verbose);
    const std::string name = CallName(arguments.pool, arguments.command, version);
    CallEnd called = session.Call(
        target, arguments.command, version, phases,
        [&session](const Tarn::Parameters& answer) { PrintAnswer(session, answer, "answer"); },
        name);
    session.HoldErrors(false);
    const std::vector<std::string> held = session.TakeErrors();  // printed already when verbose
    const int status = EndStatus(called);
    // After an ok end the held log is printed; after any other end it is dropped, since
    // ReportEnd's line says why.
    if (status == kExitOk && !verbose) {
        for (const auto& text : held) session.PrintPublished(text);
    }
    // A call may end ok with no answer; with --verbose that is noted.
    if (status == kExitOk && called.answers == 0 && verbose) {
        session.Note(name + " ended without any answer");
    }
    return ReportEnd(session, called, name);
}

// Hosts the pool when deployed, subscribes the client node to the event on one selected node, then
// prints emissions until interrupted or until `seconds` pass; zero or negative seconds runs until
// an interrupt.
int RunListen(Session& session, const std::string& pool, const std::string& event, double seconds) {
    HostIfDeployed(session, pool);
    Nimbo::NodeId source;
    if (!session.Select(pool, source)) return session.Unreachable(pool);
    using Queue = std::pair<std::mutex, std::deque<std::unique_ptr<Tarn::Parameters>>>;
    auto queue = std::make_shared<Queue>();
    // Runs on the kernel's thread: the emission is copied into the shared queue, and printing
    // happens later on this thread.
    Tarn::Node::Callable callback([queue](const Tarn::Parameters& emission) -> long {
        auto copy = std::make_unique<Tarn::Parameters>(emission);
        std::lock_guard<std::mutex> lock(queue->first);
        queue->second.push_back(std::move(copy));
        return 0;
    });
    // A negative result from Subscribe is taken as failure, status 3.
    if (session.GetClient().Subscribe(source, event, callback) < 0) {
        return session.Fail(kExitUnreachable, "cannot subscribe to " + event + " on pool " + pool);
    }
    if (!session.GetOptions().json) {
        session.Note("listening to " + event + " on pool " + pool +
                     (seconds > 0 ? "" : "; interrupt to stop"));
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    // Polls the queue every 20 ms when empty; one emission is taken under the lock and printed
    // outside it.
    while (!Session::Interrupted() &&
           (seconds <= 0 || std::chrono::steady_clock::now() < deadline)) {
        std::unique_ptr<Tarn::Parameters> next;
        {
            std::lock_guard<std::mutex> lock(queue->first);
            if (!queue->second.empty()) {
                next = std::move(queue->second.front());
                queue->second.pop_front();
            }
        }
        if (next) {
            PrintAnswer(session, *next, event.c_str());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Returns 0 whether the time ran out or the user interrupted.
    return kExitOk;
}

namespace {

// How long a tool that just joined the bus waits for the processes it has not heard of: each
// announces itself at once to a process that connects, and every 500 ms after. The listing is
// taken once no new process appeared for kQuiet, or at kLongest.
constexpr std::chrono::milliseconds kQuiet{700};
// Example: processes first seen at 0 and 400 ms give a listing at about 1100 ms; a steady stream
// of new processes stops at 3000 ms.
constexpr std::chrono::milliseconds kLongest{3000};

// Counts distinct non-local process ids every 50 ms; each new one restarts the quiet period;
// returns on quiet, on kLongest or on an interrupt.
void AwaitProcesses(const Nimbo::Context& context) {
    const auto start = std::chrono::steady_clock::now();
    std::set<std::uint64_t> known;
    auto changed = start;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        for (const Nimbo::KnownNode& node : context.ListNodes()) {
            if (!node.local && known.insert(node.process).second) changed = now;
        }
        if (now - changed >= kQuiet || now - start >= kLongest || Session::Interrupted()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Strings are made one printable line, null becomes "-", anything else is its JSON text.
std::string Cell(const json& value) {
    if (value.is_string()) return PrintableLine(value.get<std::string>());
    if (value.is_null()) return "-";
    return value.dump();
}

// Processes are separated by a blank line; an empty process id means this process running
// in-process.
void PrintProcesses(const json& processes) {
    bool first = true;
    for (const json& process : processes) {
        if (!first) std::cout << '\n';
        first = false;
        const std::string id = Cell(process.value("process", json("")));
        std::string head =
            id.empty() ? std::string("this process (in-process)")
                       : "process " + id + (process.value("self", false) ? " (this one)" : "");
        // A process that answered shows host, pid, start, version and kernel and a five-column
        // node table; one that did not shows its reason and only name, id and queue columns.
        if (process.value("answered", false)) {
            head += "  host " + Cell(process.value("host", json())) + "  pid " +
                    Cell(process.value("pid", json())) + "  started " +
                    Cell(process.value("started", json())) + "  version " +
                    Cell(process.value("version", json())) + "  kernel " +
                    Cell(process.value("kernel", json()));
            if (process.value("incomplete", false)) head += "  (answer cut)";
        } else {
            head += "  did not answer: " + Cell(process.value("reason", json("")));
        }
        std::cout << head << '\n';
        const bool answered = process.value("answered", false);
        Table table(answered
                        ? std::vector<std::string>{"  POOL", "NAME", "ID", "QUEUED", "INSTANCES"}
                        : std::vector<std::string>{"  NAME", "ID", "QUEUED"});
        for (const json& node : process.value("nodes", json::array())) {
            if (answered) {
                table.AddRow({"  " + Cell(node.value("pool", json())),
                              Cell(node.value("name", json())), Cell(node.value("id", json())),
                              Cell(node.value("queued", json())),
                              Cell(node.value("instances", json()))});
            } else {
                table.AddRow({"  " + Cell(node.value("name", json())),
                              Cell(node.value("id", json())), Cell(node.value("queued", json()))});
            }
        }
        table.Print(std::cout);
    }
}

// Asks every live process as `survey` says and hands its document to `document`; an exit status
// other than kExitOk when the survey could not end.
int Survey(Session& session, const ProcessSurveyOptions& survey, bool statistics,
           const char* waiting, json& document) {
    // The promise is shared with the callback, so it stays alive should the survey end after
    // Survey has returned on an interrupt or timeout.
    auto result = std::make_shared<std::promise<json>>();
    std::future<json> answered = result->get_future();
    auto done = [result](json answer) { result->set_value(std::move(answer)); };
    if (statistics) {
        SurveyStatistics(session.GetClient(), survey, done);
    } else {
        SurveyProcesses(session.GetClient(), survey, done);
    }
    // Every call ends by its deadline; the grace covers an end that never comes.
    const auto giveUp = std::chrono::steady_clock::now() + survey.timeout + std::chrono::seconds(5);
    // Polls every 100 ms, checking for an interrupt and the give-up time, and refreshing the wait
    // indicator.
    while (answered.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (Session::Interrupted()) return kExitInterrupted;
        if (std::chrono::steady_clock::now() >= giveUp) {
            return session.Fail(
                kExitNoOutcome,
                std::string(statistics ? "getStatistics" : "getNodes") + " calls gave no outcome");
        }
        session.ShowWaiting(waiting);
    }
    session.ClearWaiting();
    // Reached only once the future is ready, so get() does not block.
    document = answered.get();
    return kExitOk;
}

// Options common to nodes and stats: pool filter, whether this process is part of the system, and
// the timeout.
ProcessSurveyOptions SurveyOptions(Session& session, const std::string& pool) {
    ProcessSurveyOptions survey;
    survey.pool = pool;
    // In-process, this process is the whole system; on the bus, the tool is no part of it.
    survey.thisProcess = session.Embedded();
    // The timeout is capped at 1e8 seconds before conversion, so a huge --timeout still fits a
    // millisecond count.
    survey.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(std::min(session.GetOptions().timeout, 1e8)));
    return survey;
}

// --- tarn stats

const char* const kOutcomeKeys[] = {"ok",     "refused",          "unknown",  "unavailable",
                                    "failed", "deadlineExceeded", "cancelled"};

// The rows of every process summed per (pool, command, version).
struct Sum {
    // The key parts, repeated so that a Sum can be printed or turned into JSON by itself.
    std::string pool;
    std::string command;
    long long version = 0;
    std::uint64_t started = 0;
    // Seven counters, in the order of kOutcomeKeys and of the columns OK through CANCELLED.
    std::vector<std::uint64_t> ended = std::vector<std::uint64_t>(7, 0);
    std::uint64_t inFlight = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesAnswered = 0;
    // Filled after summing, from SummarizeStatistics; 0 when no quantile was found, printed as
    // "-".
    double p50 = 0, p90 = 0, p99 = 0;  // of the summed latency buckets, seconds
    // How many rows were added into this sum, one per node that reported the key.
    std::size_t nodes = 0;
};

// Only unsigned JSON integers count; negative numbers, fractions and non-numbers give 0.
std::uint64_t Count(const json& value) {
    return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

// Adds `b` to `a`, saturating: a lying process does not wrap a sum around.
void Add(std::uint64_t& a, std::uint64_t b) { a = a > UINT64_MAX - b ? UINT64_MAX : a + b; }

using SumKey = std::tuple<std::string, std::string, long long>;

// Sums every process's rows by (pool, command, version); a non-empty `command` keeps only that
// command's rows.
std::map<SumKey, Sum> SumRows(const json& processes, const std::string& command) {
    std::map<SumKey, Sum> sums;
    for (const json& process : processes) {
        for (const json& row : process.value("rows", json::array())) {
            const std::string pool = row.value("pool", std::string());
            const std::string name = row.value("command", std::string());
            if (!command.empty() && name != command) continue;
            const long long version =
                row["version"].is_number_integer() ? row["version"].get<long long>() : 0;
            // A new key starts at zero through the map's default Sum; its key fields are rewritten
            // on each row.
            Sum& sum = sums[{pool, name, version}];
            sum.pool = pool;
            sum.command = name;
            sum.version = version;
            ++sum.nodes;
            Add(sum.started, Count(row["started"]));
            // Reads at most seven outcome counters, fewer when the row's array is shorter.
            for (std::size_t i = 0; i < 7 && i < row["ended"].size(); ++i) {
                Add(sum.ended[i], Count(row["ended"][i]));
            }
            Add(sum.inFlight, Count(row["inFlight"]));
            Add(sum.bytesReceived, Count(row["bytesReceived"]));
            Add(sum.bytesAnswered, Count(row["bytesAnswered"]));
        }
    }
    // The quantiles of the latency buckets added up over the same bounds.
    for (const json& summed : SummarizeStatistics(processes)) {
        if (!summed.is_object()) continue;
        const long long version =
            summed["version"].is_number_integer() ? summed["version"].get<long long>() : 0;
        auto found = sums.find(
            {summed.value("pool", std::string()), summed.value("command", std::string()), version});
        if (found == sums.end()) continue;
        found->second.p50 = summed.value("p50", 0.0);
        found->second.p90 = summed.value("p90", 0.0);
        found->second.p99 = summed.value("p99", 0.0);
    }
    return sums;
}

// Examples: 0.0004 gives "400us", 0.0123 gives "12.3ms", 2.5 gives "2.50s", zero or less gives
// "-".
std::string Seconds(double seconds) {
    if (seconds <= 0) return "-";
    char text[32];
    if (seconds < 1e-3) {
        std::snprintf(text, sizeof text, "%.0fus", seconds * 1e6);
    } else if (seconds < 1) {
        std::snprintf(text, sizeof text, "%.1fms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.2fs", seconds);
    }
    return text;
}

// The outcome counters become an object keyed by kOutcomeKeys rather than an array.
json SumJson(const Sum& sum) {
    json ended = json::object();
    for (std::size_t i = 0; i < 7; ++i) ended[kOutcomeKeys[i]] = sum.ended[i];
    return {{"pool", sum.pool},
            {"command", sum.command},
            {"version", sum.version},
            {"nodes", sum.nodes},
            {"started", sum.started},
            {"ended", ended},
            {"inFlight", sum.inFlight},
            {"bytesReceived", sum.bytesReceived},
            {"bytesAnswered", sum.bytesAnswered},
            {"p50", sum.p50},
            {"p90", sum.p90},
            {"p99", sum.p99}};
}

// Rows come in map order, by pool, command, then version; with rates, CALLS/S follows CALLS, and a
// row without a rate shows "-".
void PrintSums(const std::map<SumKey, Sum>& sums, const std::map<SumKey, double>* rates) {
    std::vector<std::string> headers = {
        "POOL",    "COMMAND",     "VERSION", "CALLS",    "OK",        "REFUSED",
        "UNKNOWN", "UNAVAILABLE", "FAILED",  "DEADLINE", "CANCELLED", "IN FLIGHT",
        "P50",     "P90",         "P99",     "RECEIVED", "ANSWERED"};
    if (rates != nullptr) headers.insert(headers.begin() + 4, "CALLS/S");
    Table table(headers);
    for (const auto& entry : sums) {
        const Sum& sum = entry.second;
        std::vector<std::string> cells = {
            PrintableLine(sum.pool), sum.command.empty() ? "(unknown)" : PrintableLine(sum.command),
            std::to_string(sum.version), std::to_string(sum.started)};
        if (rates != nullptr) {
            auto rate = rates->find(entry.first);
            char text[32] = "-";
            if (rate != rates->end()) std::snprintf(text, sizeof text, "%.1f", rate->second);
            cells.push_back(text);
        }
        for (std::uint64_t ended : sum.ended) cells.push_back(std::to_string(ended));
        cells.push_back(std::to_string(sum.inFlight));
        cells.push_back(Seconds(sum.p50));
        cells.push_back(Seconds(sum.p90));
        cells.push_back(Seconds(sum.p99));
        cells.push_back(std::to_string(sum.bytesReceived));
        cells.push_back(std::to_string(sum.bytesAnswered));
        table.AddRow(std::move(cells));
    }
    // With no rows a plain sentence replaces an empty table.
    if (table.Empty()) {
        std::cout << "no calls counted\n";
    } else {
        table.Print(std::cout);
    }
}

}  // namespace

// Fails at once when NIMBO_URL is set but the bus cannot be joined.
int RunNodes(Session& session, const std::string& pool) {
    if (session.BusUnreachable()) return session.Unreachable(pool);
    // On the bus, waits for other processes to announce themselves, so the survey does not miss
    // them.
    if (!session.Embedded()) AwaitProcesses(session.GetContext());
    const Options& options = session.GetOptions();
    json document;
    const int status = Survey(session, SurveyOptions(session, pool), false,
                              "asking the processes for their nodes ...", document);
    if (status != kExitOk) return status;
    const json& processes = document["processes"];
    // A pool asked for with no process answering counts as unreachable.
    if (!pool.empty() && processes.empty()) return session.Unreachable(pool);
    if (options.json) {
        // Invalid UTF-8 in text from other processes is replaced, so dumping the document cannot
        // throw.
        std::cout << document.dump(-1, ' ', false, json::error_handler_t::replace) << '\n'
                  << std::flush;
        return kExitOk;
    }
    if (processes.empty()) {
        std::cout << "no process\n";
        return kExitOk;
    }
    PrintProcesses(processes);
    return kExitOk;
}

// One survey per round; with watch above zero, rounds repeat every watch seconds until an
// interrupt.
int RunStats(Session& session, const std::string& pool, const std::string& command, double watch) {
    if (session.BusUnreachable()) return session.Unreachable(pool);
    if (!session.Embedded()) AwaitProcesses(session.GetContext());
    const Options& options = session.GetOptions();
    ProcessSurveyOptions survey = SurveyOptions(session, pool);
    std::map<SumKey, std::uint64_t> lastStarted;
    auto lastTime = std::chrono::steady_clock::now();
    for (bool first = true;; first = false) {
        json document;
        const int status = Survey(session, survey, true,
                                  "asking the processes for their statistics ...", document);
        if (status != kExitOk) return status;
        const auto now = std::chrono::steady_clock::now();
        const json& processes = document["processes"];
        // Only the first round fails on an empty pool; later rounds print whatever came.
        if (!pool.empty() && processes.empty() && first) return session.Unreachable(pool);
        const std::map<SumKey, Sum> sums = SumRows(processes, command);
        // The calls per second since the last print, for the rows there were then.
        std::map<SumKey, double> rates;
        const double elapsed = std::chrono::duration<double>(now - lastTime).count();
        for (const auto& entry : sums) {
            auto last = lastStarted.find(entry.first);
            // Rates exist only for keys seen in the previous round, over the time between two
            // survey ends.
            if (last == lastStarted.end() || elapsed <= 0) continue;
            const std::uint64_t started = entry.second.started;
            // A count that went down gives 0; 120 then 170 calls over 5 s gives 10.0 calls per
            // second.
            rates[entry.first] =
                started >= last->second ? static_cast<double>(started - last->second) / elapsed : 0;
        }
        if (options.json) {
            json rows = json::array();
            for (const auto& entry : sums) {
                json row = SumJson(entry.second);
                if (!first) {
                    auto rate = rates.find(entry.first);
                    // From the second round on, a row new in this round gets callsPerSecond null.
                    row["callsPerSecond"] = rate != rates.end() ? json(rate->second) : json();
                }
                rows.push_back(std::move(row));
            }
            document["rows"] = std::move(rows);
            std::cout << document.dump(-1, ' ', false, json::error_handler_t::replace) << '\n'
                      << std::flush;
        } else {
            if (!first) std::cout << '\n';
            PrintSums(sums, first ? nullptr : &rates);
            for (const json& process : processes) {
                const std::string id = process.value("process", std::string());
                const std::string name = id.empty() ? "this process" : "process " + id;
                if (!process.value("answered", false)) {
                    // In text output, processes that did not answer or answered beyond what was
                    // read are warned about on stderr after the table.
                    session.Warn(name + " did not answer: " +
                                 PrintableLine(process.value("reason", std::string())));
                } else if (process.value("incomplete", false)) {
                    session.Warn(name + " answered rows beyond what is read; they are left out");
                }
            }
            std::cout << std::flush;
        }
        if (watch <= 0) return kExitOk;
        // This round's counts and time become the base for the next round's rates.
        lastStarted.clear();
        for (const auto& entry : sums) lastStarted[entry.first] = entry.second.started;
        lastTime = now;
        // An interrupt during the wait ends the run with 130.
        if (WaitInterruptible(watch)) return kExitInterrupted;
    }
}

int RunConsole(Session& session, const ConsoleArguments& arguments) {
    // Embedded, the pools the console shows are hosted here: those asked for, else every pool of
    // the deployment (with the listing pool, which answers the console's listings).
    session.PrintEachErrorOnce();
    // A console of a system it cannot join would show nothing.
    if (session.BusUnreachable()) return session.Unreachable(ListingPool());
    // Pools asked for are kept in the order given; embedded with none given, the deployment's
    // pools are added below.
    std::vector<std::string> pools = arguments.pools;
    if (session.Embedded() && pools.empty()) {
        // The listing pool is hosted first so the quiet getCommands below can be answered; each
        // pool named in a record is added once, in order of first appearance.
        session.Host(ListingPool());
        Listing commands;
        if (FetchListing(session, "getCommands", "pools", {}, "commands", commands, true) ==
            kExitOk) {
            for (const auto& record : commands.records) {
                std::string pool = Text(record, "pool");
                if (!pool.empty() && std::find(pools.begin(), pools.end(), pool) == pools.end()) {
                    pools.push_back(pool);
                }
            }
        }
    }
    // Host acts once per pool, so hosting the listing pool again here does nothing more.
    for (const auto& pool : pools) session.Host(pool);

    Nimbo::HypervisorSettings settings;
    settings.SetAddress(arguments.address).SetWebSocketPort(arguments.port);
    if (!arguments.token.empty()) settings.SetAccessToken(arguments.token);
    // Earlier publications are discarded; the console URL is taken from the kernel's monitor line
    // during StartHypervisor.
    session.TakeErrors();
    long result = session.GetCommands().StartHypervisor(settings);
    std::string url = session.ConsoleUrl();
    // Either a negative result or no URL means the console is not listening: status 1.
    if (result < 0 || url.empty()) {
        return session.Fail(kExitFailed, "the console cannot listen on " + arguments.address + ":" +
                                             std::to_string(arguments.port));
    }
    // The access token is appended as an escaped query value, so the printed URL opens with it.
    if (!arguments.token.empty()) url += "?token=" + QueryEscaped(arguments.token);
    if (session.GetOptions().json) {
        PrintLine({{"console", url}, {"pools", pools}});
    } else {
        std::cout << "console at " << url << '\n' << std::flush;
        std::string served;
        for (const auto& pool : pools) served += (served.empty() ? "" : ", ") + pool;
        session.Note((session.Embedded() ? "hosting " + (served.empty() ? "no pool" : served)
                                         : std::string("a client of the system")) +
                     "; open the URL in a browser; interrupt to stop");
    }
    // The wait's result is ignored: the run ends ok whether time ran out or the user interrupted.
    WaitInterruptible(arguments.seconds);
    return kExitOk;
}

int RunServe(Session& session, const std::vector<std::string>& pools, double seconds) {
    if (session.BusUnreachable()) return session.Unreachable(pools.front());
    for (const auto& pool : pools) {
        // A node is created per pool directly; the first that cannot be created ends the run with
        // status 3.
        if (session.GetCommands().GetPool(pool).CreateNode() == nullptr) {
            return session.Fail(kExitUnreachable, "cannot start a node of pool " + pool);
        }
        if (session.GetOptions().json) {
            PrintLine({{"serving", pool}});
        } else {
            std::cout << "serving pool " << pool << '\n' << std::flush;
        }
        // Likely a misspelt pool: the node runs, and every call to it stays unanswered.
        if (!DeploysCommands(pool)) {
            session.Warn("pool " + pool +
                         " deploys no command; its node serves only getNodes and getStatistics");
        }
    }
    // Embedded, the nodes are reachable from this process only.
    if (session.Embedded()) {
        session.Warn("NIMBO_URL is not set: only this process can reach these nodes");
    }
    if (!session.GetOptions().json) session.Note("interrupt to stop");
    WaitInterruptible(seconds);
    return kExitOk;
}

// Roots given on the command line replace ZelInstallPath; without any, the variable is read as it
// stands.
int RunCheck(const Options& options, const std::vector<std::string>& roots) {
    namespace fs = std::filesystem;
    std::string joined;
    for (const auto& root : roots) joined += (joined.empty() ? "" : ";") + root;
    if (!roots.empty()) setenv("ZelInstallPath", joined.c_str(), 1);
    std::vector<std::string> checked;
    std::vector<std::string> problems;
    for (const std::string& piece : InstallRoots()) {
        std::error_code error;
        // Only roots with a resources folder are kept; a root naming a folder already kept is
        // dropped.
        if (fs::is_directory(piece + "/resources", error)) {
            // A root named twice is read once.
            bool again = std::any_of(checked.begin(), checked.end(), [&](const std::string& root) {
                return SameFolder(root, piece);
            });
            if (!again) checked.push_back(piece);
        } else if (!roots.empty() || !piece.empty()) {
            problems.push_back("tarn: " + (piece.empty() ? std::string("(empty root)") : piece) +
                               ": no resources folder, nothing deployed there");
        }
    }
    joined.clear();
    for (const auto& root : checked) joined += (joined.empty() ? "" : ";") + root;
    // Rewritten to the kept roots only, possibly empty, so the Session below reads nothing else.
    setenv("ZelInstallPath", joined.c_str(), 1);
    int commandFiles = 0, typeFiles = 0;
    std::vector<std::string> pools;
    // Entries that cannot be looked at (a symbolic link that loops or leads nowhere, a folder
    // that cannot be read) are reported and passed over.
    auto unreadable = [&problems](const fs::path& path, const std::error_code& error) {
        problems.push_back("tarn: " + path.string() + ": cannot be read (" + error.message() + ")");
    };
    // Errors are reported only for entries named .json; true only for regular .json files, and its
    // bool is added to the counts.
    auto isJsonFile = [&unreadable](const fs::directory_entry& entry) {
        std::error_code error;
        const bool regular = entry.is_regular_file(error);
        if (error && entry.path().extension() == ".json") unreadable(entry.path(), error);
        return regular && entry.path().extension() == ".json";
    };
    auto forEachEntry = [&unreadable](const fs::path& folder, const auto& visit) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) {
            // A missing folder is not a problem, since a root need not deploy both types and
            // commands.
            if (error != std::errc::no_such_file_or_directory) unreadable(folder, error);
            return;
        }
        for (; it != fs::directory_iterator(); it.increment(error)) {
            // An error while iterating ends that folder's scan after one report.
            if (error) {
                unreadable(folder, error);
                return;
            }
            visit(*it);
        }
    };
    for (const auto& root : checked) {
        fs::path resources = fs::path(root) / "resources";
        forEachEntry(resources / "TarnDeployedTypes",
                     [&](const fs::directory_entry& entry) { typeFiles += isJsonFile(entry); });
        // Each subfolder of TarnDeployedCommands is a pool, recorded once across roots; entries
        // that are not folders are skipped.
        forEachEntry(resources / "TarnDeployedCommands", [&](const fs::directory_entry& pool) {
            std::error_code error;
            if (!pool.is_directory(error)) {
                if (error) unreadable(pool.path(), error);
                return;
            }
            std::string name = pool.path().filename().string();
            if (std::find(pools.begin(), pools.end(), name) == pools.end()) pools.push_back(name);
            forEachEntry(pool.path(), [&](const fs::directory_entry& entry) {
                commandFiles += isJsonFile(entry);
            });
        });
    }
    {
        // Reading the type folders when the session starts, then each pool's command folder,
        // publishes every error; each is held, to be shown below.
        Session session(options, SessionUse::kRead);
        // Getting each pool reads its command folder; the session is destroyed at the end of the
        // block, after its errors were taken.
        for (const auto& pool : pools) session.GetCommands().GetPool(pool);
        for (auto& text : session.TakeErrors()) problems.push_back(std::move(text));
    }
    // A text can come twice (a root named twice): it is shown once, where it came first.
    std::vector<std::string> reports;
    // Duplicates are dropped, keeping each text where it came first.
    for (auto& text : problems) {
        if (std::find(reports.begin(), reports.end(), text) == reports.end()) {
            reports.push_back(std::move(text));
        }
    }
    if (options.json) {
        // One {"error"} line per report, then one summary line with roots, counts, pools and the
        // error count.
        for (const auto& report : reports) PrintLine({{"error", report}});
        PrintLine({{"roots", checked},
                   {"commandFiles", commandFiles},
                   {"typeFiles", typeFiles},
                   {"pools", pools},
                   {"errors", reports.size()}});
    } else {
        for (const auto& report : reports) std::cout << report << "\n\n";
        std::cout << "checked " << checked.size() << " root(s): " << commandFiles
                  << " command file(s) in " << pools.size() << " pool(s), " << typeFiles
                  << " type file(s); "
                  << (reports.empty() ? "no error"
                                      : std::to_string(reports.size()) + " error report(s)")
                  << '\n';
    }
    // Any report at all makes the check fail with status 1.
    return reports.empty() ? kExitOk : kExitFailed;
}

}  // namespace TarnTool
