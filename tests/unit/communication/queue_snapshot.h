// A copy of what a connection's message queue holds, front first, taken under the queue's lock.
#pragma once

#include "communication/baseclasses.h"

#include <vector>

inline std::vector<CTransportMsg> QueueSnapshot(CLocked<CMsgQueue>& queue)
{
    std::vector<CTransportMsg> out;
    CLockedPtr<CMsgQueue> pMsgQue(queue);
    for (const CTransportMsg* p : *pMsgQue)
        out.push_back(*p);
    return out;
}
