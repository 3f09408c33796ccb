// tarn_client: calls the sample deployment's commands the short way, with Node::Call, and shows
// how each call ended.
//
// A server node of the pool "Main" serves the sample module Geo (examples/deployment/). The client
// calls "distance" and prints its answer; calls it again without its mandatory "to", which the
// serving node's check refuses; asks for a version that is not deployed; and calls "survey"
// asynchronously, whose answer is a Message of two domains. Each call prints its outcome:
//
//   distance (0,0) to (3,4): ok, distance = 5
//   distance without "to": refused: Missing mandatory parameters <to> Type <Point>
//   distance version 9: unknown: pool <Main> has no command <distance> version 9; versions
//   deployed: 1
//   survey of a 4 x 3 triangle: ok, progress {"done":true,"pointsRead":3}, result {...}
//
// Exit status 0 when every call ended as described.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <iostream>

#include "TarnCommandBinder.h"

namespace {

using namespace std::chrono_literals;

Tarn::Parameters Point(Tarn::Node& node, double x, double y) {
    Tarn::Parameters point = node.CreateParameters();
    point.WriteDouble("x", x);
    point.WriteDouble("y", y);
    point.DeclareAsObject("Point");
    return point;
}

// Laid out as the sample module's Point, which its serializer reads.
struct GeoPoint {
    double x, y;
};

}  // namespace

int main() {
    // The sample installation root and the library's own resources, from the source tree.
    setenv("ZelInstallPath", TARN_SOURCE_DIR "/examples/deployment;" TARN_SOURCE_DIR, 0);
    Tarn::Commands commands;
    Tarn::Node* server = commands.GetPool("Main").CreateNode();
    Tarn::Node* client = commands.GetPool("client").CreateCallbackNode();
    if (server == nullptr || client == nullptr) return 1;
    int failures = 0;

    // One call, five lines: parameters in, answers and outcome out.
    Tarn::Parameters begin = client->CreateParameters();
    begin.WriteParameters("from", Point(*client, 0, 0));
    begin.WriteParameters("to", Point(*client, 3, 4));
    const Tarn::Parameters none = client->CreateParameters();
    Tarn::CallResult distance = client->Call("Main", "distance", 1, begin, none, none, 5s);
    double length = 0;
    if (distance.IsOk() && distance.Find() != nullptr &&
        distance.Find()->ReadDouble("distance", length) == S_OK) {
        std::cout << "distance (0,0) to (3,4): ok, distance = " << length << "\n";
    } else {
        std::cout << "distance (0,0) to (3,4): " << distance.GetOutcome().ToString() << "\n";
        ++failures;
    }

    // A call the serving node refuses: the reason is its check's own text.
    Tarn::Parameters half = client->CreateParameters();
    half.WriteParameters("from", Point(*client, 0, 0));
    const Tarn::Outcome refused =
        client->Call("Main", "distance", 1, half, none, none, 5s).GetOutcome();
    std::cout << "distance without \"to\": " << refused.ToString() << "\n";
    failures += refused.GetStatus() != Tarn::CallStatus::Refused;

    const Tarn::Outcome unknown =
        client->Call("Main", "distance", 9, begin, none, none, 5s).GetOutcome();
    std::cout << "distance version 9: " << unknown.ToString() << "\n";
    failures += unknown.GetStatus() != Tarn::CallStatus::Unknown;

    // The same, without waiting: a future of the result.
    Tarn::Parameters polygon = client->CreateParameters();
    const GeoPoint corners[] = {{0, 0}, {4, 0}, {4, 3}};
    polygon.WriteObjectArray("points", "Point", {&corners[0], &corners[1], &corners[2]});
    polygon.DeclareAsObject("Polygon");
    Tarn::Parameters send = client->CreateParameters();
    send.WriteParameters("polygon", polygon);
    std::future<Tarn::CallResult> pending =
        client->CallAsync("Main", "survey", 1, none, send, none, 5s);
    const Tarn::CallResult survey = pending.get();
    std::cout << "survey of a 4 x 3 triangle: " << survey.GetOutcome().ToString();
    for (const Tarn::CallAnswer& answer : survey.GetAnswers()) {
        std::cout << ", " << answer.domain << " " << Tarn::ToPlainJson(answer.parameters);
    }
    std::cout << std::endl;
    failures += !survey.IsOk() || survey.Find("result") == nullptr;
    return failures == 0 ? 0 : 1;
}
