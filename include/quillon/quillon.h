/*
 * Quillon C interface.
 *
 * A host creates an instance with Start, connects it to a decoder with Connect, sends XML
 * messages with SendXMLMessage and frees it with Stop. Replies and connection events arrive
 * through the four callbacks given to Start.
 *
 * Threads: the exports may be called from any host thread. Callbacks of one handle never run at
 * the same time. pfnConnected, pfnDisconnected and pfnReceive with a decoder message come on the
 * library's link thread; pfnTimeout on the library's connection thread; pfnReceive with the
 * library's own "not connected" error message on the thread that called SendXMLMessage, before
 * that call returns.
 *
 * Connect and Disconnect of one handle may come from several threads at once and in any order;
 * the library serialises them (a Connect waits for the connection thread of an earlier one).
 *
 * Inside a callback a host may call SendXMLMessage, Disconnect, GetUserParameter and
 * SetUserParameter with the same handle. Stop and Connect with that handle are refused there:
 * made on a thread that is inside a callback of the handle (also through a callback of another
 * handle that it holds), they return at once and change nothing, since both would wait for the
 * thread that is making the callback. The host stops or reconnects the handle later from a thread
 * of its own. Calls with other handles behave as anywhere else.
 *
 * Locks: a host must not hold a lock that any of its callbacks takes while it calls
 * SendXMLMessage, or any other export. When the instance is not logged on (for instance because
 * the link has just gone down), SendXMLMessage delivers the "not connected" reply on the calling
 * thread, and that delivery waits until no other callback of the handle runs; a callback that in
 * turn waits for the host's lock then never returns. For the same reason two handles must not
 * call each other from their callbacks: a call on another handle made inside a callback may wait
 * for that handle's callback in progress (its "not connected" reply, or its Stop, waits for it),
 * and two such callbacks then wait for each other for ever. A host that must act on another handle
 * from a callback hands the work to a thread of its own.
 *
 * Pacing: outgoing messages wait in a queue without limit while the decoder does not read them.
 * A host that sends continuously should pace itself by the decoder's replies. The other way, a
 * slow pfnReceive costs no memory beyond a bound: while more than 32 MiB of received messages
 * wait for it, the library stops reading from the decoder (which TCP then holds back) until they
 * are down to 16 MiB. Nothing is dropped.
 *
 * Stopping: Disconnect and Stop take effect at once, also where a write waits for the decoder to
 * make room. Two things are not cut short: a host name being resolved (the lookup cannot be
 * interrupted, so a stop waits for the resolver; a dotted address never waits), and nothing
 * carries messages still waiting in the outgoing queue when a link stops: they are not sent. A
 * host that needs a command delivered waits for its reply before it disconnects. When Stop
 * returns, every thread of the instance has ended and every socket it opened is closed, so the
 * host may unload the library at once. Once loaded, the library's image stays loaded for the rest
 * of the process (its fork handlers must never go away while a fork runs them): dlclose leaves it
 * mapped, and a later dlopen gets the same one.
 *
 * Processes: a child of fork must not use an instance of its parent, whose threads it does not
 * have; it may start, connect and stop instances of its own.
 *
 * Ending threads: the exports act on no cancellation. Each keeps the calling thread's cancellation
 * disabled until it returns and then restores the caller's state, so a cancellation pending before
 * a call or arriving during it takes effect at the thread's first cancellation point after the call
 * (deferred type, the default; a thread with the asynchronous type must not call the library). The
 * "not connected" reply runs inside SendXMLMessage, with cancellation still disabled. pfnReceive may
 * end the host's thread with pthread_exit inside that reply: the thread ends with the library's locks
 * released, and the handle stays valid for the host's other threads, which may use and stop it. Every
 * other callback runs on a library thread and must return: ending that thread (pthread_exit, or a
 * cancellation) is not allowed.
 *
 * This header compiles as C and as C++.
 */
#ifndef QUILLON_QUILLON_H
#define QUILLON_QUILLON_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUILLON_API __attribute__((visibility("default")))
#else
#define QUILLON_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The settings block given to Start. bOption1 and bOption2 count as true when not 0.
 * nTextFormat 3 makes the library hand its own texts to the host as UTF-16 (little-endian);
 * any other value as 8-bit text. The whole block is sent to the decoder when logging on. */
typedef struct QuillonFormatC
{
    int32_t bOption1;
    int32_t bOption2;
    int32_t nTextFormat;
    int32_t nOption4;
} QuillonFormatC;

/* Opaque instance handle: valid from the return of Start until Stop is called with it. */
typedef void* QuillonHandle;

/* An XML message: data points to length bytes, followed by a zero byte that length does not
 * count (a zero 16-bit unit for the UTF-16 error message). The bytes belong to the library and
 * are valid only during the call. */
typedef void (*QuillonReceiveCallback)(const void* data, size_t length, QuillonHandle handle);
/* A connection event: connected (log-on complete), disconnected (a link ended, also one whose
 * log-on never finished) or timeout (10 connection attempts of one Connect failed). */
typedef void (*QuillonNotifyCallback)(QuillonHandle handle);

/* Creates an idle instance. user and password are NUL-terminated texts, copied; NULL counts as
 * an empty text. When both are non-empty the password is sent as its digest text, otherwise as
 * given. format is copied; NULL counts as a block of zeros. A NULL callback is never called.
 * Returns NULL when the instance cannot be created (no memory, or no file descriptor left for the
 * wake-up that lets Stop end its waits at once); nothing is then left behind. */
QUILLON_API QuillonHandle Start(QuillonReceiveCallback pfnReceive, QuillonNotifyCallback pfnConnected,
                                QuillonNotifyCallback pfnDisconnected, QuillonNotifyCallback pfnTimeout,
                                const char* user, const char* password, const QuillonFormatC* format);

/* Starts connecting to address (host name or dotted IPv4 address) and port (decimal text) and
 * returns at once; the texts are copied. A connection thread still running from an earlier
 * Connect is stopped and waited for first. Reconnects after every lost link until Disconnect,
 * Stop or a timeout. A port text that is not a positive number makes no attempt and no callback;
 * a NULL address or port counts as an empty text. A NULL handle is ignored. Refused inside a
 * callback of the same handle (see above). */
QUILLON_API void Connect(const char* address, const char* port, QuillonHandle handle);

/* Asks the connection thread to stop and returns at once; pfnDisconnected follows when a link was
 * up. Connect may be called again afterwards. A NULL handle is ignored. */
QUILLON_API void Disconnect(QuillonHandle handle);

/* Sends length bytes at data as one XML message; the bytes are copied before the call returns.
 * NULL data with a non-zero length sends nothing. While the instance is not logged on, nothing is
 * sent and pfnReceive receives the library's error message on this thread before the call returns
 * (see Locks above). A NULL handle is ignored. */
QUILLON_API void SendXMLMessage(const void* data, size_t length, QuillonHandle handle);

/* A word the host may keep with the handle; 0 after Start. Read and written atomically.
 * A NULL handle gives 0 or is ignored. */
QUILLON_API uint32_t GetUserParameter(QuillonHandle handle);
QUILLON_API void SetUserParameter(QuillonHandle handle, uint32_t value);

/* Destroys the instance: stops its threads and waits for them to end and for its sockets to be
 * closed. When a link was up, pfnDisconnected comes before Stop returns; no callback comes after.
 * A NULL handle is ignored. Refused inside a callback of the same handle (see above): it returns
 * at once and the handle stays valid.
 * Must not run while another thread is inside an export with the same handle. */
QUILLON_API void Stop(QuillonHandle handle);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_QUILLON_H */
