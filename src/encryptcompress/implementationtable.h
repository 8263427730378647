#pragma once
// The table of implementation names that each service facade keeps: a name for an index, and an
// index for a name. An index past the table, and a name not in it, give the table's size.
#include <cstring>

template <int N> const char* ImplementationName(const char* const (&szNames)[N], int nIndex)
{
    return nIndex < 0 || nIndex >= N ? "" : szNames[nIndex];
}

// Exact, case-sensitive comparison over the whole name.
template <int N> int ImplementationIndex(const char* const (&szNames)[N], const char* szName)
{
    if (szName == nullptr)
        return N;
    for (int i = 0; i < N; ++i)
        if (std::strcmp(szName, szNames[i]) == 0)
            return i;
    return N;
}
