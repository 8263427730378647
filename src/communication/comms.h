#pragma once
// The communications manager: one worker thread running begin, run and end; the connection target
// and proxy settings; the live links and the link tokens; and the library's process-wide start-up
// and shut-down.
#include "communication/threadutils.h"
#include "platform/critsec.h"
#include "platform/wakeup.h"

#include <atomic>
#include <list>
#include <string>

class CConnection;
class CLink;

typedef std::list<CLink*> CLinkList;

enum
{
    PROXY_NONE = 0,
    PROXY_SOCKS4 = 1,
    PROXY_SOCKS4A = 2,
    PROXY_SOCKS5 = 3,
};

class CComms
{
public:
    // Throws when the worker's wake-up cannot be made (no descriptor left).
    explicit CComms(int nMaxLinks);
    virtual ~CComms();
    CComms(const CComms&) = delete;
    CComms& operator=(const CComms&) = delete;

    // The connection a new link is to serve; never null. @locality worker thread.
    virtual CConnection* GetConnection() = 0;
    // The link that served pConnection has ended; set bWasOnStack to have the link call the
    // connection's OnLinkClosed next. @locality the ending link's main thread.
    virtual void LinkClosed(CConnection* pConnection, bool& bWasOnStack) = 0;

    // Stops an earlier worker (waiting for it and its links), then starts a new one for host:port.
    // @locality any thread but this manager's worker and link threads, which it would wait for: the
    // only host code that runs on them is the instance's notifications, and the instance refuses
    // these calls from inside its own notifications. A notification of another instance may make
    // them. @locks m_csControl
    void Start(const std::string& strHost, const std::string& strPort);
    // Sets the worker's stop flag, wakes the worker from its waits, and returns at once.
    // @locality any thread; takes no lock, so a notification may call it while a Start or Stop
    // waits for the link that notifies.
    void RequestStop();
    // Sets the stop flag, wakes the worker, and waits without time-out for it and for every link it
    // started: when it returns, none of their threads runs and none of their sockets is open.
    // @locality as Start. @locks m_csControl
    void Stop();
    bool IsStopped() const;
    // Proxy settings for the next Start; only while no worker runs.
    void SetProxy(int nType, std::string strHost, std::string strPort, std::string strUser,
                  std::string strPassword);

    // Process-wide start-up and shut-down, each doing its work once per cycle.
    static void Initialize();
    static void Uninitialize();
    static bool IsInitialized() { return s_bInitialized.load(); }
    // The re-entrant process-wide lock under which start-up, shut-down and instance counting run.
    static CCriticalSection& StartupLock();

protected:
    virtual void Begin() = 0;
    virtual void End() = 0;
    virtual void Run() = 0;

    void ThreadMain();
    // Waits for the main threads of the links that have ended and deletes them.
    // @locality the worker, or a host thread inside Stop; takes m_endedLinks.
    void ReapEndedLinks();

    friend class CLink;

    std::string m_strHost;
    std::string m_strPort;
    CSemaphoreHandle m_linkSlots;
    CThread<CComms> m_thread;
    // Ends the worker's pauses and connect waits when a stop is requested; the worker's wait for a
    // link slot is woken through m_linkSlots. Taken by the worker, or by Start once the old worker
    // is gone.
    quillon_platform::CWakeUp m_workerWake;
    CLocked<CLinkList> m_links;
    // Links whose main thread has given its token back and is closing the socket: moved here from
    // m_links (by splicing, so a link's end never allocates) until someone waits for the thread.
    // Taken after m_links when both are held.
    CLocked<CLinkList> m_endedLinks;
    int m_nProxyType = PROXY_NONE;
    std::string m_strProxyHost;
    std::string m_strProxyPort;
    std::string m_strProxyUser;
    std::string m_strProxyPassword;

private:
    // Serialises Start and Stop of this manager from any number of threads: the worker thread's
    // handle is replaced only while no other control call is inside. Neither this manager's worker
    // nor its link threads take it.
    CCriticalSection m_csControl;

    static std::atomic<bool> s_bInitialized;
};
