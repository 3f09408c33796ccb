// The one codec of the messages nodes exchange. Every message is one encoded Parameters whose
// properties say what it is; the encoding itself is the bag's (docs/wire-format.md).
//
//   request     client -> server   "protocol" "command" "version" "guid" + one or more phases
//   answer      server -> client   "protocol" "command" "version" "guid" + "Params"
//   revoke      server -> client   "protocol" "command" "version" "guid" + "revoke" = int8 1,
//               and, when the call did not end well, its outcome: "status" (int32), "reason"
//               (string), "code" (int32) and "phase" (int32); a revoke without them is ok
//   emission    emitter -> subscribers   "protocol" "emit" + "Params", or "domainNames" "domains"
//   disconnect  kernel -> peer, armed by a node for the day it goes: "protocol" "disconnect" = int8
//   0
//   expire      a serving node -> itself, when a deadline of a call it serves has passed:
//               "protocol" "expire" = int8 1 (taken from its own channel only)
//
// A request may carry "timeout" (int64): the milliseconds its call had left when it was sent.
//
//   phase       "beginParameters" | "sendParameters" | "endParameters", each either a nested bag
//               (the phase's parameters), or uint8 1 (the phase, without parameters), or, for
//               "endParameters" only, uint8 2 (the call is abandoned: end without the callback)
//
// Every message carries "protocol" = uint8 1. Answers and revokes carry the identity that the
// serving node's reply header holds when they are sent (Endpoint keeps it).
//
// Builders write into bags bound to the node's registry; the request-header parser is the only
// reader of a request's identity, and Classify the only reader of a message's kind.
#ifndef TARN_SRC_PROTOCOL_PROTOCOLCODEC_H_
#define TARN_SRC_PROTOCOL_PROTOCOLCODEC_H_

#include <memory>
#include <vector>

#include "Nimbo/Binary.h"
#include "Tarn/Outcome.h"
#include "Tarn/Parameters.h"
#include "ZelUnicodeString.h"
#include "parameters/ParametersEncoding.h"

namespace Tarn {

class Message;
class TypesImpl;

namespace Protocol {

constexpr unsigned char kVersion = 1;

extern const ZelUnicodeString kProtocol;
extern const ZelUnicodeString kCommand;
extern const ZelUnicodeString kVersionName;
extern const ZelUnicodeString kGuid;
extern const ZelUnicodeString kParams;
extern const ZelUnicodeString kDomainNames;
extern const ZelUnicodeString kDomains;
extern const ZelUnicodeString kRevoke;
extern const ZelUnicodeString kEmit;
extern const ZelUnicodeString kDisconnect;
extern const ZelUnicodeString kTimeout;
extern const ZelUnicodeString kStatus;
extern const ZelUnicodeString kReason;
extern const ZelUnicodeString kCode;
extern const ZelUnicodeString kPhase;
extern const ZelUnicodeString kExpire;

// The phases of a call, in the order a server handles them. Checks, callbacks and the client's
// request handles all speak of phases by these values.
enum class Phase { Begin = 0, Send = 1, End = 2 };
constexpr int kPhaseCount = 3;
const ZelUnicodeString& PhaseProperty(Phase phase);

// How a phase stands in a request message.
enum class Marker : unsigned char { None = 0, Present = 1, Abandoned = 2 };

// One phase of a received request: its marker and, for a nested bag, the bag inside the message
// (null for a marker without parameters).
struct ReceivedPhase {
    Marker marker = Marker::None;
    Parameters* parameters = nullptr;
};

// What identifies a received request, and its phases. The texts are those of the message, which
// must outlive the header.
struct RequestHeader {
    const ZelUnicodeString* command = nullptr;
    int version = 0;
    const ZelUnicodeString* guid = nullptr;
    ReceivedPhase phases[kPhaseCount];
    // The call's time left when the message was sent, in milliseconds, when it has a deadline.
    bool hasTimeout = false;
    long long timeout = 0;

    const ReceivedPhase& Of(Phase phase) const { return phases[static_cast<int>(phase)]; }
    bool HasPhase() const;
};

// The identity answers and revokes carry: the serving node's reply header at one moment. An
// end-only first message leaves "command" and "version" as an earlier request wrote them, or
// absent.
struct ReplyIdentity {
    bool hasCommand = false;
    ZelUnicodeString command;
    bool hasVersion = false;
    int version = 0;
    bool hasGuid = false;
    ZelUnicodeString guid;
};

// --- Receiving ----------------------------------------------------------------------------------

// A received message: its top-level protocol properties, read as they are decoded, and the bag
// holding everything else ("Params", "domainNames", "domains", and any property the protocol
// does not know). The protocol properties are those of the kinds the rules below read:
// "command", "guid", "emit" (string), "revoke", "disconnect" (int8), "protocol" and the phase
// markers (uint8), "version" (int32), and the phases' nested bags.
//
// One message may decode message after message: what it read before is forgotten, and the texts
// and bags it keeps are filled again, so that a node reading its messages with one allocates
// little. What it handed out (the header, the phase bags, the bag) is valid until the next Decode.
class IncomingMessage : private MessageEntryTaker {
public:
    explicit IncomingMessage(const TypesImpl& types);
    IncomingMessage(const IncomingMessage&) = delete;
    IncomingMessage& operator=(const IncomingMessage&) = delete;

    // Decodes `bytes` whole, or fails (E_FAIL) leaving nothing to act on.
    long Decode(const Nimbo::Binary& bytes);

    // Refuses an empty message silently and a message of another protocol version with a report.
    bool CheckVersion(const TypesImpl& types) const;
    enum class Kind { Disconnect, Emission, Expire, RequestOrAnswer };
    // Disconnect notice first, then emission, then a node's own expiry notice; everything else
    // is a request or, without a phase, an answer.
    Kind Classify() const;
    const ZelUnicodeString& GetEmitName() const { return emit_; }
    // Reads the phases into `header`; when at least one is present, also the identity. Returns
    // false for a message without phase (an answer) and sets `valid` to whether the identity
    // could be read. The header refers to this message, which must outlive it.
    bool ParseRequestHeader(RequestHeader& header, bool& valid);
    // The "guid" of an answer or revoke, or null; `revoke` tells which of the two it is.
    const ZelUnicodeString* ReadAnswerGuid(bool& revoke) const;
    // The outcome a revoke carries: ok without "status". An unknown status counts as failed.
    Outcome ReadOutcome() const;
    // The "timeout" of a request, in milliseconds; false when it has none.
    bool ReadTimeout(long long& milliseconds) const;
    // The properties the protocol does not read itself.
    const Parameters& GetBag() const { return bag_; }

private:
    bool TakeString(const ZelUnicodeString& name, const ZelUnicodeString& value) override;
    bool TakeInt8(const ZelUnicodeString& name, signed char value) override;
    bool TakeUint8(const ZelUnicodeString& name, unsigned char value) override;
    bool TakeInt32(const ZelUnicodeString& name, int value) override;
    Parameters* TakeObject(const ZelUnicodeString& name) override;

    const TypesImpl& types_;
    Parameters bag_;
    bool taken_ = false;  // at least one property was taken
    bool hasProtocol_ = false, hasDisconnect_ = false, hasEmit_ = false, hasRevoke_ = false;
    bool hasExpire_ = false;
    bool hasCommand_ = false, hasVersion_ = false, hasGuid_ = false;
    unsigned char protocol_ = 0;
    int version_ = 0;
    ZelUnicodeString emit_, command_, guid_;
    bool hasMarker_[kPhaseCount] = {};
    unsigned char markers_[kPhaseCount] = {};
    // The bags of the phases received as bags; kept from message to message.
    bool hasPhase_[kPhaseCount] = {};
    std::unique_ptr<Parameters> phases_[kPhaseCount];
};

// --- Building -----------------------------------------------------------------------------------
//
// Each message is written straight into its bytes, the properties in the order the encoding of
// a bag holding them takes (kind by kind, by name within a kind); a caller's parameters are
// written where they stand, as a copy of them would be. The bytes are those of the bag that the
// description of each message names, encoded with Parameters::ToBinary.

// One phase of an outgoing request: as a nested bag, as a marker, or neither. Both forms may be
// present at once, as the two kinds of one property can.
struct OutgoingPhase {
    const Parameters* parameters = nullptr;  // the caller's, alive until the request is encoded
    Marker marker = Marker::None;
};

// A request: "protocol" "command" "version" "guid", "timeout" when `timeout` is given, and its
// phases.
Nimbo::Binary EncodeRequest(const ZelUnicodeString& command, int version,
                            const ZelUnicodeString& guid,
                            const OutgoingPhase (&phases)[kPhaseCount],
                            const long long* timeout = nullptr);
// Adds a phase to a request being written: `p` as a nested bag, or the marker 1 when `p` is
// empty.
void SetPhase(OutgoingPhase& phase, const Parameters& p);

Nimbo::Binary EncodeAnswer(const ReplyIdentity& identity, const Parameters& payload);
// "Params" holds the message's "domainNames" and "domains"; fails on a message without domain.
long EncodeAnswer(const ReplyIdentity& identity, const Message& message, Nimbo::Binary& bytes);
// A revoke; an outcome that is not ok travels with it.
Nimbo::Binary EncodeRevoke(const ReplyIdentity& identity, const Outcome& outcome = Outcome());

Nimbo::Binary EncodeEmission(const ZelUnicodeString& name, const Parameters& payload);
// "domainNames" and "domains" at the top level; fails on a message without domain.
long EncodeEmission(const ZelUnicodeString& name, const Message& message, Nimbo::Binary& bytes);
Nimbo::Binary EncodeDisconnectNotice();
Nimbo::Binary EncodeExpireNotice();

// A new request guid, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": 38 characters, drawn from the
// library's own generator, so the application's rand() sequence is left alone.
ZelUnicodeString MakeGuid();

}  // namespace Protocol
}  // namespace Tarn

#endif  // TARN_SRC_PROTOCOL_PROTOCOLCODEC_H_
