// Test decoder: the decoder's side of the wire protocol for end-to-end tests, on loopback.
//
// It is written from its own code (frames, reassembly, the log-on handshake, zlib and CAST-128
// bodies, the key texts) and never uses the library's classes, so a fault cannot hide on both sides.
//
// Quick start
//
//     qtest::CTestDecoder decoder;                 // listens on 127.0.0.1, ephemeral port
//     ... connect the client to 127.0.0.1:decoder.Port() ...
//     ASSERT_TRUE(decoder.WaitForHandshakes(1));
//     ASSERT_TRUE(decoder.SendXml("<Message version=\"1.0\">...</Message>\n"));
//     auto reply = decoder.WaitForXml("<Get item=\"metadata\"");
//     ASSERT_TRUE(reply);  // reply->strBody holds the plain text the client sent
//
// Connections
//   - One client connection is served at a time, on the decoder's own server thread; the next one
//     is accepted after the previous has ended. Connections are numbered from 1 in accept order.
//   - Each connection takes a copy of the options when it is accepted: SetOptions() changes the
//     options of later connections, SetOptionsFor(n, ...) those of connection n only.
//
// Modes (DecoderOptions::mode)
//   - Mode::Handshake: greeting, read and check the connect request, server information with
//     nFlags and ServerInfo, with encryption the key proof check and the key validation, then the
//     client's handshake-done message. XML is answered once the handshake is done.
//   - Mode::RawFrames: no handshake at all; framed messages are exchanged from the first byte, with
//     nFlags and the key of `password` (or of the empty text) applied to every body.
//
// Misbehaviour on purpose
//   - interruptAt + interruptAction: at a stage of the handshake, reject (a rejection record of
//     rejectSize bytes, 292 by default), close, reset (SO_LINGER 0) or stall (stop answering but
//     go on reading). {Stage::OnAccept, Action::Stall} is a decoder that never greets.
//   - stopReadingAfterLogOn: once the handshake is done (at once in RawFrames mode) the decoder
//     reads nothing more, with a small receive buffer, so the client's writes back up into its
//     own socket as they do against a decoder that hangs. ConnectionInfo::nUnreadBytes shows what
//     waits unread, and WaitForUnreadToSettle tells when it no longer grows. A client's close stays
//     queued behind those bytes and never reaches the decoder, so a test ends such a connection
//     with Drop; a reset still ends it.
//   - garbageFirst: raw bytes written right after accept; writeChunk: every write cut into pieces
//     of that many bytes, with writeChunkPause between them; idleEvery: an idle frame that often.
//   - On demand, on the current connection: SendMessage / SendXml / SendRaw / SendIdle /
//     SendClose / SendKeepAlive / SendRejection / Drop / SendPartialThenDrop (cut a large
//     transfer after N bytes and drop the connection there).
//
// Recording
//   - Every message received, after reassembly and decryption/decompression (ReceivedMessage:
//     connection, transfer id, message id, plain body, wire body), the raw and parsed connect
//     request, the key proof and its check, counts of idle, close and keep-alive frames and of
//     skipped bytes, bytes and write calls sent (ConnectionInfo).
//
// Scripted XML (script, ScriptSettings in xmlscript.h)
//   - Answers the sample clients' commands: code list with `<MDCode value="..."` elements (count
//     and names configurable), one code's metadata, acknowledgements of set-up commands, and after
//     the FFT analysis command a stream of messages containing type="FFT" at nFftRate per second,
//     following the FFT interval commands (0 stops the stream).
//   - echoXml sends every received XML text back; xmlResponder, when it gives replies, replaces
//     both for that message.
//
// Flood (nFloodBytes)
//   - Once the handshake is done (at once in RawFrames mode), XML messages go out as fast as the
//     socket takes them, in writes of a few hundred KiB, until their bodies add up to nFloodBytes:
//     message i (from 0) has the body FloodBody(i, nFloodMessageSize). The decoder keeps serving
//     reads and commands between the writes; ConnectionInfo::nFloodSent counts the messages
//     written whole. A client that stops reading stalls it, as it would a real decoder.
//
// Threads and locks
//   - Every public member may be called from any thread. The Send*/Drop calls run on the server
//     thread and return when it has done the work (true) or when there is no connection, the
//     connection ended first, or 30 s passed (false). Called from inside xmlResponder or logger
//     (which run on the server thread) they act at once.
//   - xmlResponder and logger run on the server thread without the decoder's lock; they must not
//     wait for the decoder. The predicates of WaitForMessage and WaitFor run under the decoder's
//     lock and must not call the decoder.
//   - The destructor stops the server thread within about 50 ms, closes the connection and joins;
//     no thread or descriptor outlives it. Memory stays bounded against a misbehaving client:
//     frames and transfers have size limits, and recording stops after maxRecordedBytes.
#pragma once

#include "bodycodec.h"
#include "payload.h"
#include "wait.h"
#include "wire.h"
#include "xmlscript.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qtest
{

enum class Mode
{
    Handshake,
    RawFrames,
};

// What the decoder answers to the key proof.
enum class Validation
{
    CheckProof, // 1 when the proof matches the decoder's key, otherwise 0
    Accept,     // always 1
    Refuse,     // always 0
    Two,        // always 2
    Empty,      // an empty body
};

// Points of the decoder's side of the handshake.
enum class Stage
{
    None,
    OnAccept,            // before the greeting
    AfterGreeting,       // greeting sent, nothing read yet
    AfterConnectRequest, // connect request read, no server information sent
    AfterServerInfo,     // server information sent
    AfterKeyProof,       // key proof read, no validation sent
    AfterHandshake,      // the client's handshake-done message read
};

enum class Action
{
    None,
    Reject, // send a rejection record, then stop answering
    Close,  // close the connection
    Reset,  // close with SO_LINGER 0, so the client sees a reset
    Stall,  // stop answering, go on reading and recording
};

enum class DropKind
{
    Close,
    Reset,
};

enum class Transform
{
    Negotiated, // compress/encrypt as the server flags said (handshake ids never)
    None,       // the body goes out as given
};

struct DecoderOptions
{
    Mode mode = Mode::Handshake;
    uint16_t nPort = 0; // 0: an ephemeral port (only the constructor's options use it)

    // Handshake
    uint32_t nFlags = 0; // 0x10 encrypt, 0x20 compress, low bits passed through
    ServerInfo serverInfo;
    std::optional<std::string>
        serverInfoBody; // sent as the server information body in place of the encoded one
    std::string strGreeting = "Quillon test decoder";
    // The key text, as the client holds it (ClientKeyText(user, password) in bodycodec.h).
    // Unset: the password field of the client's connect request.
    std::optional<std::string> password;
    KeyTexts keyTexts;
    Validation validation = Validation::CheckProof;
    Stage interruptAt = Stage::None;
    Action interruptAction = Action::None;
    size_t nRejectSize = kRejectRecordSize;

    // Writing
    std::string strGarbageFirst;
    size_t nWriteChunk = 0; // 0: each frame or message in one write
    std::chrono::milliseconds writeChunkPause{1};
    std::chrono::milliseconds idleEvery{0}; // 0: no idle frames of its own

    // Reading
    bool bCloseOnCloseFrame = true; // a close frame from the client ends the connection
    size_t nMaxMessageBytes = 64u << 20;
    size_t nMaxRecordedBytes = 256u << 20;
    bool bStopReadingAfterLogOn = false; // see "Misbehaviour on purpose"

    // Flood (see above); 0: none
    size_t nFloodBytes = 0;
    size_t nFloodMessageSize = 1024;

    // XML
    bool bScriptXml = true;
    bool bEchoXml = false;
    ScriptSettings script;
    std::function<std::optional<std::vector<std::string>>(const std::string& xml)> xmlResponder;

    // One line per event (connections, handshake steps, messages), on the server thread.
    std::function<void(const std::string&)> logger;
};

struct ReceivedMessage
{
    size_t nIndex = 0;      // position among all messages the decoder received, from 0
    size_t nConnection = 0; // connection it came on, from 1
    uint32_t nTransferId = 0;
    uint32_t nId = 0;
    std::string strBody;           // after decryption and decompression
    std::string strWireBody;       // as it arrived
    bool bTransformFailed = false; // the body did not decrypt or decompress; strBody is empty
};

struct ConnectionInfo
{
    size_t nConnection = 0;
    bool bActive = false;
    std::string strEndReason;

    // Handshake
    size_t nConnectRequests = 0;
    std::string strConnectRequest;         // raw body of the first connect request
    std::optional<ConnectRequest> request; // parsed, when it parsed completely
    std::string strKey;                    // the 16-byte key the decoder derived
    bool bServerInfoSent = false;
    uint32_t nNegotiatedFlags = 0; // flags in force for bodies
    bool bProofReceived = false;
    bool bProofOk = false;
    std::string strProof; // raw body of the key proof
    bool bHandshakeDone = false;
    bool bRejected = false;
    bool bStalled = false;

    // Frames received
    size_t nDataFrames = 0;
    size_t nIdleFrames = 0;
    size_t nCloseFrames = 0;
    size_t nKeepAliveFrames = 0;
    size_t nSkippedBytes = 0;     // bytes that did not form frames
    size_t nDroppedTransfers = 0; // transfers dropped at the limits
    size_t nMessages = 0;
    // Bytes waiting unread in the decoder's socket, followed only while it does not read
    // (stopReadingAfterLogOn).
    size_t nUnreadBytes = 0;

    // Written
    size_t nBytesWritten = 0;
    size_t nWriteCalls = 0;
    size_t nFftSent = 0;
    size_t nFloodSent = 0;
};

// Body of flood message nSeq: an XML text of exactly nSize bytes (at least the tags and the
// number) that carries nSeq and a filler that differs from one sequence number to the next.
std::string FloodBody(size_t nSeq, size_t nSize);

class CDecoderShared;

class CTestDecoder
{
public:
    explicit CTestDecoder(DecoderOptions options = DecoderOptions());
    ~CTestDecoder();
    CTestDecoder(const CTestDecoder&) = delete;
    CTestDecoder& operator=(const CTestDecoder&) = delete;

    bool IsListening() const;
    uint16_t Port() const;

    // Options for connections accepted from now on; takes the decoder's lock.
    void SetOptions(const DecoderOptions& options);
    // Options for connection n (from 1) only; takes the decoder's lock.
    void SetOptionsFor(size_t nConnection, const DecoderOptions& options);
    DecoderOptions Options() const;

    // Waits, each bounded; they take the decoder's lock.
    bool WaitForConnections(size_t n, std::chrono::milliseconds timeout = kWaitLong) const;
    // The last accepted connection has ended (and at least one was accepted).
    bool WaitForClientGone(std::chrono::milliseconds timeout = kWaitLong) const;
    bool WaitForHandshakes(size_t n, std::chrono::milliseconds timeout = kWaitLong) const;
    bool WaitForMessageCount(size_t n, std::chrono::milliseconds timeout = kWaitLong) const;
    // The first message at or after nFrom (a ReceivedMessage::nIndex) that matches.
    std::optional<ReceivedMessage> WaitForMessage(const std::function<bool(const ReceivedMessage&)>& pred,
                                                  std::chrono::milliseconds timeout = kWaitLong,
                                                  size_t nFrom = 0) const;
    std::optional<ReceivedMessage> WaitForXml(std::string_view substring,
                                              std::chrono::milliseconds timeout = kWaitLong,
                                              size_t nFrom = 0) const;
    // Any condition on the connections, checked whenever something is recorded.
    bool WaitFor(const std::function<bool(const std::vector<ConnectionInfo>&)>& pred,
                 std::chrono::milliseconds timeout = kWaitLong) const;
    // stopReadingAfterLogOn: connection n (from 1) is still open and at least nAtLeast bytes wait
    // unread that have not grown for `quiet`: nothing more flows in, so a client with more to write
    // than its own socket can hold waits for room.
    bool WaitForUnreadToSettle(size_t nConnection, size_t nAtLeast, std::chrono::milliseconds quiet,
                               std::chrono::milliseconds timeout = kWaitLong) const;

    // Snapshots; they take the decoder's lock.
    size_t ConnectionCount() const;
    bool ClientConnected() const;
    std::vector<ConnectionInfo> Connections() const;
    // Connection n (from 1); an empty record when there is none.
    ConnectionInfo Connection(size_t nConnection) const;
    ConnectionInfo LastConnection() const;
    std::vector<ReceivedMessage> Messages() const;
    std::vector<ReceivedMessage> MessagesOf(size_t nConnection) const;
    std::vector<ReceivedMessage> XmlMessages() const;

    // On the current connection; see "Threads and locks" above.
    bool SendMessage(uint32_t nId, std::string_view body, Transform transform = Transform::Negotiated);
    bool SendXml(std::string_view xml) { return SendMessage(kMsgXml, xml); }
    bool SendRaw(std::string_view bytes);
    bool SendIdle() { return SendRaw(IdleFrame()); }
    bool SendClose() { return SendRaw(CloseFrame()); }
    bool SendKeepAlive() { return SendRaw(KeepAliveFrame()); }
    // A rejection record of nSize bytes.
    bool SendRejection(size_t nSize = kRejectRecordSize);
    bool Drop(DropKind kind = DropKind::Close);
    // Writes the first nBytes of the framed message, then drops the connection.
    bool SendPartialThenDrop(uint32_t nId, std::string_view body, size_t nBytes,
                             DropKind kind = DropKind::Reset);

private:
    std::unique_ptr<CDecoderShared> m_pShared;
    std::thread m_thread;
};

} // namespace qtest
