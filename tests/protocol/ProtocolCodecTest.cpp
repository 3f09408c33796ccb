// The bytes of every message a node writes: each is written straight into its bytes, and must be
// the encoding of the bag the message is described as, with the caller's parameters copied in.
#include "parameters/BagTesting.h"
#include "protocol/ProtocolTesting.h"

namespace Tarn::Testing {
namespace {

using Protocol::IncomingMessage;
using Protocol::Marker;
using Protocol::OutgoingPhase;
using Protocol::ReplyIdentity;

class ProtocolCodecTest : public ProtocolTest {
protected:
    // A bag as a message's builder was given it: random, or holding slots without a bag, which
    // a copy leaves out, at the top and nested.
    std::vector<Parameters> Payloads() const {
        std::vector<Parameters> payloads = {Bag(), Numbered(5)};
        for (unsigned int seed = 1; seed <= 40; ++seed) {
            BagGenerator generator(seed);
            Parameters bag = Bag();
            generator.Fill(bag, 2);
            payloads.push_back(bag);
        }
        Parameters slots = Bag();
        ParametersImpl& impl = ParametersInternal::Impl(slots);
        impl.GetOrCreateObjectArray("empty", "Point")->push_back(nullptr);
        std::vector<Parameters*>* some = impl.GetOrCreateObjectArray("some", "");
        some->push_back(nullptr);
        some->push_back(impl.NewParameters("Point"));
        some->back()->WriteInt32("x", 1);
        ParametersInternal::Impl(*impl.GetOrCreateObject("nested"))
            .GetOrCreateObjectArray("deeper", "")
            ->push_back(nullptr);
        payloads.push_back(slots);
        return payloads;
    }

    static std::vector<ReplyIdentity> Identities() {
        ReplyIdentity full;
        full.hasCommand = full.hasVersion = full.hasGuid = true;
        full.command = "echo";
        full.version = -3;
        full.guid = "{guid}";
        ReplyIdentity guidOnly;
        guidOnly.hasGuid = true;
        guidOnly.guid = "{other}";
        return {full, guidOnly, ReplyIdentity()};
    }

    // The reply header as a bag: "protocol", then what the identity holds.
    Parameters Reply(const ReplyIdentity& identity) const {
        Parameters reply = Bag();
        reply.WriteUint8("protocol", 1);
        if (identity.hasCommand) reply.WriteString("command", identity.command);
        if (identity.hasVersion) reply.WriteInt32("version", identity.version);
        if (identity.hasGuid) reply.WriteString("guid", identity.guid);
        return reply;
    }
};

TEST_F(ProtocolCodecTest, AnswersRevokesEmissionsAndNoticesAreTheirBags) {
    const std::vector<Parameters> payloads = Payloads();
    for (const ReplyIdentity& identity : Identities()) {
        SCOPED_TRACE(identity.guid.str());
        Parameters revoke = Reply(identity);
        revoke.WriteInt8("revoke", 1);
        EXPECT_TRUE(Protocol::EncodeRevoke(identity) == revoke.ToBinary());
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            Parameters answer = Reply(identity);
            ParametersInternal::PutObject(answer, "Params", payloads[i]);
            EXPECT_TRUE(Protocol::EncodeAnswer(identity, payloads[i]) == answer.ToBinary())
                << "payload " << i;
        }
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        Parameters emission = Bag();
        emission.WriteUint8("protocol", 1);
        emission.WriteString("emit", "tick");
        ParametersInternal::PutObject(emission, "Params", payloads[i]);
        EXPECT_TRUE(Protocol::EncodeEmission("tick", payloads[i]) == emission.ToBinary())
            << "payload " << i;
    }
    Parameters notice = Bag();
    notice.WriteInt8("disconnect", 0);
    notice.WriteUint8("protocol", 1);
    EXPECT_TRUE(Protocol::EncodeDisconnectNotice() == notice.ToBinary());
}

// A Message travels as "domainNames" and "domains": inside "Params" for an answer, at the top
// level for an emission; one without domain is not written at all.
TEST_F(ProtocolCodecTest, MessagesCarryTheirDomainsAsTheirBagsDo) {
    Message message(commands);
    Nimbo::Binary bytes;
    const ReplyIdentity identity = Identities().front();
    EXPECT_EQ(Protocol::EncodeAnswer(identity, message, bytes), E_FAIL);
    EXPECT_EQ(Protocol::EncodeEmission("tick", message, bytes), E_FAIL);

    message.AnswerDomain("result", Numbered(2));
    message.AnswerDomain("progress", Payloads().back());
    const std::vector<ZelUnicodeString> names = {"progress", "result"};
    Parameters answer = Reply(identity);
    Parameters* params = ParametersInternal::Impl(answer).GetOrCreateObject("Params");
    params->WriteStringArray("domainNames", names);
    ParametersInternal::PutObject(*params, "domains", message.GetDomains());
    ASSERT_EQ(Protocol::EncodeAnswer(identity, message, bytes), S_OK);
    EXPECT_TRUE(bytes == answer.ToBinary());

    Parameters emission = Bag();
    emission.WriteUint8("protocol", 1);
    emission.WriteString("emit", "tick");
    emission.WriteStringArray("domainNames", names);
    ParametersInternal::PutObject(emission, "domains", message.GetDomains());
    ASSERT_EQ(Protocol::EncodeEmission("tick", message, bytes), S_OK);
    EXPECT_TRUE(bytes == emission.ToBinary());
}

// Every phase absent, a marker, a bag, or both (two kinds of one property), in every combination.
TEST_F(ProtocolCodecTest, RequestsWithEveryCombinationOfPhases) {
    const Parameters payload = Payloads().back();
    const Parameters numbered = Numbered(7);
    const char* const names[Protocol::kPhaseCount] = {"beginParameters", "sendParameters",
                                                      "endParameters"};
    for (int combination = 0; combination < 4 * 4 * 4; ++combination) {
        SCOPED_TRACE(combination);
        OutgoingPhase phases[Protocol::kPhaseCount];
        Parameters request = Bag();
        request.WriteString("command", "stream");
        request.WriteString("guid", "{g}");
        request.WriteInt32("version", 3);
        request.WriteUint8("protocol", 1);
        for (int i = 0, form = combination; i < Protocol::kPhaseCount; ++i, form /= 4) {
            const Marker marker = i == 2 ? Marker::Abandoned : Marker::Present;
            if (form % 4 == 1 || form % 4 == 3) {
                phases[i].marker = marker;
                request.WriteUint8(names[i], static_cast<unsigned char>(marker));
            }
            if (form % 4 >= 2) {
                const Parameters& p = i == 1 ? numbered : payload;
                phases[i].parameters = &p;
                ParametersInternal::PutObject(request, names[i], p);
            }
        }
        EXPECT_TRUE(Protocol::EncodeRequest("stream", 3, "{g}", phases) == request.ToBinary());
    }
}

// What the protocol reads of a message it receives, kind by kind: a property of another kind is
// none of the protocol's and stays in the bag handed on, with every property it does not know.
TEST_F(ProtocolCodecTest, ReceivedPropertiesAreTheProtocolsOnlyInTheirKinds) {
    const TypesImpl& types = *ParametersInternal::Impl(Bag()).types;
    Parameters m = Bag();
    m.WriteInt32("command", 4);
    m.WriteString("guid", "{g}");
    m.WriteInt32("version", 2);
    m.WriteUint8("protocol", 1);
    m.WriteUint8("sendParameters", 1);
    m.WriteUint8("beginParameters", 2);
    ParametersInternal::PutObject(m, "beginParameters", Numbered(1));  // the bag counts
    m.WriteString("extra", "kept");
    ParametersInternal::PutObject(m, "Params", Numbered(9));
    IncomingMessage request(types);
    ASSERT_EQ(request.Decode(m.ToBinary()), S_OK);
    EXPECT_TRUE(request.CheckVersion(types));
    EXPECT_EQ(request.Classify(), IncomingMessage::Kind::RequestOrAnswer);
    Protocol::RequestHeader header;
    bool valid = true;
    EXPECT_TRUE(request.ParseRequestHeader(header, valid));
    EXPECT_FALSE(valid);  // its "command" is no string
    EXPECT_EQ(header.Of(Protocol::Phase::Begin).marker, Marker::Present);
    ASSERT_NE(header.Of(Protocol::Phase::Begin).parameters, nullptr);
    EXPECT_EQ(IntOf(*header.Of(Protocol::Phase::Begin).parameters, "n"), 1);
    EXPECT_EQ(header.Of(Protocol::Phase::Send).marker, Marker::Present);
    EXPECT_EQ(header.Of(Protocol::Phase::Send).parameters, nullptr);
    EXPECT_EQ(header.Of(Protocol::Phase::End).marker, Marker::None);
    Parameters rest = Bag();
    rest.WriteInt32("command", 4);
    rest.WriteString("extra", "kept");
    ParametersInternal::PutObject(rest, "Params", Numbered(9));
    std::string why;
    EXPECT_TRUE(SameBag(request.GetBag(), rest, &why)) << why;

    Parameters revoke = Bag();
    revoke.WriteUint8("protocol", 1);
    revoke.WriteString("guid", "{r}");
    revoke.WriteInt8("revoke", 1);
    revoke.WriteInt8("disconnect", 0);
    revoke.WriteString("emit", "tick");
    IncomingMessage answer(types);
    ASSERT_EQ(answer.Decode(revoke.ToBinary()), S_OK);
    EXPECT_EQ(answer.Classify(), IncomingMessage::Kind::Disconnect);
    bool revoked = false;
    ASSERT_NE(answer.ReadAnswerGuid(revoked), nullptr);
    EXPECT_EQ(*answer.ReadAnswerGuid(revoked), "{r}");
    EXPECT_TRUE(revoked);
    EXPECT_EQ(answer.GetEmitName(), "tick");
    EXPECT_TRUE(answer.GetBag().IsEmpty());

    IncomingMessage empty(types);
    ASSERT_EQ(empty.Decode(Bag().ToBinary()), S_OK);
    EXPECT_FALSE(empty.CheckVersion(types));
    EXPECT_TRUE(errors.Messages().empty());  // refused without a word
}

// A node reads message after message with one reader: nothing of a message, nor what a check
// linked its phase bags to, is left for the next.
TEST_F(ProtocolCodecTest, AReaderForgetsTheMessageItReadBefore) {
    const TypesImpl& types = *ParametersInternal::Impl(Bag()).types;
    IncomingMessage message(types);
    Parameters first = RequestMessage("echo", "{1}", "sendParameters");
    first.WriteUint8("endParameters", 1);
    first.WriteString("extra", "x");
    ParametersInternal::PutObject(first, "beginParameters", Numbered(1));
    ASSERT_EQ(message.Decode(first.ToBinary()), S_OK);
    Protocol::RequestHeader header;
    bool valid = false;
    ASSERT_TRUE(message.ParseRequestHeader(header, valid));
    ASSERT_TRUE(valid);
    const Parameters defaults = Numbered(8);
    ParametersInternal::Impl(*header.Of(Protocol::Phase::Begin).parameters).SetDefaults(&defaults);

    Parameters second = Bag();
    second.WriteUint8("protocol", 1);
    second.WriteString("guid", "{2}");
    ParametersInternal::PutObject(second, "beginParameters", Bag());
    ASSERT_EQ(message.Decode(second.ToBinary()), S_OK);
    ASSERT_TRUE(message.ParseRequestHeader(header, valid));
    EXPECT_FALSE(valid);  // no "command" nor "version" in this one
    ASSERT_NE(header.Of(Protocol::Phase::Begin).parameters, nullptr);
    EXPECT_EQ(IntOf(*header.Of(Protocol::Phase::Begin).parameters, "n"), -1);
    EXPECT_EQ(header.Of(Protocol::Phase::Send).marker, Marker::None);
    EXPECT_EQ(header.Of(Protocol::Phase::End).marker, Marker::None);
    EXPECT_TRUE(message.GetBag().IsEmpty());
    bool revoke = true;
    ASSERT_NE(message.ReadAnswerGuid(revoke), nullptr);
    EXPECT_EQ(*message.ReadAnswerGuid(revoke), "{2}");
    EXPECT_FALSE(revoke);
}

// A phase whose bag cannot be decoded makes the whole message undecodable, as any bag does.
TEST_F(ProtocolCodecTest, AnUnreadablePhaseBagRefusesTheWholeMessage) {
    const TypesImpl& types = *ParametersInternal::Impl(Bag()).types;
    for (const char* name : {"beginParameters", "other"}) {
        Nimbo::TypedBinaryWriter writer;
        WriteFrame(writer, "Parameters");
        writer.WriteString("guid", "{g}");
        writer.WriteUint8("protocol", 1);
        const unsigned int mark = writer.BeginBuffer(name);
        WriteFrame(writer, "Parameters");
        writer.Raw().WriteBuffer("\xff", 1);  // no entry has that tag
        writer.EndBuffer(mark);
        IncomingMessage message(types);
        EXPECT_EQ(message.Decode(writer.CreateBinary()), E_FAIL) << name;
    }
}

}  // namespace
}  // namespace Tarn::Testing
