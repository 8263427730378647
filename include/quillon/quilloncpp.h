// Quillon object interface.
//
// A host implements CQuillonSink, creates an instance with CreateQuillonInstance, drives the
// decoder through the CQuillon it gets back and frees it with Release. The orders of the virtual
// operations of CQuillon and CQuillonSink are binding: hosts are built against them.
#ifndef QUILLON_QUILLONCPP_H
#define QUILLON_QUILLONCPP_H

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define QUILLON_CPP_API __attribute__((visibility("default")))
#else
#define QUILLON_CPP_API
#endif

// The settings block of an instance. nTextFormat 3 makes the library hand its own texts to the
// host as UTF-16 (little-endian); any other value as 8-bit text. The whole block is sent to the
// decoder when logging on.
struct QuillonFormat
{
    bool bOption1;
    bool bOption2;
    std::int32_t nTextFormat;
    std::int32_t nOption4;
};

// The host's notification interface. The host owns it, keeps it alive until the instance is
// released, and deletes it through its own type: it has no virtual destructor.
//
// Calls of one instance never overlap. OnConnected, OnDisconnected and OnReceive with a decoder
// message come on the library's link thread; OnTimeout on its connection thread; OnReceive with
// the library's own "not connected" error message on the thread that called SendXMLMessage,
// before that call returns. Per link: at most one OnConnected, any number of OnReceive, then
// exactly one OnDisconnected. An exception thrown by an operation is caught and dropped by the
// library. Inside an operation the host may send and disconnect on the same instance. Release and
// Connect of that instance are refused there: made on a thread that is inside a notification of
// the instance (also through a notification of another instance that it holds), they return at
// once and change nothing, since both would wait for the thread that is making the notification.
// The host releases or reconnects the instance later from a thread of its own. Deleting the
// instance there cannot be refused, and must not be done. Calls on other instances behave as
// anywhere else.
class CQuillonSink
{
public:
    // One XML message: length bytes at data, followed by a zero byte that length does not count
    // (a zero 16-bit unit for the UTF-16 error message). Valid only during the call.
    virtual void OnReceive(const void* data, std::size_t length) = 0;
    // The log-on of a link succeeded; the instance is ready to send.
    virtual void OnConnected() = 0;
    // A link to the decoder ended, also one whose log-on never finished.
    virtual void OnDisconnected() = 0;
    // Connecting was given up after the 10th failed attempt of one Connect.
    virtual void OnTimeout() = 0;
};

// One Quillon instance. Any host thread may call it; Connect and Disconnect may come from several
// threads at once and in any order, and the library serialises them. Release must not run while
// another thread is inside an operation of the same instance.
//
// Locks: a host must not hold a lock that any of its sink's operations takes while it calls an
// operation of the instance. When the instance is not logged on (for instance because the link
// has just gone down), SendXMLMessage delivers the "not connected" reply on the calling thread, and
// that delivery waits until no other notification of the instance runs; a notification that in
// turn waits for the host's lock then never returns. For the same reason two instances must not
// call each other from their notifications: a call on another instance made inside a notification
// may wait for that instance's notification in progress (its "not connected" reply, or its
// Release, waits for it), and two such notifications then wait for each other for ever. A host that
// must act on another instance from a notification hands the work to a thread of its own.
//
// Pacing: outgoing messages wait in a queue without limit while the decoder does not read them. A
// host that sends continuously should pace itself by the decoder's replies. The other way, a slow
// OnReceive costs no memory beyond a bound: while more than 32 MiB of received messages wait for
// it, the library stops reading from the decoder (which TCP then holds back) until they are down
// to 16 MiB. Nothing is dropped.
//
// Stopping: Disconnect and Release take effect at once, also where a write waits for the decoder
// to make room. Two things are not cut short: a host name being resolved (the lookup cannot be
// interrupted, so a stop waits for the resolver; a dotted address never waits), and nothing carries
// messages still waiting in the outgoing queue when a link stops: they are not sent. A host that
// needs a command delivered waits for its reply before it disconnects. When Release returns, every
// thread of the instance has ended and every socket it opened is closed, so the host may unload
// the library at once. Once loaded, the library's image stays loaded for the rest of the process
// (its fork handlers must never go away while a fork runs them): dlclose leaves it mapped, and a
// later dlopen gets the same one.
//
// Processes: a child of fork must not use an instance of its parent, whose threads it does not
// have; it may create, connect and release instances of its own.
//
// Ending threads: CreateQuillonInstance, the operations and deleting the instance act on no
// cancellation. Each keeps the calling thread's cancellation disabled until it returns and then
// restores the caller's state, so a cancellation pending before a call or arriving during it takes
// effect at the thread's first cancellation point after the call (deferred type, the default; a
// thread with the asynchronous type must not call the library). The "not connected" reply runs
// inside SendXMLMessage, with cancellation still disabled. The sink's OnReceive may end the host's
// thread with pthread_exit inside that reply: the thread ends with the library's locks released, and
// the instance stays for the host's other threads, which may use and release it. Every other
// notification runs on a library thread and must return: ending that thread (pthread_exit, or a
// cancellation) is not allowed.
class CQuillon
{
public:
    virtual ~CQuillon() {}
    // Stops the instance, waits for its threads to end and its sockets to be closed, and deletes it
    // (deleting the instance does the same, but never from inside its own notification). When a
    // link was up, OnDisconnected comes before Release returns; no notification comes after.
    // Refused inside a notification of this instance (see CQuillonSink): it returns at once and
    // the instance stays.
    virtual void Release() = 0;
    // Starts connecting to address (host name or dotted IPv4 address) and port (decimal text) and
    // returns at once; the texts are copied (NULL counts as empty). Reconnects after every lost
    // link until Disconnect, Release or a timeout. Refused inside a notification of this instance
    // (see CQuillonSink).
    virtual void Connect(const char* address, const char* port) = 0;
    // Asks the connection thread to stop and returns at once.
    virtual void Disconnect() = 0;
    // Sends length bytes as one XML message, copied before the call returns. NULL data with a
    // non-zero length sends nothing. While not logged on, nothing is sent and the sink's OnReceive
    // gets the library's error message on this thread (see Locks above).
    virtual void SendXMLMessage(const void* data, std::size_t length) = 0;
};

// Creates an idle instance reporting to sink, which may be NULL (no notifications at all). user
// and password are NUL-terminated texts, copied; NULL counts as an empty text. When both are
// non-empty the password is sent as its digest text. format is copied; NULL counts as a block of
// zeros. Returns NULL when the instance cannot be created (no memory, or no file descriptor left for
// the wake-up that lets Release end its waits at once); nothing is then left behind.
extern "C" QUILLON_CPP_API CQuillon* CreateQuillonInstance(CQuillonSink* sink, const char* user,
                                                           const char* password, const QuillonFormat* format);

#endif // QUILLON_QUILLONCPP_H
