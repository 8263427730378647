#pragma once
// The abstract body compressor behind CCompression. Both operations replace all of out; a failure
// leaves it empty.
#include <string>

class CCompressionImpl
{
public:
    virtual ~CCompressionImpl();

    virtual void Compress(std::string& out, const std::string& in) = 0;
    virtual void Decompress(std::string& out, const std::string& in) = 0;
};
