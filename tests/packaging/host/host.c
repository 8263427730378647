/* A minimal C host: connects to the decoder named on the command line, asks for the code list and
 * waits for it. Exit code 0 when the reply came and the instance ended with one disconnected. */
#define _POSIX_C_SOURCE 200809L

#include <quillon/quillon.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static atomic_int g_nConnected;
static atomic_int g_nDisconnected;
static atomic_int g_nReplies;

/* Library threads. */
static void OnReceive(const void* data, size_t length, QuillonHandle handle)
{
    (void)handle;
    /* A zero byte follows the counted bytes, so the text may be searched as a C string. */
    if (length > 0 && strstr((const char*)data, "<MDCode") != NULL)
        atomic_fetch_add(&g_nReplies, 1);
}
static void OnConnected(QuillonHandle handle)
{
    (void)handle;
    atomic_fetch_add(&g_nConnected, 1);
}
static void OnDisconnected(QuillonHandle handle)
{
    (void)handle;
    atomic_fetch_add(&g_nDisconnected, 1);
}
static void OnTimeout(QuillonHandle handle)
{
    (void)handle;
}

/* Waits up to 30 s for *pCount to reach 1. */
static int WaitFor(atomic_int* pCount)
{
    struct timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 3000; ++i)
    {
        if (atomic_load(pCount) > 0)
            return 1;
        nanosleep(&step, NULL);
    }
    return atomic_load(pCount) > 0;
}

int main(int argc, char** argv)
{
    static const char szRequest[] =
        "<Message version=\"1.0\">\n<Command>\n"
        "<Get item=\"metadata\" information=\"code-list\"/>\n</Command>\n</Message>\n";
    if (argc != 3)
    {
        fprintf(stderr, "usage: c_host ADDRESS PORT\n");
        return 2;
    }
    QuillonFormatC format = {0, 1, 1, 0};
    QuillonHandle handle = Start(OnReceive, OnConnected, OnDisconnected, OnTimeout, "", "", &format);
    if (handle == NULL)
        return 1;
    Connect(argv[1], argv[2], handle);
    int bOK = WaitFor(&g_nConnected);
    if (bOK)
    {
        SendXMLMessage(szRequest, sizeof szRequest - 1, handle);
        bOK = WaitFor(&g_nReplies);
    }
    Stop(handle);
    if (!bOK || atomic_load(&g_nDisconnected) != 1)
    {
        fprintf(stderr, "c_host: connected %d, replies %d, disconnected %d\n", atomic_load(&g_nConnected),
                atomic_load(&g_nReplies), atomic_load(&g_nDisconnected));
        return 1;
    }
    printf("c_host: code list received\n");
    return 0;
}
