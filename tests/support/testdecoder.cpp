/*
 * Runs a test decoder on loopback. One server thread accepts connections and serves them one after
 * another through CDecoderConnection, recording connections and messages in CDecoderShared under
 * its mutex. Test threads read snapshots of that state or wait on its condition variable. Actions
 * on the live connection, such as sends and drops, are queued as commands and carried out on the
 * server thread, which the wake pipe alerts, while the caller blocks for the result. Connections
 * are numbered from 1 in accept order, and options set beforehand for a number override the common
 * options.
 */
#include "testdecoder.h"

#include "decoderconnection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace qtest
{

namespace
{
// Poll step of the server loop. It bounds how soon a stop is seen when no wake arrives.
constexpr std::chrono::milliseconds kAcceptStep{50};
// Longest a caller waits for a queued command.
constexpr std::chrono::milliseconds kCommandTimeout{30000};

// Server thread: accepts and serves one connection after another until stopped.
void ServerLoop(CDecoderShared& shared)
{
    while (!shared.bStop.load())
    {
        pollfd fds[2] = {{shared.listenFd.Get(), POLLIN, 0}, {shared.wake.ReadFd(), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(kAcceptStep.count())) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
        {
            // The pipe is drained so that the next poll does not report the same wake again.
            // Queued commands are then handed to RunCommands with no connection.
            shared.wake.Drain();
            shared.RunCommands(nullptr);
        }
        if (!fds[0].revents || shared.bStop.load())
            continue;
        CFd fd = AcceptOne(shared.listenFd.Get());
        if (!fd.Valid())
            continue;
        size_t nConnection;
        DecoderOptions options;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            // Example: after two earlier connections this one is number 3, and options given to
            // SetOptionsFor(3, ...) replace the common ones for it alone.
            nConnection = shared.connections.size() + 1;
            auto it = shared.optionsFor.find(nConnection);
            options = it != shared.optionsFor.end() ? it->second : shared.options;
            ConnectionInfo info;
            info.nConnection = nConnection;
            info.bActive = true;
            shared.connections.push_back(info);
            // From here until bServing is cleared, RunOnServer queues commands instead of refusing
            // them.
            shared.bServing = true;
        }
        shared.cv.notify_all();
        {
            // Serving runs on this thread, so no other connection is accepted until Serve returns.
            CDecoderConnection connection(shared, nConnection, std::move(fd), std::move(options));
            // pCurrent points at this stack object only while Serve runs and is cleared before the
            // object is destroyed.
            shared.pCurrent = &connection;
            connection.Serve();
            shared.pCurrent = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.bServing = false;
        }
        // Commands still queued are handed over with no connection, now that bServing is false.
        shared.RunCommands(nullptr);
        shared.cv.notify_all();
    }
}

// Runs fn on the server thread with the current connection; waits for the result there.
// Any thread but the server thread, which runs it at once. Takes the decoder's lock.
bool RunOnServer(CDecoderShared& shared, std::function<bool(CDecoderConnection&)> fn)
{
    // On the server thread itself the command runs at once. Queuing it would leave the only thread
    // that works the queue waiting on itself until the 30 s time-out.
    if (std::this_thread::get_id() == shared.serverThread.load())
    {
        CDecoderConnection* pConnection = shared.pCurrent;
        // With no current connection, or one that has ended, the result is false and fn is not
        // called.
        return pConnection && !pConnection->Ended() && fn(*pConnection);
    }
    // Shared, so the queue and this waiter both hold the record. It stays alive if the wait times
    // out.
    auto pCommand = std::make_shared<DecoderCommand>();
    pCommand->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        // With no connection being served, the command is refused at once instead of waiting out
        // the time-out.
        if (!shared.bServing)
            return false;
        shared.commands.push_back(pCommand);
    }
    shared.wake.Wake();
    std::unique_lock<std::mutex> lock(shared.mutex);
    // A time-out gives false even if the command runs later. Otherwise the recorded result is
    // returned.
    return shared.cv.wait_for(lock, kCommandTimeout, [&] { return pCommand->bDone; }) && pCommand->bResult;
}
} // namespace

CTestDecoder::CTestDecoder(DecoderOptions options) : m_pShared(std::make_unique<CDecoderShared>())
{
    // options.nPort is read here, before options is moved into the shared state on the next line.
    m_pShared->listenFd = ListenLoopback(options.nPort, m_pShared->nPort);
    m_pShared->options = std::move(options);
    if (m_pShared->listenFd.Valid())
        m_thread = std::thread(
            [this]
            {
                // Recorded before the loop starts, so RunOnServer can tell which calls are made on
                // this thread.
                m_pShared->serverThread.store(std::this_thread::get_id());
                ServerLoop(*m_pShared);
            });
}

CTestDecoder::~CTestDecoder()
{
    // The destructor joins before m_pShared is released, because the thread reaches the shared
    // state through this.
    m_pShared->bStop.store(true);
    m_pShared->wake.Wake();
    if (m_thread.joinable())
        m_thread.join();
}

bool CTestDecoder::IsListening() const
{
    return m_pShared->listenFd.Valid();
}
uint16_t CTestDecoder::Port() const
{
    return m_pShared->nPort;
}

void CTestDecoder::SetOptions(const DecoderOptions& options)
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    m_pShared->options = options;
}

void CTestDecoder::SetOptionsFor(size_t nConnection, const DecoderOptions& options)
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    m_pShared->optionsFor[nConnection] = options;
}

DecoderOptions CTestDecoder::Options() const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    return m_pShared->options;
}

bool CTestDecoder::WaitForConnections(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    return m_pShared->cv.wait_for(lock, timeout, [&] { return m_pShared->connections.size() >= n; });
}

bool CTestDecoder::WaitForClientGone(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    // Looks only at the newest connection. The wait is true once that connection has ended, even
    // if an earlier one still counts as active, and false while there is no connection at all.
    return m_pShared->cv.wait_for(
        lock, timeout,
        [&] { return !m_pShared->connections.empty() && !m_pShared->connections.back().bActive; });
}

bool CTestDecoder::WaitForHandshakes(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    return m_pShared->cv.wait_for(lock, timeout,
                                  [&]
                                  {
                                      // Counts completed handshakes over all connections, ended
                                      // ones included.
                                      return static_cast<size_t>(std::count_if(
                                                 m_pShared->connections.begin(), m_pShared->connections.end(),
                                                 [](const ConnectionInfo& c) { return c.bHandshakeDone; })) >=
                                             n;
                                  });
}

bool CTestDecoder::WaitForMessageCount(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    return m_pShared->cv.wait_for(lock, timeout, [&] { return m_pShared->messages.size() >= n; });
}

std::optional<ReceivedMessage>
CTestDecoder::WaitForMessage(const std::function<bool(const ReceivedMessage&)>& pred,
                             std::chrono::milliseconds timeout, size_t nFrom) const
{
    std::optional<ReceivedMessage> found;
    // nFrom skips earlier messages: passing the current message count waits only for new ones. The
    // result is a copy of the first match, or nothing on time-out.
    size_t nNext = nFrom;
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    m_pShared->cv.wait_for(lock, timeout,
                           [&]
                           {
                               // Each message is looked at once, however often the waiter wakes.
                               for (; nNext < m_pShared->messages.size(); ++nNext)
                                   if (pred(m_pShared->messages[nNext]))
                                   {
                                       found = m_pShared->messages[nNext];
                                       return true;
                                   }
                               return false;
                           });
    return found;
}

std::optional<ReceivedMessage> CTestDecoder::WaitForXml(std::string_view substring,
                                                        std::chrono::milliseconds timeout, size_t nFrom) const
{
    std::string text(substring);
    return WaitForMessage([&](const ReceivedMessage& m)
                          { return IsXmlId(m.nId) && m.strBody.find(text) != std::string::npos; },
                          timeout, nFrom);
}

bool CTestDecoder::WaitFor(const std::function<bool(const std::vector<ConnectionInfo>&)>& pred,
                           std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    return m_pShared->cv.wait_for(lock, timeout, [&] { return pred(m_pShared->connections); });
}

bool CTestDecoder::WaitForUnreadToSettle(size_t nConnection, size_t nAtLeast, std::chrono::milliseconds quiet,
                                         std::chrono::milliseconds timeout) const
{
    // Waits until the connection's unread byte count reaches nAtLeast and then stays unchanged for
    // quiet. Example with nAtLeast 100 and quiet 200 ms: the count reaches 150, then grows to 180
    // after 120 ms, so a new 200 ms window starts at 180. The result is true only if the
    // connection is still open when a window ends. It is false on time-out, or when a window would
    // run past the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    const std::vector<ConnectionInfo>& connections = m_pShared->connections;
    auto open = [&]
    { return nConnection >= 1 && nConnection <= connections.size() && connections[nConnection - 1].bActive; };
    // A connection that has ended or does not exist counts as 0 unread bytes.
    auto unread = [&] { return open() ? connections[nConnection - 1].nUnreadBytes : 0; };
    for (;;)
    {
        const size_t nSeen = unread();
        if (nSeen < nAtLeast)
        {
            if (!m_pShared->cv.wait_until(lock, deadline, [&] { return unread() >= nAtLeast; }))
                return false;
            continue;
        }
        const auto settled = std::chrono::steady_clock::now() + quiet;
        if (settled > deadline)
            return false;
        // The count is taken afresh every few tens of milliseconds and announced when it changed.
        if (!m_pShared->cv.wait_until(lock, settled, [&] { return unread() != nSeen; }))
            return open();
    }
}

size_t CTestDecoder::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    return m_pShared->connections.size();
}

bool CTestDecoder::ClientConnected() const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    // Reports only the newest connection.
    return !m_pShared->connections.empty() && m_pShared->connections.back().bActive;
}

std::vector<ConnectionInfo> CTestDecoder::Connections() const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    return m_pShared->connections;
}

ConnectionInfo CTestDecoder::Connection(size_t nConnection) const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    if (nConnection == 0 || nConnection > m_pShared->connections.size())
        return ConnectionInfo();
    return m_pShared->connections[nConnection - 1];
}

ConnectionInfo CTestDecoder::LastConnection() const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    return m_pShared->connections.empty() ? ConnectionInfo() : m_pShared->connections.back();
}

std::vector<ReceivedMessage> CTestDecoder::Messages() const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    return m_pShared->messages;
}

std::vector<ReceivedMessage> CTestDecoder::MessagesOf(size_t nConnection) const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    std::vector<ReceivedMessage> out;
    for (const ReceivedMessage& m : m_pShared->messages)
        if (m.nConnection == nConnection)
            out.push_back(m);
    return out;
}

std::vector<ReceivedMessage> CTestDecoder::XmlMessages() const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    std::vector<ReceivedMessage> out;
    for (const ReceivedMessage& m : m_pShared->messages)
        if (IsXmlId(m.nId))
            out.push_back(m);
    return out;
}

bool CTestDecoder::SendMessage(uint32_t nId, std::string_view body, Transform transform)
{
    // The body is copied so that the queued lambda owns its bytes. After a time-out the command
    // may still run, when the caller's view is already gone.
    std::string copy(body);
    return RunOnServer(*m_pShared,
                       [=](CDecoderConnection& c) { return c.SendMessage(nId, copy, transform); });
}

bool CTestDecoder::SendRaw(std::string_view bytes)
{
    std::string copy(bytes);
    return RunOnServer(*m_pShared, [=](CDecoderConnection& c) { return c.SendRaw(copy); });
}

bool CTestDecoder::SendRejection(size_t nSize)
{
    // Padded with NULs or cut to nSize. The text has 18 characters, so nSize 64 adds 46 NULs and
    // nSize 5 leaves "rejec".
    std::string record = "rejected on demand";
    record.resize(nSize, '\0');
    return SendMessage(kMsgRejection, record, Transform::None);
}

bool CTestDecoder::Drop(DropKind kind)
{
    // The lambda always returns true, so the drop itself never makes the call fail.
    return RunOnServer(*m_pShared,
                       [=](CDecoderConnection& c)
                       {
                           c.Drop(kind, "dropped on demand");
                           return true;
                       });
}

bool CTestDecoder::SendPartialThenDrop(uint32_t nId, std::string_view body, size_t nBytes, DropKind kind)
{
    // Copied for the same reason as in SendMessage: the queued command may outlive the caller's
    // view.
    std::string copy(body);
    return RunOnServer(*m_pShared,
                       [=](CDecoderConnection& c) { return c.SendPartialThenDrop(nId, copy, nBytes, kind); });
}

} // namespace qtest
