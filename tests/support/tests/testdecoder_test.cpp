// The test decoder against a client made of hand-written bytes.
#include "rawclient.h"
#include "testbytes.h"
#include "testdecoder.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qtest
{
namespace
{

// What the C sample sends: empty user and password, settings {false, true, 1, 0}.
const std::string kSampleRequest = Unhex("00 00 00 00  00 00 00 00  01  02  ff ff ff ff"
                                         "00 01 01 00 00 00 00 00 00 00  00 00 01 00");
// XML command asking for the code list; the decoder answers with one MDCode entry per scripted
// code.
const std::string kC8 =
    "<Message version=\"1.0\">\n<Command>\n<Get item=\"metadata\" information=\"code-list\"/>"
    "</Command>\n</Message>\n";
// XML command setting the analysis parameters; the FFT test shows that an acknowledgement follows
// it and then a stream of FFT messages.
const std::string kC5 =
    "<Message version=\"1.0\">\n<Command>\n<Set><ParameterList><Parameter name=\"code\" "
    "value=\"hf-analysis-fft\"/><Parameter name=\"modulation\" value=\"fft\"/><Parameter "
    "name=\"input\" value=\"inp1\"/><Parameter name=\"offset\" value=\"0\"/></ParameterList>"
    "</Set></Command>\n</Message>\n";
// Builds the command that sets the FFT interval rate; the rate is inserted as text, so "0" is a
// valid argument.
std::string C4(const char* rate)
{
    return "<Message version=\"1.0\">\n<Command>\n<Set><Configuration fft-interval-per-second=\"" +
           std::string(rate) + "\"/></Set></Command>\n</Message>\n";
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Advancing by one past each match also counts overlapping matches.
    for (size_t nPos = text.find(what); nPos != std::string::npos; nPos = text.find(what, nPos + 1))
        ++n;
    return n;
}

// Reads the greeting and sends the sample's connect request.
void Greet(CRawClient& client)
{
    WireMessage msg;
    ASSERT_TRUE(client.ReadMessage(msg));
    ASSERT_EQ(msg.nId, 0x100000u);
    // The connect request travels as message 0x200000 in transfer 1.
    ASSERT_TRUE(client.Send(HandMessage(1, 0x200000, kSampleRequest)));
}

TEST(TestDecoder, PlainLogonAndOneXmlExchange)
{
    DecoderOptions options;
    options.nFlags = 0x05;
    options.serverInfo = ServerInfo{1, 2, 3, 4, 0x01020304, "name", "", "x", ""};
    options.script.nCodeCount = 5;
    CTestDecoder decoder(options);
    ASSERT_TRUE(decoder.IsListening());
    CRawClient client(decoder.Port());
    ASSERT_TRUE(client.Connected());
    Greet(client);

    WireMessage msg;
    ASSERT_TRUE(client.ReadMessage(msg));
    EXPECT_EQ(msg.nId, 0x100001u);
    // Flags 05000000, the four one-byte values, nInfo5 little-endian (04030201), then the strings
    // "name", "", "x" and "" with their counts.
    EXPECT_EQ(Hex(msg.strBody), "05000000"
                                "01020304"
                                "04030201"
                                "040000006e616d65"
                                "00000000"
                                "0100000078"
                                "00000000");
    ASSERT_TRUE(client.Send(HandMessage(2, 0x200002, "")));
    // Transfer 3 carries the code-list query as message 0x3000000.
    ASSERT_TRUE(client.Send(HandMessage(3, 0x3000000, kC8)));

    ASSERT_TRUE(client.ReadMessage(msg));
    EXPECT_EQ(msg.nId, 0x3000000u);
    EXPECT_NE(msg.strBody.find("<MetaData info=\"code-list\">"), std::string::npos);
    // Five entries, one for each of the options.script.nCodeCount codes.
    EXPECT_EQ(Count(msg.strBody, "<MDCode value=\""), 5u);

    ConnectionInfo info = decoder.Connection(1);
    EXPECT_EQ(info.strConnectRequest, kSampleRequest);
    ASSERT_TRUE(info.request);
    EXPECT_EQ(info.request->format, (WireFormat{false, true, 1, 0}));
    EXPECT_TRUE(info.bHandshakeDone);
    // The 0x05 flags needed no key proof, so none was received.
    EXPECT_FALSE(info.bProofReceived);
    std::vector<ReceivedMessage> xml = decoder.XmlMessages();
    ASSERT_EQ(xml.size(), 1u);
    EXPECT_EQ(xml[0].strBody, kC8);
    EXPECT_EQ(xml[0].nTransferId, 3u);
    // Three messages were recorded: the connect request, the empty 0x200002 and the XML query.
    EXPECT_EQ(decoder.Messages().size(), 3u);
}

TEST(TestDecoder, EncryptedLogonChecksTheKeyProof)
{
    // The proof body is a 4-byte length (20) followed by 20 proof bytes.
    const std::string goodProof = Le32(20) + Unhex("f4c630bd8192cfe5c168c71c0ba81b3d93daf726");
    const std::string badProof = Le32(20) + std::string(20, 'x');
    struct Case
    {
        const char* name;
        Validation validation;
        std::optional<std::string> password;
        std::string proof;
        std::string answer;
    };
    const Case cases[] = {
        {"check, good proof", Validation::CheckProof, std::nullopt, goodProof, "\x01"},
        {"check, bad proof", Validation::CheckProof, std::nullopt, badProof, std::string(1, '\0')},
        {"check, other key text", Validation::CheckProof, std::string("another key text"), goodProof,
         std::string(1, '\0')},
        {"accept", Validation::Accept, std::nullopt, badProof, "\x01"},
        {"refuse", Validation::Refuse, std::nullopt, goodProof, std::string(1, '\0')},
        {"two", Validation::Two, std::nullopt, goodProof, "\x02"},
        {"empty", Validation::Empty, std::nullopt, goodProof, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DecoderOptions options;
        options.nFlags = 0x30;
        options.validation = c.validation;
        options.password = c.password;
        CTestDecoder decoder(options);
        CRawClient client(decoder.Port());
        Greet(client);
        WireMessage msg;
        ASSERT_TRUE(client.ReadMessage(msg));
        ASSERT_EQ(msg.nId, 0x100001u);
        ASSERT_TRUE(client.Send(HandMessage(2, 0x200001, c.proof)));
        ASSERT_TRUE(client.ReadMessage(msg));
        EXPECT_EQ(msg.nId, 0x100002u);
        EXPECT_EQ(Hex(msg.strBody), Hex(c.answer));
        // bProofOk records only whether the proof checks out against the default key text, so
        // "refuse" still records true and "accept" with a bad proof records false, whatever was
        // answered.
        EXPECT_EQ(decoder.Connection(1).bProofOk, c.proof == goodProof && !c.password);
    }
}

TEST(TestDecoder, EncryptedBodiesBothWays)
{
    DecoderOptions options;
    options.nFlags = 0x10;
    options.script.nCodeCount = 3;
    CTestDecoder decoder(options);
    CRawClient client(decoder.Port());
    Greet(client);
    WireMessage msg;
    ASSERT_TRUE(client.ReadMessageWithId(0x100001, msg));
    // This proof is built from DeriveKey(""), so the logon succeeds and bodies are transformed
    // from here on.
    ASSERT_TRUE(client.Send(HandMessage(2, 0x200001, Le32(20) + KeyProof(DeriveKey("")))));
    ASSERT_TRUE(client.ReadMessageWithId(0x100002, msg));
    ASSERT_EQ(msg.strBody, "\x01");
    ASSERT_TRUE(client.Send(HandMessage(3, 0x200002, "")));

    const std::string key = Unhex("7d1d75c7298300f9ba620da33de5b8c8");
    // Outgoing bodies are compressed, then CAST-encrypted with the key and a 4-byte value; the
    // reply is undone with the same pair in reverse order.
    std::string wire = CastEncrypt(ZlibCompress(kC8), key, Unhex("00 00 00 03"));
    ASSERT_TRUE(client.Send(HandMessage(4, 0x3000000, wire)));
    ASSERT_TRUE(client.ReadMessageWithId(0x3000000, msg));
    std::optional<std::string> plain = CastDecrypt(msg.strBody, key, Unhex("00 00 00 03"));
    ASSERT_TRUE(plain);
    std::optional<std::string> reply = ZlibDecompress(*plain);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Count(*reply, "<MDCode value=\""), 3u);

    // A body that does not decrypt is recorded as such, with its wire bytes.
    ASSERT_TRUE(client.Send(HandMessage(5, 0x3000000, "not cipher text")));
    // A body that fails to decrypt yields no XML answer, so the test waits for the decoder's
    // record of transfer 5.
    auto bad = decoder.WaitForMessage([](const ReceivedMessage& m) { return m.nTransferId == 5; });
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->bTransformFailed);
    EXPECT_EQ(bad->strBody, "");
    EXPECT_EQ(bad->strWireBody, "not cipher text");
    // The failed body is not added to the XML list, so the earlier query is still its first entry.
    EXPECT_EQ(decoder.XmlMessages().at(0).strBody, kC8);
}

TEST(TestDecoder, InterruptsTheHandshakeAtAChosenStage)
{
    struct Case
    {
        const char* name;
        Stage stage;
        Action action;
        size_t nRejectSize;
    };
    const Case cases[] = {
        {"reject first, full record", Stage::OnAccept, Action::Reject, 292},
        {"reject after request, short record", Stage::AfterConnectRequest, Action::Reject, 10},
        {"close after request", Stage::AfterConnectRequest, Action::Close, 0},
        {"reset after request", Stage::AfterConnectRequest, Action::Reset, 0},
        {"silent", Stage::OnAccept, Action::Stall, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DecoderOptions options;
        options.interruptAt = c.stage;
        options.interruptAction = c.action;
        options.nRejectSize = c.nRejectSize;
        auto pDecoder = std::make_unique<CTestDecoder>(options);
        CRawClient client(pDecoder->Port());
        WireMessage msg;
        if (c.stage == Stage::AfterConnectRequest)
            Greet(client);
        if (c.action == Action::Reject)
        {
            ASSERT_TRUE(client.ReadMessage(msg));
            EXPECT_EQ(msg.nId, 0x100003u);
            EXPECT_EQ(msg.strBody.size(), c.nRejectSize);
            // A reject ends the case; the remaining checks apply only to close, reset and stall.
            continue;
        }
        if (c.action == Action::Stall)
        {
            // It still reads: the keep-alive is counted, but nothing was ever sent.
            ASSERT_TRUE(client.Send(HandFrame(0xFFFFFFFD, 1, Le32(0xFFFFFFFD))));
            ASSERT_TRUE(
                pDecoder->WaitFor([](auto& cs) { return cs.size() == 1 && cs[0].nKeepAliveFrames == 1; }));
            // Destroying the stalled decoder is what closes the connection.
            pDecoder.reset();
        }
        std::string rest;
        IoResult end = client.ReadToEnd(rest);
        // A reset makes the client's read fail, while close and stall end in order.
        EXPECT_EQ(end, c.action == Action::Reset ? IoResult::Failed : IoResult::Closed);
        // After the greeting nothing follows in the close and reset cases, so the server-info
        // message is never sent.
        EXPECT_EQ(Hex(rest), "");
    }
}

TEST(TestDecoder, ControlFramesBothWays)
{
    DecoderOptions options;
    options.mode = Mode::RawFrames;
    CTestDecoder decoder(options);
    CRawClient client(decoder.Port());
    ASSERT_TRUE(decoder.WaitForConnections(1));
    // In RawFrames mode the decoder sends frames only on request, so nothing else lies in the
    // client's stream.
    ASSERT_TRUE(decoder.SendIdle());
    ASSERT_TRUE(decoder.SendKeepAlive());
    ASSERT_TRUE(decoder.SendClose());
    std::string bytes;
    // A frame header has 16 bytes: a fixed 4-byte prefix, then id, payload size and frame count.
    // Idle 16 + keep-alive 16+4 + close 16 = 52.
    ASSERT_EQ(client.ReadExact(52, bytes), IoResult::Ok);
    EXPECT_EQ(Hex(bytes), "34278327ffffffff0000000000000000"
                          "34278327fdffffff0400000001000000fdffffff"
                          "34278327feffffff0000000000000000");

    // The message after the close frame checks that nothing is read once the close frame arrives.
    ASSERT_TRUE(client.Send(HandFrame(0xFFFFFFFF, 0, "") + HandFrame(0xFFFFFFFD, 1, Le32(0xFFFFFFFD)) +
                            HandFrame(0xFFFFFFFE, 0, "") + HandMessage(1, 0x3000000, "after close")));
    ASSERT_TRUE(decoder.WaitForClientGone());
    ConnectionInfo info = decoder.Connection(1);
    EXPECT_EQ(info.nIdleFrames, 1u);
    EXPECT_EQ(info.nKeepAliveFrames, 1u);
    EXPECT_EQ(info.nCloseFrames, 1u);
    EXPECT_EQ(info.strEndReason, "close frame");
    EXPECT_TRUE(decoder.Messages().empty());
    // With the client gone, control frames can no longer be sent.
    EXPECT_FALSE(decoder.SendIdle());
}

TEST(TestDecoder, CutsWritesAndDropsInsideATransfer)
{
    DecoderOptions options;
    options.nWriteChunk = 7;
    options.writeChunkPause = std::chrono::milliseconds(0);
    options.strGreeting = "hello";
    CTestDecoder decoder(options);
    CRawClient client(decoder.Port());
    WireMessage msg;
    ASSERT_TRUE(client.ReadMessage(msg));
    EXPECT_EQ(msg.strBody, "hello");
    // 16 + 4 + 5 bytes in pieces of 7.
    EXPECT_TRUE(decoder.WaitFor([](auto& cs) { return cs.at(0).nWriteCalls == 4; }));

    std::string big(100000, 'b');
    // 100000 bytes plus the 4-byte message id make 100004, which needs four frames of at most
    // 32768 bytes; only the first 40000 bytes go out before the close.
    ASSERT_TRUE(decoder.SendPartialThenDrop(0x3000000, big, 40000, DropKind::Close));
    std::string rest;
    EXPECT_EQ(client.ReadToEnd(rest), IoResult::Closed);
    ASSERT_EQ(rest.size(), 40000u);
    // Header of the first frame: transfer id 2, payload 0x8000 = 32768, 4 frames, then message id
    // 0x3000000 little-endian.
    EXPECT_EQ(Hex(rest.substr(0, 20)),
              Hex(Unhex("34 27 83 27 02 00 00 00 00 80 00 00 04 00 00 00 00 00 00 03")));
    EXPECT_TRUE(decoder.WaitForClientGone());

    // The reset variant: the client sees the connection fail, not end in order.
    CRawClient second(decoder.Port());
    ASSERT_TRUE(second.ReadMessage(msg));
    ASSERT_TRUE(decoder.SendPartialThenDrop(0x3000000, big, 100, DropKind::Reset));
    EXPECT_EQ(second.ReadToEnd(rest), IoResult::Failed);
}

TEST(TestDecoder, RawFramesReassembleEchoAndAnswer)
{
    DecoderOptions options;
    options.mode = Mode::RawFrames;
    options.bEchoXml = true;
    options.bScriptXml = false;
    options.xmlResponder = [](const std::string& xml) -> std::optional<std::vector<std::string>>
    {
        if (xml == "ping")
            return std::vector<std::string>{"pong", "pong again"};
        return std::nullopt;
    };
    CTestDecoder decoder(options);
    CRawClient client(decoder.Port());

    // Garbage, then a two-frame transfer interleaved with a one-frame one.
    std::string stream = Le32(0x3000000) + std::string(40000, 's');
    // The 8 garbage bytes must be skipped, and the one-frame transfer 9 arrives between the two
    // frames of transfer 8.
    std::string bytes = "garbage!" + HandFrame(8, 2, stream.substr(0, 32768)) +
                        HandMessage(9, 0x3000000, "ping") + HandFrame(8, 2, stream.substr(32768));
    // Sending 1000-byte pieces makes frames straddle many reads, so the decoder must reassemble
    // across reads.
    for (size_t i = 0; i < bytes.size(); i += 1000)
        ASSERT_TRUE(client.Send(bytes.substr(i, 1000)));

    WireMessage msg;
    ASSERT_TRUE(client.ReadMessage(msg));
    // The responder's two replies to "ping" come first, because transfer 9 completes before
    // transfer 8.
    EXPECT_EQ(msg.strBody, "pong");
    ASSERT_TRUE(client.ReadMessage(msg));
    EXPECT_EQ(msg.strBody, "pong again");
    ASSERT_TRUE(client.ReadMessage(msg));
    // bEchoXml sends the reassembled 40000-byte body back unchanged.
    EXPECT_EQ(msg.strBody, std::string(40000, 's'));
    ASSERT_TRUE(decoder.WaitForMessageCount(2));
    std::vector<ReceivedMessage> got = decoder.Messages();
    EXPECT_EQ(got[0].nTransferId, 9u);
    EXPECT_EQ(got[1].nTransferId, 8u);
    EXPECT_EQ(got[1].strBody.size(), 40000u);
    EXPECT_TRUE(decoder.WaitFor([](auto& cs) { return cs.at(0).nSkippedBytes == 8; }));
}

TEST(TestDecoder, FftStreamFollowsTheIntervalCommands)
{
    DecoderOptions options;
    options.mode = Mode::RawFrames;
    CTestDecoder decoder(options);
    CRawClient client(decoder.Port());
    auto next = [&](std::string& body)
    {
        WireMessage msg;
        bool bOk = client.ReadMessage(msg);
        body = msg.strBody;
        return bOk;
    };
    auto isFft = [](const std::string& body) { return body.find("type=\"FFT\"") != std::string::npos; };
    std::string body;

    // The stream cannot start before the command is sent, so the clock starts here.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(HandMessage(1, 0x3000000, kC5)));
    ASSERT_TRUE(next(body));
    // The stream only starts once this command is processed.
    EXPECT_FALSE(isFft(body)); // the acknowledgement comes first
    for (int i = 0; i < 11; ++i)
    {
        ASSERT_TRUE(next(body));
        ASSERT_TRUE(isFft(body)) << body;
    }
    // 20 per second: eleven messages span at least half a second, however late they are read.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    // Interval 0 stops the stream: after its acknowledgement, the next reply is the code list.
    ASSERT_TRUE(client.Send(HandMessage(2, 0x3000000, C4("0"))));
    // FFT messages sent before the interval-0 command was handled may still be queued, so they are
    // drained until the acknowledgement arrives.
    do
        ASSERT_TRUE(next(body));
    while (isFft(body));
    ASSERT_TRUE(client.Send(HandMessage(3, 0x3000000, kC8)));
    ASSERT_TRUE(next(body));
    // A code-list reply right after the acknowledgement shows no further FFT message followed.
    EXPECT_NE(body.find("code-list"), std::string::npos);

    ASSERT_TRUE(client.Send(HandMessage(4, 0x3000000, C4("20"))));
    ASSERT_TRUE(next(body));
    EXPECT_FALSE(isFft(body));
    // Rate 20 restarts the stream: first its acknowledgement, then FFT messages again.
    ASSERT_TRUE(next(body));
    EXPECT_TRUE(isFft(body));
}

TEST(TestDecoder, ServesOneClientAfterAnother)
{
    CTestDecoder decoder;
    DecoderOptions second;
    second.interruptAt = Stage::OnAccept;
    second.interruptAction = Action::Reject;
    // Options for connection 2 override the defaults for the second client only.
    decoder.SetOptionsFor(2, second);
    // With no client connected, SendXml has no one to send to and fails.
    EXPECT_FALSE(decoder.SendXml("<nobody/>"));

    CRawClient first(decoder.Port());
    ASSERT_TRUE(decoder.WaitForConnections(1));
    CRawClient next(decoder.Port());
    WireMessage msg;
    ASSERT_TRUE(first.ReadMessage(msg));
    EXPECT_EQ(msg.nId, 0x100000u);
    // The second client is connected but not served while the first is active.
    EXPECT_EQ(decoder.ConnectionCount(), 1u);

    first.Close();
    ASSERT_TRUE(next.ReadMessage(msg));
    // Only after the first client leaves does the second get the reject message 0x100003
    // configured for connection 2.
    EXPECT_EQ(msg.nId, 0x100003u);
    EXPECT_EQ(decoder.Connection(1).strEndReason, "client closed");
    EXPECT_TRUE(decoder.WaitFor([](auto& cs) { return cs.size() == 2 && cs[1].bRejected; }));
    next.Close();
    EXPECT_TRUE(decoder.WaitFor([](auto& cs) { return cs.size() == 2 && !cs[1].bActive; }));
    EXPECT_FALSE(decoder.SendXml("<nobody/>"));
}

TEST(TestDecoder, StaysBoundedAgainstAnEndlessTransfer)
{
    DecoderOptions options;
    options.mode = Mode::RawFrames;
    options.nMaxMessageBytes = 100000;
    CTestDecoder decoder(options);
    CRawClient client(decoder.Port());
    std::string piece(32768, 'p');
    // Transfer 1 announces 1000 frames, far more than will ever be sent.
    ASSERT_TRUE(client.Send(HandFrame(1, 1000, Le32(0x3000000) + piece.substr(4))));
    // Six frames of 32768 bytes, 196608 in all, exceed the 100000-byte limit, so the transfer is
    // dropped instead of growing without end.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(client.Send(HandFrame(1, 1000, piece)));
    ASSERT_TRUE(client.Send(HandMessage(2, 0x3000000, "still here")));
    auto msg = decoder.WaitForXml("still here");
    ASSERT_TRUE(msg);
    EXPECT_TRUE(decoder.WaitFor([](auto& cs) { return cs.at(0).nDroppedTransfers == 1; }));
    // The dropped transfer is never recorded; only "still here" is.
    EXPECT_EQ(decoder.Messages().size(), 1u);
}

} // namespace
} // namespace qtest
