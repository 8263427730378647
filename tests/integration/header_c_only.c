/* The C interface header compiles as C on its own, and the program links against the library's
 * exported names alone. Run with no arguments it creates and stops one instance. */
#include <quillon/quillon.h>

#include <stdio.h>

static void OnReceive(const void* data, size_t length, QuillonHandle handle)
{
    (void)data;
    (void)handle;
    printf("received %u bytes\n", (unsigned)length);
}

int main(void)
{
    QuillonFormatC format = {0, 1, 1, 0};
    QuillonHandle handle = Start(OnReceive, NULL, NULL, NULL, "", "", &format);
    if (handle == NULL)
        return 1;
    SetUserParameter(handle, 7u);
    SendXMLMessage("<x/>", 4, handle); /* not connected: the error message comes back at once */
    int ok = GetUserParameter(handle) == 7u;
    Stop(handle);
    Stop(NULL);
    return ok ? 0 : 1;
}
