// MetricsExposition: the statistics of every node of a Commands in the Prometheus text format
// (version 0.0.4), which the hypervisor serves at "/metrics" beside the console's page.
//
// Families, each with its # HELP and # TYPE lines, labelled by the node's pool, the node (its
// id as this process prints it), the command and its version (command "" version "0" for the
// calls of commands the node does not serve):
//   tarn_calls_started_total, tarn_calls_total{outcome}, tarn_calls_in_flight,
//   tarn_call_duration_seconds (histogram), tarn_phase_duration_seconds{phase} (histogram),
//   tarn_received_bytes_total, tarn_answered_bytes_total;
// per node: tarn_node_queued_messages, tarn_node_live_instances; per process:
//   tarn_process_start_time_seconds, tarn_build_info{version,kernel}.
// The series are bounded by the rows the nodes keep (Statistics.h).
#ifndef TARN_SRC_HOSTING_METRICSEXPOSITION_H_
#define TARN_SRC_HOSTING_METRICSEXPOSITION_H_

#include <memory>
#include <string>
#include <vector>

#include "Nimbo/Context.h"
#include "hosting/CommandsImpl.h"

namespace Tarn {

// The content type of the exposition.
extern const char kMetricsContentType[];  // "text/plain; version=0.0.4; charset=utf-8"
// The path the hypervisor serves it at.
extern const char kMetricsPath[];  // "/metrics"

// The exposition of `nodes`, for the process `process` runs `version` of the library.
std::string ExposeMetrics(const std::vector<NodeStatistics>& nodes,
                          const Nimbo::ProcessInfo& process, const std::string& version);

// A label value as the text format writes it between quotes: \, " and newline escaped.
std::string EscapeLabelValue(const std::string& value);

// The console service of a hypervisor, with "/metrics" answered in front of its assets: the
// exposition of `commands` as it stands at each request. The console is asked for everything
// else; it must be given (non-null).
class MetricsConsole : public HostedConsole {
public:
    MetricsConsole(CommandsImpl& commands, std::shared_ptr<HostedConsole> console)
        : commands_(commands), console_(std::move(console)) {}

    void OnOpen(const std::shared_ptr<Nimbo::ConsoleSession>& session) override {
        console_->OnOpen(session);
    }
    void OnText(const std::shared_ptr<Nimbo::ConsoleSession>& session,
                const std::string& text) override {
        console_->OnText(session, text);
    }
    void OnClose(const std::shared_ptr<Nimbo::ConsoleSession>& session) override {
        console_->OnClose(session);
    }
    bool FindAsset(const std::string& path, std::string& contentType, std::string& body) override;
    void Shutdown() override { console_->Shutdown(); }

private:
    CommandsImpl& commands_;
    const std::shared_ptr<HostedConsole> console_;
};

}  // namespace Tarn

#endif  // TARN_SRC_HOSTING_METRICSEXPOSITION_H_
