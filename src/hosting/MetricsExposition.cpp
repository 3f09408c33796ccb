/*
 * Renders node statistics as Prometheus text. ExposeMetrics builds an Exposition over the nodes
 * and, for each family in turn, writes its HELP and TYPE lines and then every sample of that
 * family, with labels built by Labels and numbers by Number. Rows walks each command row of each
 * node, Nodes walks each node, and Take hands out the finished text. MetricsConsole answers the
 * metrics path from this text, rebuilt at each request, and passes every other path to the console
 * it wraps.
 */
#include "hosting/MetricsExposition.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Tarn/Outcome.h"

namespace Tarn {

const char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";
const char kMetricsPath[] = "/metrics";

namespace {

// The outcome label of each CallStatus, by its value.
const char* const kOutcomes[CommandStatistics::kStatusCount] = {
    "ok", "refused", "unknown", "unavailable", "failed", "deadline_exceeded", "cancelled"};
// The label of each phase index, used for the phase label of the phase histograms.
const char* const kPhases[Protocol::kPhaseCount] = {"begin", "send", "end"};

// The shortest decimal that reads back as `value`.
std::string Number(double value) {
    char text[40];
    // Tries 6 to 17 significant digits and stops at the first text that parses back equal.
    // Seventeen digits are enough for any finite double. Example: 0.1 stops at 6 as "0.1", while
    // 0.1+0.2 needs 17 and gives "0.30000000000000004".
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

// One series's labels, written as {a="x",b="y"}; more are added for a sample of it.
class Labels {
public:
    Labels& Add(const char* name, const std::string& value) {
        // A comma goes before every pair but the first.
        text_ += text_.empty() ? "" : ",";
        text_ += name;
        text_ += "=\"" + EscapeLabelValue(value) + "\"";
        return *this;
    }
    // Copies the labels, so a loop can add a different value per sample without changing the
    // series's own labels.
    Labels With(const char* name, const std::string& value) const {
        Labels more = *this;
        return more.Add(name, value);
    }
    // With no labels the text is empty, so the sample line is just name and value. Pool p and node
    // n give {pool="p",node="n"}.
    std::string Text() const { return text_.empty() ? text_ : "{" + text_ + "}"; }

private:
    std::string text_;
};

// The node label: the id, or for a node cut off from its kernel (which has none), its place
// among the nodes, so that no two nodes share a series.
std::string NodeLabel(const NodeStatistics& node, std::size_t index) {
    // Example: the third node, at index 2, with no id is labelled cut-2.
    return !node.id.IsEmpty() ? node.id.str() : "cut-" + std::to_string(index);
}

class Exposition {
public:
    explicit Exposition(const std::vector<NodeStatistics>& nodes) : nodes_(nodes) {}

    void Family(const char* name, const char* type, const char* help) {
        out_ += std::string("# HELP ") + name + " " + help + "\n";
        out_ += std::string("# TYPE ") + name + " " + type + "\n";
    }
    void Sample(const std::string& name, const Labels& labels, const std::string& value) {
        out_ += name + labels.Text() + " " + value + "\n";
    }
    // Bucket counts are cumulative, and the +Inf bucket repeats the total count, as the histogram
    // type expects. Each bound is written by Number, so a bound of 0.5 reads le="0.5".
    void Histogram(const std::string& name, const Labels& labels, const HistogramSnapshot& h) {
        for (std::size_t i = 0; i < HistogramSnapshot::kBucketCount; ++i) {
            Sample(name + "_bucket", labels.With("le", Number(HistogramSnapshot::kBounds[i])),
                   Number(h.cumulative[i]));
        }
        Sample(name + "_bucket", labels.With("le", "+Inf"), Number(h.count));
        Sample(name + "_sum", labels, Number(h.sumSeconds));
        Sample(name + "_count", labels, Number(h.count));
    }

    // Calls `write(labels, row)` for every row of every node.
    template <typename Write>
    void Rows(Write write) {
        // The node's position is kept for NodeLabel.
        for (std::size_t n = 0; n < nodes_.size(); ++n) {
            const NodeStatistics& node = nodes_[n];
            for (const CommandStatistics& row : node.commands) {
                Labels labels;
                labels.Add("pool", node.pool.str())
                    .Add("node", NodeLabel(node, n))
                    .Add("command", row.command.str())
                    .Add("version", std::to_string(row.version));
                write(labels, row);
            }
        }
    }
    template <typename Write>
    void Nodes(Write write) {
        for (std::size_t n = 0; n < nodes_.size(); ++n) {
            Labels labels;
            labels.Add("pool", nodes_[n].pool.str()).Add("node", NodeLabel(nodes_[n], n));
            write(labels, nodes_[n]);
        }
    }

    // Moves the text out; call it once, after the last family.
    std::string Take() { return std::move(out_); }

private:
    const std::vector<NodeStatistics>& nodes_;
    std::string out_;
};

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string ExposeMetrics(const std::vector<NodeStatistics>& nodes,
                          const Nimbo::ProcessInfo& process, const std::string& version) {
    Exposition out(nodes);
    // Each family's HELP line, TYPE line and all its samples are written before the next family
    // starts, because the text format groups a family's samples under its header.
    out.Family("tarn_calls_started_total", "counter",
               "Calls started, per serving node and command version.");
    out.Rows([&](const Labels& labels, const CommandStatistics& row) {
        out.Sample("tarn_calls_started_total", labels, Number(row.started));
    });
    out.Family("tarn_calls_total", "counter", "Calls ended, by outcome.");
    out.Rows([&](const Labels& labels, const CommandStatistics& row) {
        // One series per outcome, with every status written even when its count is zero.
        for (std::size_t s = 0; s < CommandStatistics::kStatusCount; ++s) {
            out.Sample("tarn_calls_total", labels.With("outcome", kOutcomes[s]),
                       Number(row.ended[s]));
        }
    });
    out.Family("tarn_calls_in_flight", "gauge", "Calls started and not ended yet.");
    out.Rows([&](const Labels& labels, const CommandStatistics& row) {
        out.Sample("tarn_calls_in_flight", labels, Number(row.inFlight));
    });
    out.Family("tarn_call_duration_seconds", "histogram",
               "Whole calls, from the reading of their first message to their end.");
    out.Rows([&](const Labels& labels, const CommandStatistics& row) {
        out.Histogram("tarn_call_duration_seconds", labels, row.calls);
    });
    out.Family("tarn_phase_duration_seconds", "histogram",
               "Time the node spent serving each phase of the calls (check and callback).");
    out.Rows([&](const Labels& labels, const CommandStatistics& row) {
        // Each row gets one histogram per phase, labelled with that phase.
        for (int p = 0; p < Protocol::kPhaseCount; ++p) {
            out.Histogram("tarn_phase_duration_seconds", labels.With("phase", kPhases[p]),
                          row.phases[p]);
        }
    });
    out.Family("tarn_received_bytes_total", "counter", "Bytes of the request messages received.");
    out.Rows([&](const Labels& labels, const CommandStatistics& row) {
        out.Sample("tarn_received_bytes_total", labels, Number(row.bytesReceived));
    });
    out.Family("tarn_answered_bytes_total", "counter", "Bytes of the answers sent.");
    out.Rows([&](const Labels& labels, const CommandStatistics& row) {
        out.Sample("tarn_answered_bytes_total", labels, Number(row.bytesAnswered));
    });
    out.Family("tarn_node_queued_messages", "gauge", "Messages queued for the node.");
    out.Nodes([&](const Labels& labels, const NodeStatistics& node) {
        // The cast selects the integer overload of Number.
        out.Sample("tarn_node_queued_messages", labels,
                   Number(static_cast<std::uint64_t>(node.queuedMessages)));
    });
    out.Family("tarn_node_live_instances", "gauge", "Calls the node serves now.");
    out.Nodes([&](const Labels& labels, const NodeStatistics& node) {
        out.Sample("tarn_node_live_instances", labels,
                   Number(static_cast<std::uint64_t>(node.liveInstances)));
    });
    out.Family("tarn_process_start_time_seconds", "gauge",
               "When the process started, in seconds since 1970-01-01 UTC.");
    // Seconds since the epoch of the start time's clock, with the fractional part kept.
    const double started =
        std::chrono::duration<double>(process.started.time_since_epoch()).count();
    out.Sample("tarn_process_start_time_seconds", Labels(), Number(started));
    out.Family("tarn_build_info", "gauge",
               "The library's version and the kernel the process meets others through.");
    Labels build;
    build.Add("version", version).Add("kernel", process.kernel);
    // The value is always 1; the information is in the labels.
    out.Sample("tarn_build_info", build, "1");
    return out.Take();
}

bool MetricsConsole::FindAsset(const std::string& path, std::string& contentType,
                               std::string& body) {
    if (path == kMetricsPath) {
        // The statistics are read anew at each request, so the page shows the state at that
        // moment.
        body = ExposeMetrics(commands_.GetStatistics(), commands_.GetContext().DescribeProcess(),
                             TARN_VERSION);
        contentType = kMetricsContentType;
        return true;
    }
    // Any other path, including an unknown one, is left to the wrapped console to answer.
    return console_->FindAsset(path, contentType, body);
}

}  // namespace Tarn
