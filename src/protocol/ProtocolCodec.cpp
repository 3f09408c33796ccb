/*
 * Turns the messages nodes exchange into bytes and back. Each builder first adds up the size of
 * its entries with EntrySize and the size helpers, reserves that once through MessageWriter, then
 * writes the frame of a plain bag and its entries kind by kind and by name within a kind. The size
 * sums and the write order must therefore change together. Decoding runs DecodeMessage with an
 * IncomingMessage as the entry taker: its Take methods claim the protocol properties they know
 * into fields. Whatever they refuse stays in the reused bag, where ReadOutcome and ReadTimeout
 * look up "status", "code", "phase", "reason" and "timeout". Decode must come before any read.
 */
#include "protocol/ProtocolCodec.h"

#include <cstdio>
#include <random>

#include "Nimbo/ResultCodes.h"
#include "Tarn/Message.h"
#include "Tarn/TypesImpl.h"
#include "parameters/ParametersEncoding.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {
namespace Protocol {

const ZelUnicodeString kProtocol = "protocol";
const ZelUnicodeString kCommand = "command";
const ZelUnicodeString kVersionName = "version";
const ZelUnicodeString kGuid = "guid";
const ZelUnicodeString kParams = "Params";
const ZelUnicodeString kDomainNames = "domainNames";
const ZelUnicodeString kDomains = "domains";
const ZelUnicodeString kRevoke = "revoke";
const ZelUnicodeString kEmit = "emit";
const ZelUnicodeString kDisconnect = "disconnect";
const ZelUnicodeString kTimeout = "timeout";
const ZelUnicodeString kStatus = "status";
const ZelUnicodeString kReason = "reason";
const ZelUnicodeString kCode = "code";
const ZelUnicodeString kPhase = "phase";
const ZelUnicodeString kExpire = "expire";

namespace {

// Indexed by the value of Phase (Begin 0, Send 1, End 2), so PhaseProperty and PhaseNamed both map
// between a phase and its property name through this one table.
const ZelUnicodeString kPhaseProperties[kPhaseCount] = {"beginParameters", "sendParameters",
                                                        "endParameters"};
const ZelUnicodeString kPlainType = "Parameters";

// The phases in the order of their property names, the order of their entries within a kind.
constexpr Phase kPhasesByName[kPhaseCount] = {Phase::Begin, Phase::End, Phase::Send};

// Sizes of the entries a message is written with (docs/wire-format.md: tag, name, payload).
std::size_t EntrySize(const ZelUnicodeString& name, std::size_t payload) {
    // A tag byte, a 4-byte name length, the name, then the payload; "protocol" with a 1-byte
    // payload takes 1 + 4 + 8 + 1 = 14 bytes.
    return 1 + 4 + name.str().size() + payload;
}
std::size_t StringEntrySize(const ZelUnicodeString& name, const ZelUnicodeString& value) {
    // A string payload carries its own 4-byte length: "guid" with a 38-character guid takes 1 + 4
    // + 4 + 4 + 38 = 51 bytes.
    return EntrySize(name, 4 + value.str().size());
}

// Writes a message into bytes reserved once: the frame of a plain bag, then what the caller adds.
class MessageWriter {
public:
    // The reservation covers the frame written here plus `bodySize`, which the caller must add up
    // from exactly the entries it then writes.
    explicit MessageWriter(std::size_t bodySize)
        : writer_(ReservedSize(EncodedFrameSize(kPlainType) + bodySize)) {
        WriteFrame(writer_, kPlainType);
    }
    // The arrow forwards entry writes to the inner writer, and Get hands it to the free helpers
    // that take a writer by reference.
    Nimbo::TypedBinaryWriter* operator->() { return &writer_; }
    Nimbo::TypedBinaryWriter& Get() { return writer_; }
    Nimbo::Binary Finish() { return writer_.CreateBinary(); }

private:
    Nimbo::TypedBinaryWriter writer_;
};

// The reply header: "command" and "guid" (strings), then "revoke" (int8) for a revoke, "protocol"
// (uint8) and "version" (int32); the caller adds its object entries after it.
std::size_t ReplyHeaderSize(const ReplyIdentity& identity, bool revoke,
                            const Outcome* outcome = nullptr) {
    // "protocol" is in every reply; each other term matches one conditional write in
    // WriteReplyHeader, so an entry added there needs its size added here.
    std::size_t size = EntrySize(kProtocol, 1);
    if (outcome != nullptr) {
        size += StringEntrySize(kReason, outcome->GetReason()) + EntrySize(kCode, 4) +
                EntrySize(kStatus, 4);
        if (outcome->GetPhase() != Outcome::kNoPhase) size += EntrySize(kPhase, 4);
    }
    if (identity.hasCommand) size += StringEntrySize(kCommand, identity.command);
    if (identity.hasGuid) size += StringEntrySize(kGuid, identity.guid);
    if (identity.hasVersion) size += EntrySize(kVersionName, 4);
    if (revoke) size += EntrySize(kRevoke, 1);
    return size;
}
// A revoke's outcome adds "reason" (string) and "code", "phase", "status" (int32), each in the
// order of its kind and name.
void WriteReplyHeader(Nimbo::TypedBinaryWriter& writer, const ReplyIdentity& identity, bool revoke,
                      const Outcome* outcome = nullptr) {
    if (identity.hasCommand) writer.WriteString(kCommand, identity.command);
    if (identity.hasGuid) writer.WriteString(kGuid, identity.guid);
    // The strings sort by name as "command", "guid", "reason", so the outcome's reason goes after
    // the identity's strings and before the int8 "revoke".
    if (outcome != nullptr) writer.WriteString(kReason, outcome->GetReason());
    if (revoke) writer.WriteInt8(kRevoke, 1);
    writer.WriteUint8(kProtocol, kVersion);
    if (outcome != nullptr) {
        // Result codes are 32-bit on the wire.
        writer.WriteInt32(kCode, static_cast<int>(outcome->GetCode()));
        if (outcome->GetPhase() != Outcome::kNoPhase)
            writer.WriteInt32(kPhase, outcome->GetPhase());
        writer.WriteInt32(kStatus, static_cast<int>(outcome->GetStatus()));
    }
    // "version" is written last because among the int32 entries its name sorts after "code",
    // "phase" and "status".
    if (identity.hasVersion) writer.WriteInt32(kVersionName, identity.version);
}

// The domains of `message`: "domains" (object) then "domainNames" (string[]), the two entries in
// the order of their kinds.
struct Domains {
    std::vector<ZelUnicodeString> names;
    // Points into the message's own domains bag, so the message must outlive this struct.
    const ParametersImpl* domains = nullptr;

    bool Read(const Message& message) {
        // A negative result leaves `domains` null; Size and Write must then not be called.
        if (message.GetDomainNames(names) < 0) return false;
        domains = &ParametersInternal::Impl(message.GetDomains());
        return true;
    }
    std::size_t Size() const {
        // The string array costs a 4-byte count plus 4 bytes and the text per name: names {"a",
        // "bc"} give 1 + 4 + 11 + 4 + 5 + 6 = 31 bytes for "domainNames".
        std::size_t size = EncodedObjectEntrySize(kDomains, *domains) + EntrySize(kDomainNames, 4);
        for (const ZelUnicodeString& name : names) size += 4 + name.str().size();
        return size;
    }
    void Write(Nimbo::TypedBinaryWriter& writer) const {
        WriteObjectEntry(writer, kDomains, *domains);
        writer.WriteStrings(kDomainNames, names);
    }
};

}  // namespace

const ZelUnicodeString& PhaseProperty(Phase phase) {
    // The cast relies on Phase's values running from 0 to kPhaseCount - 1.
    return kPhaseProperties[static_cast<int>(phase)];
}

bool RequestHeader::HasPhase() const {
    for (const ReceivedPhase& phase : phases) {
        // Any marker counts, Abandoned included; a phase that arrived as a bag has its marker set
        // to Present by ParseRequestHeader.
        if (phase.marker != Marker::None) return true;
    }
    return false;
}

// --- Receiving ----------------------------------------------------------------------------------

IncomingMessage::IncomingMessage(const TypesImpl& types)
    : types_(types), bag_(ParametersInternal::Make(types)) {}

long IncomingMessage::Decode(const Nimbo::Binary& bytes) {
    // The strings, markers and phase bags are kept across messages, so only these flags tell
    // whether the current message set them.
    taken_ = hasProtocol_ = hasDisconnect_ = hasEmit_ = hasRevoke_ = hasExpire_ = false;
    hasCommand_ = hasVersion_ = hasGuid_ = false;
    for (int i = 0; i < kPhaseCount; ++i) hasMarker_[i] = hasPhase_[i] = false;
    // The bag may have been linked to defaults by a check; decoding empties the rest.
    ParametersInternal::Impl(bag_).SetDefaults(nullptr);
    // DecodeMessage offers each top-level entry to the Take methods below; an entry they refuse is
    // stored in the bag.
    return DecodeMessage(ParametersInternal::Impl(bag_), bytes, *this);
}

namespace {

// The phase whose property is `name`, or -1.
int PhaseNamed(const ZelUnicodeString& name) {
    for (int i = 0; i < kPhaseCount; ++i) {
        if (name == kPhaseProperties[i]) return i;
    }
    return -1;
}

}  // namespace

bool IncomingMessage::TakeString(const ZelUnicodeString& name, const ZelUnicodeString& value) {
    // Only "command", "guid" and "emit" are claimed; the flag to set is then chosen by which field
    // the pointer names.
    ZelUnicodeString* field = name == kCommand ? &command_
                              : name == kGuid  ? &guid_
                              : name == kEmit  ? &emit_
                                               : nullptr;
    // Returning false leaves the string, for example "reason", to the bag.
    if (field == nullptr) return false;
    *field = value;
    (field == &command_ ? hasCommand_ : field == &guid_ ? hasGuid_ : hasEmit_) = true;
    taken_ = true;
    return true;
}

bool IncomingMessage::TakeInt8(const ZelUnicodeString& name, signed char) {
    // Only presence matters for these three names; the int8 value is dropped, so "disconnect" = 0
    // and "expire" = 1 are both simply taken.
    bool* field = name == kRevoke       ? &hasRevoke_
                  : name == kDisconnect ? &hasDisconnect_
                  : name == kExpire     ? &hasExpire_
                                        : nullptr;
    if (field == nullptr) return false;
    *field = taken_ = true;
    return true;
}

bool IncomingMessage::TakeUint8(const ZelUnicodeString& name, unsigned char value) {
    if (name == kProtocol) {
        hasProtocol_ = true;
        protocol_ = value;
    } else {
        // A uint8 under a phase name is a bare marker; its raw value is stored here and cast to
        // Marker only in ParseRequestHeader.
        const int phase = PhaseNamed(name);
        if (phase < 0) return false;
        hasMarker_[phase] = true;
        markers_[phase] = value;
    }
    taken_ = true;
    return true;
}

bool IncomingMessage::TakeInt32(const ZelUnicodeString& name, int value) {
    // Every other int32, such as "status", "code" and "phase", is refused and lands in the bag for
    // ReadOutcome.
    if (name != kVersionName) return false;
    hasVersion_ = taken_ = true;
    version_ = value;
    return true;
}

Parameters* IncomingMessage::TakeObject(const ZelUnicodeString& name) {
    const int phase = PhaseNamed(name);
    if (phase < 0) return nullptr;
    // One bag per phase is created on first use and reused afterwards; the decoder fills the bag
    // returned here.
    std::unique_ptr<Parameters>& bag = phases_[phase];
    if (!bag) bag.reset(ParametersInternal::New(types_, kPlainType));
    // A bag kept from an earlier message may be linked to the defaults its check found; its
    // decoding empties the rest.
    ParametersInternal::Impl(*bag).SetDefaults(nullptr);
    // The bag's presence is recorded separately from a uint8 marker of the same name, since one
    // message may carry both.
    hasPhase_[phase] = taken_ = true;
    return bag.get();
}

bool IncomingMessage::CheckVersion(const TypesImpl& types) const {
    // A message that gave nothing to the taker and nothing to the bag is refused without a report.
    if (!taken_ && bag_.IsEmpty()) return false;
    // A message without "protocol" counts as version 0 and is reported like any other mismatch.
    const unsigned char version = hasProtocol_ ? protocol_ : 0;
    if (version == kVersion) return true;
    types.PublishError(
        "Tarn : Invalid communication Protocol.\nReceiver version = 1"
        "\nSender version = " +
        ZelUnicodeString().BuildFromNum(static_cast<int>(version), "%d"));
    return false;
}

IncomingMessage::Kind IncomingMessage::Classify() const {
    // This order settles a message carrying several kind flags: a disconnect outranks an emission,
    // and an emission outranks an expiry.
    if (hasDisconnect_) return Kind::Disconnect;
    if (hasEmit_) return Kind::Emission;
    if (hasExpire_) return Kind::Expire;
    return Kind::RequestOrAnswer;
}

bool IncomingMessage::ParseRequestHeader(RequestHeader& header, bool& valid) {
    for (int i = 0; i < kPhaseCount; ++i) {
        ReceivedPhase& phase = header.phases[i];
        // Each slot is reset so nothing from an earlier header survives; a nested bag wins over a
        // marker when a phase came in both forms.
        phase = ReceivedPhase();
        if (hasPhase_[i]) {
            phase.marker = Marker::Present;
            phase.parameters = phases_[i].get();
        } else if (hasMarker_[i]) {
            // The value is cast as it came: "endParameters" = uint8 2 gives Abandoned, 1 gives
            // Present.
            phase.marker = static_cast<Marker>(markers_[i]);
        }
    }
    valid = false;
    if (!header.HasPhase()) return false;
    // Phases without a full identity still make the message a request, returned true with `valid`
    // false so the caller can refuse it.
    if (!hasCommand_ || !hasVersion_ || !hasGuid_) return true;
    header.command = &command_;
    header.version = version_;
    header.guid = &guid_;
    header.hasTimeout = ReadTimeout(header.timeout);
    valid = true;
    return true;
}

const ZelUnicodeString* IncomingMessage::ReadAnswerGuid(bool& revoke) const {
    revoke = hasRevoke_;
    return hasGuid_ ? &guid_ : nullptr;
}

Outcome IncomingMessage::ReadOutcome() const {
    const ParametersImpl& bag = ParametersInternal::Impl(bag_);
    const auto* status = FindValue<ValueKind::Int32>(bag, kStatus);
    // A missing status or an Ok status means the revoke carries no failure, whatever "code" or
    // "reason" it also holds.
    if (status == nullptr || *status == static_cast<int>(CallStatus::Ok)) return Outcome();
    const auto* code = FindValue<ValueKind::Int32>(bag, kCode);
    const auto* phase = FindValue<ValueKind::Int32>(bag, kPhase);
    const auto* reason = FindValue<ValueKind::String>(bag, kReason);
    // A status this node does not know (from a newer peer) is still a failure.
    const bool known = *status > 0 && *status <= static_cast<int>(CallStatus::Cancelled);
    const int phaseValue =
        phase != nullptr && *phase >= 0 && *phase < kPhaseCount ? *phase : Outcome::kNoPhase;
    return Outcome(known ? static_cast<CallStatus>(*status) : CallStatus::Failed,
                   code != nullptr ? static_cast<long>(*code) : E_FAIL,
                   reason != nullptr ? *reason : ZelUnicodeString(), phaseValue);
}

bool IncomingMessage::ReadTimeout(long long& milliseconds) const {
    // "timeout" is not claimed by any Take method, so it is looked up in the bag as an int64.
    const auto* timeout = FindValue<ValueKind::Int64>(ParametersInternal::Impl(bag_), kTimeout);
    if (timeout == nullptr) return false;
    milliseconds = *timeout;
    return true;
}

// --- Building -----------------------------------------------------------------------------------

void SetPhase(OutgoingPhase& phase, const Parameters& p) {
    // An empty bag travels as the marker 1 instead of an empty nested bag; a non-empty one leaves
    // the phase's marker as it was.
    if (p.IsEmpty()) {
        phase.marker = Marker::Present;
    } else {
        phase.parameters = &p;
    }
}

// strings "command" "guid"; uint8 the marker phases and "protocol", by name; int32 "version";
// objects the phases given parameters, by name.
Nimbo::Binary EncodeRequest(const ZelUnicodeString& command, int version,
                            const ZelUnicodeString& guid,
                            const OutgoingPhase (&phases)[kPhaseCount], const long long* timeout) {
    // These terms and the loop below must match the writes that follow, since MessageWriter
    // reserves only this size.
    std::size_t size = StringEntrySize(kCommand, command) + StringEntrySize(kGuid, guid) +
                       EntrySize(kProtocol, 1) + EntrySize(kVersionName, 4);
    if (timeout != nullptr) size += EntrySize(kTimeout, 8);
    // kPhasesByName walks Begin, End, Send, the order of their property names.
    for (Phase p : kPhasesByName) {
        const OutgoingPhase& phase = phases[static_cast<int>(p)];
        if (phase.marker != Marker::None) size += EntrySize(PhaseProperty(p), 1);
        if (phase.parameters != nullptr) {
            size += EncodedObjectEntrySize(PhaseProperty(p),
                                           ParametersInternal::Impl(*phase.parameters));
        }
    }
    MessageWriter writer(size);
    writer->WriteString(kCommand, command);
    writer->WriteString(kGuid, guid);
    // Writes a phase's uint8 marker only when it has one; a phase may have a marker, a bag, both
    // or neither.
    auto writeMarker = [&](Phase p) {
        const OutgoingPhase& phase = phases[static_cast<int>(p)];
        if (phase.marker != Marker::None) {
            writer->WriteUint8(PhaseProperty(p), static_cast<unsigned char>(phase.marker));
        }
    };
    // The uint8 names sort as "beginParameters", "endParameters", "protocol", "sendParameters",
    // which is why "protocol" goes between the End and Send markers.
    writeMarker(Phase::Begin);
    writeMarker(Phase::End);
    writer->WriteUint8(kProtocol, kVersion);
    writeMarker(Phase::Send);
    writer->WriteInt32(kVersionName, version);
    // The int64 "timeout" follows the int32 "version", and the nested phase bags come last, as the
    // objects kind.
    if (timeout != nullptr) writer->WriteInt64(kTimeout, *timeout);
    for (Phase p : kPhasesByName) {
        const OutgoingPhase& phase = phases[static_cast<int>(p)];
        if (phase.parameters != nullptr) {
            WriteObjectEntry(writer.Get(), PhaseProperty(p),
                             ParametersInternal::Impl(*phase.parameters));
        }
    }
    return writer.Finish();
}

Nimbo::Binary EncodeAnswer(const ReplyIdentity& identity, const Parameters& payload) {
    const ParametersImpl& params = ParametersInternal::Impl(payload);
    // A reply holds its header and the payload as the nested "Params" entry, with no revoke or
    // outcome.
    MessageWriter writer(ReplyHeaderSize(identity, false) +
                         EncodedObjectEntrySize(kParams, params));
    WriteReplyHeader(writer.Get(), identity, false);
    WriteObjectEntry(writer.Get(), kParams, params);
    return writer.Finish();
}

long EncodeAnswer(const ReplyIdentity& identity, const Message& message, Nimbo::Binary& bytes) {
    Domains domains;
    if (!domains.Read(message)) return E_FAIL;
    // "Params" is a plain bag holding the two domain entries.
    MessageWriter writer(ReplyHeaderSize(identity, false) + EntrySize(kParams, 4) +
                         EncodedFrameSize(kPlainType) + domains.Size());
    WriteReplyHeader(writer.Get(), identity, false);
    // BeginBuffer and EndBuffer bracket the nested "Params" bag, filled with a plain frame and the
    // two domain entries; an invalid mark skips it and publishes the error through the domains
    // bag.
    const unsigned int mark = writer->BeginBuffer(kParams);
    if (mark != Nimbo::TypedBinaryWriter::kInvalidMark) {
        WriteFrame(writer.Get(), kPlainType);
        domains.Write(writer.Get());
        writer->EndBuffer(mark);
    } else {
        domains.domains->PublishError(
            "Parameters::ToBinary() encoding fail, property <Params> type <object>");
    }
    bytes = writer.Finish();
    return S_OK;
}

Nimbo::Binary EncodeRevoke(const ReplyIdentity& identity, const Outcome& outcome) {
    // An ok revoke is the revoke older nodes send.
    const Outcome* carried = outcome.IsOk() ? nullptr : &outcome;
    MessageWriter writer(ReplyHeaderSize(identity, true, carried));
    WriteReplyHeader(writer.Get(), identity, true, carried);
    return writer.Finish();
}

Nimbo::Binary EncodeEmission(const ZelUnicodeString& name, const Parameters& payload) {
    const ParametersImpl& params = ParametersInternal::Impl(payload);
    MessageWriter writer(StringEntrySize(kEmit, name) + EntrySize(kProtocol, 1) +
                         EncodedObjectEntrySize(kParams, params));
    // String "emit", then uint8 "protocol", then the object "Params": the kind order of the
    // encoding.
    writer->WriteString(kEmit, name);
    writer->WriteUint8(kProtocol, kVersion);
    WriteObjectEntry(writer.Get(), kParams, params);
    return writer.Finish();
}

long EncodeEmission(const ZelUnicodeString& name, const Message& message, Nimbo::Binary& bytes) {
    Domains domains;
    if (!domains.Read(message)) return E_FAIL;
    // Unlike the reply form, the domain entries here sit at the top level, not inside "Params".
    MessageWriter writer(StringEntrySize(kEmit, name) + EntrySize(kProtocol, 1) + domains.Size());
    writer->WriteString(kEmit, name);
    writer->WriteUint8(kProtocol, kVersion);
    domains.Write(writer.Get());
    bytes = writer.Finish();
    return S_OK;
}

Nimbo::Binary EncodeDisconnectNotice() {
    MessageWriter writer(EntrySize(kDisconnect, 1) + EntrySize(kProtocol, 1));
    // Receivers test only for the name, so the value 0 here carries no meaning of its own.
    writer->WriteInt8(kDisconnect, 0);
    writer->WriteUint8(kProtocol, kVersion);
    return writer.Finish();
}

Nimbo::Binary EncodeExpireNotice() {
    MessageWriter writer(EntrySize(kExpire, 1) + EntrySize(kProtocol, 1));
    // The value 1 is written, but TakeInt8 records only that "expire" is present.
    writer->WriteInt8(kExpire, 1);
    writer->WriteUint8(kProtocol, kVersion);
    return writer.Finish();
}

ZelUnicodeString MakeGuid() {
    // Draws of 0 to 32767, as rand() gives on the platforms the format comes from; each thread
    // draws from a generator of its own, seeded once.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<unsigned int> draw(0, 32767);
    unsigned int d[12];
    // Twelve draws fill the fields; the first field joins two draws as (d[0] << 16) + d[1], so
    // d[0] = 1 and d[1] = 2 print as 00010002.
    for (unsigned int& v : d) v = draw(generator);
    char text[48];
    // The last eight fields keep only the low byte of d[4] to d[11]; the 38 characters plus the
    // terminator fit in 48 bytes.
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  (d[0] << 16) + d[1], d[2], d[3], d[4] & 0xFF, d[5] & 0xFF, d[6] & 0xFF,
                  d[7] & 0xFF, d[8] & 0xFF, d[9] & 0xFF, d[10] & 0xFF, d[11] & 0xFF);
    return ZelUnicodeString(text);
}

}  // namespace Protocol
}  // namespace Tarn
