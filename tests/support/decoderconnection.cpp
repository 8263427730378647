/*
 * Runs one accepted client socket on its server thread. Serve polls the socket together with the
 * shared wake descriptor, runs commands queued by other threads, and turns incoming bytes into
 * frames and then whole messages through the reader and reassembler. Each message is decoded and
 * recorded in CDecoderShared under its mutex, and waiters are woken through the shared condition
 * variable. In handshake mode the messages drive the sequence greeting, connect request to server
 * info, key proof to key validation, then handshake done. Reach can interrupt any stage by
 * rejecting, stalling or dropping. After that, XML answers, the FFT stream, idle frames and flood
 * batches are driven by the loop's timers.
 */
#include "decoderconnection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace qtest
{

namespace
{
// Short poll steps keep the decoder quick to stop.
constexpr std::chrono::milliseconds kPollStep{50};
// Passed to SendAll for each piece. Any result other than Ok drops the connection.
constexpr std::chrono::milliseconds kWriteTimeout{30000};
constexpr size_t kReadChunk = 65536;
// Flood messages are framed into writes of about this size.
constexpr size_t kFloodBatch = 256 * 1024;
// Receive buffer of a decoder that stops reading: small and fixed, so what a client can write
// before its writes stall is bounded by its own send buffer, not by the decoder's auto-tuning.
constexpr int kStalledReceiveBuffer = 64 * 1024;

// Bodies with these ids are never transformed, in either direction.
bool IsHandshakeId(uint32_t nId)
{
    return (nId >= kMsgGreeting && nId <= kMsgRejection) ||
           (nId >= kMsgConnectRequest && nId <= kMsgHandshakeDone);
}

// The fixed text is zero-filled to nSize, or cut off when nSize is smaller. A size of 0 gives an
// empty body.
std::string RejectRecord(size_t nSize)
{
    std::string record = "rejected by the test decoder";
    record.resize(nSize, '\0');
    return record;
}

// For example, 255 becomes "0xFF". The 16-byte buffer holds "0x", eight digits and the terminator.
std::string Hex(uint32_t n)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", n);
    return text;
}
} // namespace

// The lock is released while each command runs, so other threads can queue commands or wait during
// that time. With a null or ended connection, each command is marked done with a false result and
// its function is not called. Every command wakes all waiters when it finishes.
void CDecoderShared::RunCommands(CDecoderConnection* pConnection)
{
    for (;;)
    {
        std::shared_ptr<DecoderCommand> pCommand;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (commands.empty())
                break;
            pCommand = commands.front();
            commands.pop_front();
        }
        bool bResult = pConnection && !pConnection->Ended() && pCommand->fn(*pConnection);
        {
            std::lock_guard<std::mutex> lock(mutex);
            pCommand->bDone = true;
            pCommand->bResult = bResult;
        }
        cv.notify_all();
    }
}

CDecoderConnection::CDecoderConnection(CDecoderShared& shared, size_t nConnection, CFd fd,
                                       DecoderOptions options)
    : m_shared(shared), m_nConnection(nConnection), m_fd(std::move(fd)), m_options(std::move(options)),
      m_reassembler(m_options.nMaxMessageBytes), m_script(m_options.script),
      m_nFloodBytesLeft(m_options.nFloodBytes)
{
    if (m_options.bStopReadingAfterLogOn)
        ::setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVBUF, &kStalledReceiveBuffer,
                     sizeof(kStalledReceiveBuffer));
    if (m_options.mode == Mode::RawFrames)
    {
        // Without a handshake the bodies follow the configured flags from the first byte.
        m_nFlags = m_options.nFlags;
        // An absent password is derived as an empty key text, so the key comes from
        // keyTexts.strEmpty.
        m_strKey = DeriveKey(m_options.password.value_or(std::string()), m_options.keyTexts);
        m_shared.Update(m_nConnection,
                        [&](ConnectionInfo& c)
                        {
                            c.nNegotiatedFlags = m_nFlags;
                            c.strKey = m_strKey;
                        });
    }
}

// Server thread.
void CDecoderConnection::Serve()
{
    Log("connection " + std::to_string(m_nConnection) + " accepted");
    m_nextIdle = Clock::now() + m_options.idleEvery;
    // Garbage bytes go out before the greeting and are never framed.
    if (!m_options.strGarbageFirst.empty())
        Write(m_options.strGarbageFirst);
    // The greeting is written only if OnAccept does not interrupt. AfterGreeting is checked only
    // once the greeting write has succeeded.
    if (m_options.mode == Mode::Handshake && Reach(Stage::OnAccept) &&
        WriteMessage(kMsgGreeting, m_options.strGreeting, Transform::None, std::string::npos))
        Reach(Stage::AfterGreeting);

    while (!Ended() && !m_shared.bStop.load())
    {
        // The wait is capped at 50 ms so that bStop is seen soon after it is set. While flooding,
        // NextTimer returns zero and poll does not block.
        auto wait = std::min<Clock::duration>(NextTimer(), kPollStep);
        const bool bReading = Reading();
        // Not reading, the socket is still watched for an error or a hang-up (always reported).
        pollfd fds[2] = {{m_fd.Get(), static_cast<short>(bReading ? POLLIN : 0), 0},
                         {m_shared.wake.ReadFd(), POLLIN, 0}};
        // Rounding up turns a wait of a fraction of a millisecond into 1 ms instead of 0, which
        // avoids a busy spin until the timer is due.
        int nWaitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        if (::poll(fds, 2, nWaitMs) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
        {
            m_shared.wake.Drain();
            m_shared.RunCommands(this);
        }
        if (!Ended() && fds[0].revents)
        {
            if (bReading)
                ReadAvailable();
            else
                Drop(DropKind::Close, "client reset or hung up");
        }
        if (!Ended() && !Reading())
            FollowUnread();
        if (!Ended())
            RunTimers();
    }
    // An end reason already recorded, for example by Drop, is kept. Otherwise the reason is
    // "decoder stopped" or "ended".
    std::string reason = m_shared.bStop.load() ? "decoder stopped" : "";
    if (!Ended())
        m_fd.Close();
    m_shared.Update(m_nConnection,
                    [&](ConnectionInfo& c)
                    {
                        c.bActive = false;
                        if (c.strEndReason.empty())
                            c.strEndReason = reason.empty() ? "ended" : reason;
                    });
    Log("connection " + std::to_string(m_nConnection) + " ended");
}

// Server thread.
bool CDecoderConnection::Write(std::string_view bytes)
{
    if (Ended())
        return false;
    // A chunk size of 0 sends everything in one piece. With a chunk of 4, ten bytes are sent as 4,
    // 4 and 2, with the pause before the second and third pieces. Empty input writes nothing and
    // still returns true.
    size_t nChunk = m_options.nWriteChunk ? m_options.nWriteChunk : bytes.size();
    for (size_t nOffset = 0; nOffset < bytes.size(); nOffset += nChunk)
    {
        if (nOffset > 0 && m_options.writeChunkPause.count() > 0)
            std::this_thread::sleep_for(m_options.writeChunkPause);
        std::string_view piece = bytes.substr(nOffset, nChunk);
        IoResult r = SendAll(m_fd.Get(), piece, kWriteTimeout, &m_shared.bStop);
        if (r != IoResult::Ok)
        {
            Drop(DropKind::Close, r == IoResult::Stopped ? "decoder stopped" : "write failed");
            return false;
        }
        m_shared.Update(m_nConnection,
                        [&](ConnectionInfo& c)
                        {
                            c.nBytesWritten += piece.size();
                            ++c.nWriteCalls;
                        });
    }
    return true;
}

// Server thread.
std::string CDecoderConnection::Frames(uint32_t nId, std::string_view body, Transform transform)
{
    // Only negotiated messages that are neither handshake nor keep-alive messages are encoded,
    // using the flags and key current at this moment.
    std::string wire = (transform == Transform::Negotiated && !IsHandshakeId(nId) && nId != kIdKeepAlive)
                           ? EncodeBody(m_nFlags, m_strKey, nId, body)
                           : std::string(body);
    uint32_t nTransferId = m_nNextTransferId;
    // Transfer ids count up to kLastTransferId and then wrap to 1.
    m_nNextTransferId = m_nNextTransferId >= kLastTransferId ? 1 : m_nNextTransferId + 1;
    return MessageFrames(nTransferId, nId, wire);
}

// Server thread.
bool CDecoderConnection::WriteMessage(uint32_t nId, std::string_view body, Transform transform, size_t nLimit)
{
    std::string frames = Frames(nId, body, transform);
    // nLimit cuts off the framed bytes, not the body, so a partial frame can be sent. npos leaves
    // the frames whole.
    if (nLimit < frames.size())
        frames.resize(nLimit);
    Log("sent " + Hex(nId) + " (" + std::to_string(body.size()) + " bytes)");
    return Write(frames);
}

// Server thread.
bool CDecoderConnection::SendMessage(uint32_t nId, std::string_view body, Transform transform)
{
    return WriteMessage(nId, body, transform, std::string::npos);
}

// Server thread.
bool CDecoderConnection::SendRaw(std::string_view bytes)
{
    return Write(bytes);
}

// Server thread.
void CDecoderConnection::Drop(DropKind kind, const char* reason)
{
    // Only the first drop closes the socket, and only the first reason is recorded.
    if (Ended())
        return;
    if (kind == DropKind::Reset)
        m_fd.Reset();
    else
        m_fd.Close();
    m_shared.Update(m_nConnection,
                    [&](ConnectionInfo& c)
                    {
                        if (c.strEndReason.empty())
                            c.strEndReason = reason;
                    });
}

// Server thread.
bool CDecoderConnection::SendPartialThenDrop(uint32_t nId, std::string_view body, size_t nBytes,
                                             DropKind kind)
{
    // The drop happens even if the write failed. The result returned is the write's.
    bool bOk = WriteMessage(nId, body, Transform::Negotiated, nBytes);
    Drop(kind, "dropped on demand");
    return bOk;
}

// Server thread.
bool CDecoderConnection::Reach(Stage stage)
{
    // Returns true only when the connection may continue past this stage. Once stalled, every
    // later call returns false, so the connection stays open but answers nothing more.
    if (Ended() || m_bStalled)
        return false;
    if (stage != m_options.interruptAt || m_options.interruptAction == Action::None)
        return true;
    switch (m_options.interruptAction)
    {
    case Action::Reject:
        // The rejection is sent untransformed. The connection then stalls instead of closing.
        WriteMessage(kMsgRejection, RejectRecord(m_options.nRejectSize), Transform::None, std::string::npos);
        m_bStalled = true;
        m_shared.Update(m_nConnection, [](ConnectionInfo& c) { c.bRejected = c.bStalled = true; });
        break;
    case Action::Close:
    case Action::Reset:
        Drop(m_options.interruptAction == Action::Reset ? DropKind::Reset : DropKind::Close,
             "dropped at a stage");
        break;
    default:
        m_bStalled = true;
        m_shared.Update(m_nConnection, [](ConnectionInfo& c) { c.bStalled = true; });
        break;
    }
    return false;
}

// Server thread.
void CDecoderConnection::ReadAvailable()
{
    std::string bytes;
    // A zero timeout takes whatever has already arrived. Results other than Closed or Failed are
    // passed on, and bytes may be empty.
    IoResult r = RecvSome(m_fd.Get(), bytes, kReadChunk, std::chrono::milliseconds(0));
    if (r == IoResult::Closed || r == IoResult::Failed)
    {
        Drop(DropKind::Close, r == IoResult::Closed ? "client closed" : "client reset");
        return;
    }
    m_reader.Feed(bytes);
    Frame frame;
    // Frame parsing stops as soon as a handler ends the connection. Bytes left over stay in the
    // reader.
    while (!Ended() && m_reader.Next(frame))
        OnFrame(frame);
    m_shared.Update(m_nConnection,
                    [&](ConnectionInfo& c)
                    {
                        c.nSkippedBytes = m_reader.SkippedBytes();
                        c.nDroppedTransfers = m_reassembler.Dropped();
                    });
}

// Server thread.
void CDecoderConnection::OnFrame(const Frame& frame)
{
    // Idle, close and keep-alive frames are counted and never reach the reassembler.
    if (frame.nId == kIdIdle)
    {
        m_shared.Update(m_nConnection, [](ConnectionInfo& c) { ++c.nIdleFrames; });
        return;
    }
    if (frame.nId == kIdClose)
    {
        m_shared.Update(m_nConnection, [](ConnectionInfo& c) { ++c.nCloseFrames; });
        Log("close frame received");
        if (m_options.bCloseOnCloseFrame)
            Drop(DropKind::Close, "close frame");
        return;
    }
    if (frame.nId == kIdKeepAlive)
    {
        m_shared.Update(m_nConnection, [](ConnectionInfo& c) { ++c.nKeepAliveFrames; });
        return;
    }
    m_shared.Update(m_nConnection, [](ConnectionInfo& c) { ++c.nDataFrames; });
    WireMessage msg;
    // Add returns true only once a whole message has been assembled.
    if (m_reassembler.Add(frame, msg))
        OnMessage(msg);
}

// Server thread.
void CDecoderConnection::OnMessage(const WireMessage& msg)
{
    ReceivedMessage rec;
    rec.nConnection = m_nConnection;
    rec.nTransferId = msg.nTransferId;
    rec.nId = msg.nId;
    rec.strWireBody = msg.strBody;
    // Handshake bodies are recorded as they arrived. All other bodies are decoded with the flags
    // and key in effect when the message is received.
    if (IsHandshakeId(msg.nId))
        rec.strBody = msg.strBody;
    else
    {
        std::optional<std::string> plain = DecodeBody(m_nFlags, m_strKey, msg.nId, msg.strBody);
        rec.bTransformFailed = !plain;
        rec.strBody = plain.value_or(std::string());
    }
    Log("received " + Hex(msg.nId) + " (" + std::to_string(rec.strBody.size()) + " bytes)" +
        (rec.bTransformFailed ? ", body did not decode" : ""));
    {
        std::lock_guard<std::mutex> lock(m_shared.mutex);
        // Connection numbers start at 1. The message is counted even when the recording budget
        // leaves it out.
        ++m_shared.connections[m_nConnection - 1].nMessages;
        size_t nSize = rec.strBody.size() + rec.strWireBody.size();
        // Both the decoded and the wire size count toward the budget. A message that does not fit
        // is skipped, but a later, smaller one can still be recorded.
        if (m_shared.nRecordedBytes + nSize <= m_options.nMaxRecordedBytes)
        {
            m_shared.nRecordedBytes += nSize;
            rec.nIndex = m_shared.messages.size();
            m_shared.messages.push_back(rec);
        }
    }
    m_shared.cv.notify_all();

    if (m_options.mode == Mode::Handshake)
    {
        if (msg.nId == kMsgConnectRequest)
            OnConnectRequest(rec.strBody);
        else if (msg.nId == kMsgKeyProof)
            OnKeyProof(rec.strBody);
        else if (msg.nId == kMsgHandshakeDone)
            OnHandshakeDone();
    }
    if (IsXmlId(msg.nId) && !rec.bTransformFailed)
        OnXml(rec.strBody);
}

// Server thread.
void CDecoderConnection::OnConnectRequest(const std::string& body)
{
    std::optional<ConnectRequest> request = ParseConnectRequest(body);
    bool bFirst = !m_bRequestSeen;
    m_bRequestSeen = true;
    if (bFirst)
    {
        std::string keyText =
            m_options.password ? *m_options.password : (request ? request->strPassword : std::string());
        // The key is fixed by the first request only. A configured password takes priority over
        // the client's. An unparsable request gives an empty key text.
        m_strKey = DeriveKey(keyText, m_options.keyTexts);
    }
    m_shared.Update(m_nConnection,
                    [&](ConnectionInfo& c)
                    {
                        if (c.nConnectRequests++ == 0)
                        {
                            c.strConnectRequest = body;
                            c.request = request;
                            c.strKey = m_strKey;
                        }
                    });
    // Only the first request of a connection is answered.
    if (!bFirst || !Reach(Stage::AfterConnectRequest))
        return;
    std::string info = m_options.serverInfoBody ? *m_options.serverInfoBody
                                                : EncodeServerInfoMsg(m_options.nFlags, m_options.serverInfo);
    // Server info is sent untransformed. The negotiated flags are switched only after the write
    // succeeds, so incoming bodies until then are decoded under the old flags.
    if (!WriteMessage(kMsgServerInfo, info, Transform::None, std::string::npos))
        return;
    m_nFlags = m_options.nFlags;
    m_shared.Update(m_nConnection,
                    [&](ConnectionInfo& c)
                    {
                        c.bServerInfoSent = true;
                        c.nNegotiatedFlags = m_nFlags;
                    });
    // Called only so that an interrupt configured for this stage takes effect.
    Reach(Stage::AfterServerInfo);
}

// Server thread.
void CDecoderConnection::OnKeyProof(const std::string& body)
{
    CPayloadReader reader(body);
    std::string proof;
    bool bOk =
        reader.Str(proof) && reader.Remaining() == 0 && !m_strKey.empty() && proof == KeyProof(m_strKey);
    bool bFirst = !m_bProofSeen;
    m_bProofSeen = true;
    // Every proof received overwrites the recorded one, but only the first proof gets an answer.
    m_shared.Update(m_nConnection,
                    [&](ConnectionInfo& c)
                    {
                        c.bProofReceived = true;
                        c.bProofOk = bOk;
                        c.strProof = body;
                    });
    Log(std::string("key proof ") + (bOk ? "matches" : "does not match"));
    if (!bFirst || !Reach(Stage::AfterKeyProof))
        return;
    std::string answer;
    // The answer is one byte, 1, 0 or 2, or an empty body for Empty.
    switch (m_options.validation)
    {
    case Validation::CheckProof:
        answer.push_back(bOk ? 1 : 0);
        break;
    case Validation::Accept:
        answer.push_back(1);
        break;
    case Validation::Refuse:
        answer.push_back(0);
        break;
    case Validation::Two:
        answer.push_back(2);
        break;
    case Validation::Empty:
        break;
    }
    WriteMessage(kMsgKeyValidation, answer, Transform::None, std::string::npos);
}

// Server thread.
void CDecoderConnection::OnHandshakeDone()
{
    m_bHandshakeDone = true;
    m_shared.Update(m_nConnection, [](ConnectionInfo& c) { c.bHandshakeDone = true; });
    Reach(Stage::AfterHandshake);
}

bool CDecoderConnection::Answering() const
{
    return !Ended() && !m_bStalled;
}

bool CDecoderConnection::Reading() const
{
    // Reading stops only when that option is set and the handshake has finished or was never used,
    // so handshake messages are still read.
    return !m_options.bStopReadingAfterLogOn || (m_options.mode == Mode::Handshake && !m_bHandshakeDone);
}

// Server thread.
void CDecoderConnection::FollowUnread()
{
    int nUnread = 0;
    // FIONREAD reports the bytes waiting in the receive buffer. Waiters are woken only when that
    // count changes.
    if (::ioctl(m_fd.Get(), FIONREAD, &nUnread) != 0 || nUnread < 0)
        return;
    size_t nNow = static_cast<size_t>(nUnread);
    bool bChanged = false;
    {
        std::lock_guard<std::mutex> lock(m_shared.mutex);
        size_t& nRecorded = m_shared.connections[m_nConnection - 1].nUnreadBytes;
        bChanged = nRecorded != nNow;
        nRecorded = nNow;
    }
    if (bChanged)
        m_shared.cv.notify_all();
}

// Server thread.
void CDecoderConnection::OnXml(const std::string& xml)
{
    if (!Answering() || (m_options.mode == Mode::Handshake && !m_bHandshakeDone))
        return;
    if (m_options.xmlResponder)
    {
        // A responder that returns nothing falls through to echo and script. Any returned list,
        // even an empty one, fully handles the message.
        std::optional<std::vector<std::string>> replies = m_options.xmlResponder(xml);
        if (replies)
        {
            for (const std::string& reply : *replies)
                SendMessage(kMsgXml, reply, Transform::Negotiated);
            return;
        }
    }
    // Echo and the script can both answer the same message.
    if (m_options.bEchoXml)
        SendMessage(kMsgXml, xml, Transform::Negotiated);
    if (!m_options.bScriptXml)
        return;
    ScriptAnswer answer = m_script.Answer(xml);
    for (const std::string& reply : answer.replies)
        SendMessage(kMsgXml, reply, Transform::Negotiated);
    if (!m_script.FftStreaming())
        m_bFftRunning = false;
    else if (!m_bFftRunning || answer.command == XmlCommand::FftInterval)
    {
        // The stream starts, or picks up its new rate, right after the acknowledgement.
        m_bFftRunning = true;
        m_nextFft = Clock::now();
    }
}

bool CDecoderConnection::Flooding() const
{
    // Flooding needs bytes left to send, a connection that is still answering, and a finished
    // handshake unless the mode is raw frames.
    return m_nFloodBytesLeft > 0 && Answering() && (m_options.mode == Mode::RawFrames || m_bHandshakeDone);
}

// Server thread.
void CDecoderConnection::WriteFloodBatch()
{
    std::string batch;
    size_t nMessages = 0;
    // Frames are collected until the batch reaches about 256 KiB. Sizes are body sizes before the
    // transform. For example, 10000 bytes with 4096-byte messages give 4096, 4096 and 1808.
    while (m_nFloodBytesLeft > 0 && batch.size() < kFloodBatch)
    {
        size_t nSize = std::min(m_options.nFloodMessageSize, m_nFloodBytesLeft);
        batch += Frames(kMsgXml, FloodBody(m_nFloodNext + nMessages, nSize), Transform::Negotiated);
        m_nFloodBytesLeft -= nSize;
        ++nMessages;
    }
    // The bytes are already deducted. If the write fails, the connection is dropped and the
    // sequence is not advanced.
    if (!Write(batch))
        return;
    m_nFloodNext += nMessages;
    m_shared.Update(m_nConnection, [&](ConnectionInfo& c) { c.nFloodSent += nMessages; });
}

// Server thread.
CDecoderConnection::Clock::duration CDecoderConnection::NextTimer() const
{
    Clock::time_point now = Clock::now();
    // Returns zero while flooding, so each loop pass writes another batch. Otherwise it returns
    // the nearest of 50 ms, the FFT due time and the idle due time, never negative.
    if (Flooding())
        return Clock::duration(0);
    Clock::duration wait = kPollStep;
    if (m_bFftRunning)
        wait =
            std::min<Clock::duration>(wait, std::max<Clock::duration>(m_nextFft - now, Clock::duration(0)));
    if (m_options.idleEvery.count() > 0)
        wait =
            std::min<Clock::duration>(wait, std::max<Clock::duration>(m_nextIdle - now, Clock::duration(0)));
    return wait;
}

// Server thread.
void CDecoderConnection::RunTimers()
{
    Clock::time_point now = Clock::now();
    if (m_bFftRunning && Answering() && now >= m_nextFft)
    {
        if (SendMessage(kMsgXml, m_script.NextFftMessage(), Transform::Negotiated))
            m_shared.Update(m_nConnection, [](ConnectionInfo& c) { ++c.nFftSent; });
        // A late message moves the schedule on instead of bursting to catch up.
        m_nextFft =
            std::max(m_nextFft + std::chrono::microseconds(1000000 / std::max(m_script.FftRate(), 1u)), now);
    }
    if (m_options.idleEvery.count() > 0 && now >= m_nextIdle && !Ended())
    {
        Write(IdleFrame());
        // The next idle frame is scheduled from now, not from the missed time.
        m_nextIdle = now + m_options.idleEvery;
    }
    if (Flooding())
        WriteFloodBatch();
}

std::string FloodBody(size_t nSeq, size_t nSize)
{
    char head[64];
    int nHead = std::snprintf(head, sizeof(head), "<Message type=\"Flood\" seq=\"%zu\">", nSeq);
    static const char kTail[] = "</Message>";
    std::string body(head, static_cast<size_t>(nHead));
    // The filler makes the body exactly nSize long. For seq 3, the header is 30 bytes and the tail
    // 10, so nSize 50 adds 10 letters starting at 'v'. An nSize of 40 or less adds no filler, and
    // the body is longer than nSize.
    size_t nFill = nSize > body.size() + sizeof(kTail) - 1 ? nSize - body.size() - (sizeof(kTail) - 1) : 0;
    for (size_t i = 0; i < nFill; ++i)
        body.push_back(static_cast<char>('a' + (nSeq * 7 + i) % 26));
    return body + kTail;
}

void CDecoderConnection::Log(const std::string& text) const
{
    // Does nothing without a logger. Otherwise the line is prefixed with the connection number.
    if (m_options.logger)
        m_options.logger("[" + std::to_string(m_nConnection) + "] " + text);
}

} // namespace qtest
