#pragma once
// Hands out 32-bit ids from a counter that wraps to 0 after a fixed maximum, safe from any thread.
// The registry form keeps the counter in a registry value, read at construction and written back
// on request and at destruction.
#include "communication/threadutils.h"
#include "platform/types.h"

#include <cstddef>

constexpr std::size_t ID_NAME_LENGTH = 256;         // characters, terminator included
constexpr std::size_t REG_ENTRY_NAME_LENGTH = 1024; // characters, terminator included

class CIDCreator
{
public:
    // The counter starts at nStart; the id after nMax is 0. Nothing is persisted.
    CIDCreator(DWORD nStart, DWORD nMax);
    // The counter lives in the value strIDName of the key strRegEntryName. A key that does not exist
    // is created holding nStart; a stored value of exactly 4 bytes becomes the counter. A name too
    // long for its array is reported and cut to fit.
    CIDCreator(const wchar_t* strRegEntryName, const wchar_t* strIDName, DWORD nStart, DWORD nMax);
    // Writes the counter back when it is persisted.
    virtual ~CIDCreator();
    CIDCreator(const CIDCreator&) = delete;
    CIDCreator& operator=(const CIDCreator&) = delete;

    // Advances the counter and returns the new value, writing it first when bPersist is set and the
    // counter is persisted.
    // @locks the counter's lock, held across the registry write.
    DWORD NextId(bool bPersist);

private:
    // @locks the counter's lock must be held.
    void WriteValue(DWORD nValue);

    CLocked<DWORD> m_lastId;
    DWORD m_nMaxId;
    wchar_t m_szIDName[ID_NAME_LENGTH] = {};
    wchar_t m_szRegEntryName[REG_ENTRY_NAME_LENGTH] = {};
};
