#pragma once
// For host programs that load the library with dlopen and link nothing of it.
#include <dlfcn.h>

#include <cstdio>

namespace qtest_host
{
// Finds an export; says on standard error which one is missing.
template <class T> bool Find(void* pLibrary, const char* szName, T& pfn)
{
    pfn = reinterpret_cast<T>(::dlsym(pLibrary, szName));
    if (pfn == nullptr)
        std::fprintf(stderr, "dlsym %s: %s\n", szName, ::dlerror());
    return pfn != nullptr;
}

// Unloads the library loaded in cycle nCycle; false (said on standard error) when dlclose failed.
// bUnmapped tells whether the library really left the address space. It should not: the library's
// image stays loaded for the life of the process, so that its fork handlers and the locks they
// take never go away, and the next dlopen gets the same image back.
inline bool Unload(void* pLibrary, const char* szLibrary, int nCycle, bool& bUnmapped)
{
    if (::dlclose(pLibrary) != 0)
    {
        std::fprintf(stderr, "cycle %d: dlclose: %s\n", nCycle, ::dlerror());
        return false;
    }
    void* pStill = ::dlopen(szLibrary, RTLD_NOW | RTLD_NOLOAD);
    bUnmapped = pStill == nullptr;
    if (pStill != nullptr)
        ::dlclose(pStill);
    return true;
}
} // namespace qtest_host
