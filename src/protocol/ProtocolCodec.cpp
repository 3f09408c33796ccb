#include "protocol/ProtocolCodec.h"

#include <cstdio>
#include <mutex>
#include <random>

#include "Nimbo/ResultCodes.h"
#include "Tarn/Message.h"
#include "Tarn/TypesImpl.h"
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

namespace {

const ZelUnicodeString kPhaseProperties[kPhaseCount] = {"beginParameters", "sendParameters",
                                                        "endParameters"};

Parameters NewMessage(const TypesImpl& types) {
    Parameters message = ParametersInternal::Make(types);
    message.WriteUint8(kProtocol, kVersion);
    return message;
}

Parameters NewReply(const TypesImpl& types, const ReplyIdentity& identity) {
    Parameters reply = NewMessage(types);
    if (identity.hasCommand) reply.WriteString(kCommand, identity.command);
    if (identity.hasVersion) reply.WriteInt32(kVersionName, identity.version);
    if (identity.hasGuid) reply.WriteString(kGuid, identity.guid);
    return reply;
}

// Writes the domains of `message` into `target` as "domainNames" and "domains".
bool WriteDomains(Parameters& target, const Message& message) {
    std::vector<ZelUnicodeString> names;
    if (message.GetDomainNames(names) < 0) return false;
    target.WriteStringArray(kDomainNames, names);
    ParametersInternal::PutObject(target, kDomains, message.GetDomains());
    return true;
}

}  // namespace

const ZelUnicodeString& PhaseProperty(Phase phase) {
    return kPhaseProperties[static_cast<int>(phase)];
}

bool RequestHeader::HasPhase() const {
    for (const ReceivedPhase& phase : phases) {
        if (phase.marker != Marker::None) return true;
    }
    return false;
}

// --- Receiving ----------------------------------------------------------------------------------

bool CheckVersion(const Parameters& message, const TypesImpl& types) {
    if (message.IsEmpty()) return false;
    const unsigned char* found =
        FindValue<ValueKind::Uint8>(ParametersInternal::Impl(message), kProtocol);
    const unsigned char version = found != nullptr ? *found : 0;
    if (version == kVersion) return true;
    types.PublishError("Tarn : Invalid communication Protocol.\nReceiver version = 1"
                       "\nSender version = " +
                       ZelUnicodeString().BuildFromNum(static_cast<int>(version), "%d"));
    return false;
}

Kind Classify(const Parameters& message, ZelUnicodeString& emitName) {
    const ParametersImpl& impl = ParametersInternal::Impl(message);
    if (FindValue<ValueKind::Int8>(impl, kDisconnect) != nullptr) return Kind::Disconnect;
    if (const ZelUnicodeString* emit = FindValue<ValueKind::String>(impl, kEmit)) {
        emitName = *emit;
        return Kind::Emission;
    }
    return Kind::RequestOrAnswer;
}

bool ParseRequestHeader(Parameters& message, RequestHeader& header, bool& valid) {
    ParametersImpl& impl = ParametersInternal::Impl(message);
    for (int i = 0; i < kPhaseCount; ++i) {
        ReceivedPhase& phase = header.phases[i];
        phase = ReceivedPhase();
        if (Parameters* nested = impl.FindObject(kPhaseProperties[i])) {
            phase.marker = Marker::Present;
            phase.parameters = nested;
        } else if (const unsigned char* marker =
                       FindValue<ValueKind::Uint8>(impl, kPhaseProperties[i])) {
            phase.marker = static_cast<Marker>(*marker);
        }
    }
    valid = false;
    if (!header.HasPhase()) return false;
    const ZelUnicodeString* command = FindValue<ValueKind::String>(impl, kCommand);
    const int* version = FindValue<ValueKind::Int32>(impl, kVersionName);
    const ZelUnicodeString* guid = FindValue<ValueKind::String>(impl, kGuid);
    if (command == nullptr || version == nullptr || guid == nullptr) return true;
    header.command = *command;
    header.version = *version;
    header.guid = *guid;
    valid = true;
    return true;
}

const ZelUnicodeString* ReadAnswerGuid(const Parameters& message, bool& revoke) {
    const ParametersImpl& impl = ParametersInternal::Impl(message);
    revoke = FindValue<ValueKind::Int8>(impl, kRevoke) != nullptr;
    return FindValue<ValueKind::String>(impl, kGuid);
}

// --- Building -----------------------------------------------------------------------------------

Parameters NewRequest(const TypesImpl& types, const ZelUnicodeString& command, int version,
                      const ZelUnicodeString& guid) {
    Parameters request = NewMessage(types);
    request.WriteString(kCommand, command);
    request.WriteString(kGuid, guid);
    request.WriteInt32(kVersionName, version);
    return request;
}

long WritePhase(Parameters& request, Phase phase, const Parameters& p) {
    const ZelUnicodeString& name = PhaseProperty(phase);
    if (p.IsEmpty()) return request.WriteUint8(name, static_cast<unsigned char>(Marker::Present));
    ParametersInternal::PutObject(request, name, p);
    return S_OK;
}

long WriteEndMarker(Parameters& request, Marker marker) {
    return request.WriteUint8(PhaseProperty(Phase::End), static_cast<unsigned char>(marker));
}

void ClearPhases(Parameters& request) {
    ParametersImpl& impl = ParametersInternal::Impl(request);
    for (const ZelUnicodeString& name : kPhaseProperties) {
        impl.RemoveObject(name);
        impl.RemoveUint8(name);
    }
}

Nimbo::Binary EncodeAnswer(const TypesImpl& types, const ReplyIdentity& identity,
                           const Parameters& payload) {
    Parameters answer = NewReply(types, identity);
    ParametersInternal::PutObject(answer, kParams, payload);
    return answer.ToBinary();
}

long EncodeAnswer(const TypesImpl& types, const ReplyIdentity& identity, const Message& message,
                  Nimbo::Binary& bytes) {
    Parameters answer = NewReply(types, identity);
    Parameters* params = ParametersInternal::Impl(answer).GetOrCreateObject(kParams);
    if (!WriteDomains(*params, message)) return E_FAIL;
    bytes = answer.ToBinary();
    return S_OK;
}

Nimbo::Binary EncodeRevoke(const TypesImpl& types, const ReplyIdentity& identity) {
    Parameters revoke = NewReply(types, identity);
    revoke.WriteInt8(kRevoke, 1);
    return revoke.ToBinary();
}

Nimbo::Binary EncodeEmission(const TypesImpl& types, const ZelUnicodeString& name,
                             const Parameters& payload) {
    Parameters emission = NewMessage(types);
    emission.WriteString(kEmit, name);
    ParametersInternal::PutObject(emission, kParams, payload);
    return emission.ToBinary();
}

long EncodeEmission(const TypesImpl& types, const ZelUnicodeString& name, const Message& message,
                    Nimbo::Binary& bytes) {
    Parameters emission = NewMessage(types);
    emission.WriteString(kEmit, name);
    if (!WriteDomains(emission, message)) return E_FAIL;
    bytes = emission.ToBinary();
    return S_OK;
}

Nimbo::Binary EncodeDisconnectNotice(const TypesImpl& types) {
    Parameters notice = NewMessage(types);
    notice.WriteInt8(kDisconnect, 0);
    return notice.ToBinary();
}

ZelUnicodeString MakeGuid() {
    // Draws of 0 to 32767, as rand() gives on the platforms the format comes from.
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    unsigned int d[12];
    {
        std::lock_guard<std::mutex> hold(lock);
        std::uniform_int_distribution<unsigned int> draw(0, 32767);
        for (unsigned int& v : d) v = draw(generator);
    }
    char text[48];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  (d[0] << 16) + d[1], d[2], d[3], d[4] & 0xFF, d[5] & 0xFF, d[6] & 0xFF,
                  d[7] & 0xFF, d[8] & 0xFF, d[9] & 0xFF, d[10] & 0xFF, d[11] & 0xFF);
    return ZelUnicodeString(text);
}

}  // namespace Protocol
}  // namespace Tarn
