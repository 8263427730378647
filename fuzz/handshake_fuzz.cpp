// The log-on reader against arbitrary decoder bytes: reading the server-information message must
// never read past the payload, never size storage by an unchecked count, and succeed only when the
// fields it reports fit in the bytes it was given.
#include "communication/payloadstack.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string payload(reinterpret_cast<const char*>(data), size);
    CInStack in(payload);
    ServerInfoMsg msg;
    in >> msg;
    // The position never leaves the payload, failed or not.
    if (in.Remaining() > size)
        std::abort();
    if (in.IsOK())
    {
        const ServerInfo& info = msg.info;
        const std::size_t nUsed =
            28 + info.strInfo1.size() + info.strInfo2.size() + info.strInfo3.size() + info.strInfo4.size();
        if (nUsed + in.Remaining() != size)
            std::abort();
    }
    return 0;
}
