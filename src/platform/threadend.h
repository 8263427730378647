#pragma once
// What the library does about host threads that end: by cancellation, which it keeps off for the
// length of every call, or by pthread_exit in a callback on the host's own thread, whose unwinding
// it lets through.
#include <pthread.h>

// For a function with a handler `catch (abi::__forced_unwind&) { throw; }` that lets a thread's end
// pass. That unwinding carries no C++ object, so the handler's reference is bound to null, which the
// undefined-behaviour sanitizer reports although nothing reads through it. Kept out of line: inlined
// into a caller, the function would be checked as the caller is.
#define QUILLON_PASSES_THREAD_END __attribute__((no_sanitize("null"), noinline))

namespace quillon_platform
{
// Keeps the calling thread's cancellation off for one scope and gives the thread back the state it
// had. Every call a host makes into the library holds one: the library waits in joins, polls,
// condition waits, writes and closes, all of them cancellation points, and a cancellation acted on
// there would unwind through destructors that may not throw (the process ends) or through the
// library's catch-all handlers (the process ends too), and would leave an instance half stopped. A
// cancellation that is pending or arrives meanwhile takes effect at the host's first cancellation
// point after the call has returned.
//
// Restoring the state is no cancellation point for the deferred type. A host thread with the
// asynchronous type may call no library at all (only the cancellation calls themselves are safe
// there), so that case is not covered.
class CNoCancellation
{
public:
    CNoCancellation() { (void)::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_nCallerState); }
    ~CNoCancellation() { (void)::pthread_setcancelstate(m_nCallerState, nullptr); }
    CNoCancellation(const CNoCancellation&) = delete;
    CNoCancellation& operator=(const CNoCancellation&) = delete;

private:
    int m_nCallerState = PTHREAD_CANCEL_ENABLE;
};
} // namespace quillon_platform
