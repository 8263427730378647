// The object interface header compiles on its own, and the program links against the library's
// exported names alone. It creates and releases one instance without a sink.
#include <quillon/quilloncpp.h>

int main()
{
    QuillonFormat format{true, true, 1, 0};
    CQuillon* pInstance = CreateQuillonInstance(nullptr, "", "", &format);
    if (pInstance == nullptr)
        return 1;
    pInstance->SendXMLMessage("<x/>", 4);
    pInstance->Release();
    return 0;
}
