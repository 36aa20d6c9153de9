// Interrupts and terminals for command-line programs, POSIX backend.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace {

int g_interruptPipe[2] = {-1, -1};
OsHandle g_interruptEvent = nullptr;

// Only write() is safe in a signal handler; the thread below turns the byte
// into the event.
void OnInterrupt(int)
{
    const int saved = errno;
    const char byte = 1;
    ssize_t ignored = write(g_interruptPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void *InterruptThread(void *)
{
    for (;;) {
        char byte;
        ssize_t n = read(g_interruptPipe[0], &byte, 1);
        if (n == 1) OsSetEvent(g_interruptEvent);
        else if (n < 0 && errno == EINTR) continue;
        else return nullptr;
    }
}

}  // namespace

bool OsWatchInterrupts(OsHandle event)
{
    if (g_interruptEvent || !event) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (pipe2(g_interruptPipe, O_CLOEXEC) != 0) {
        OsSetLastError(OS_ERROR_GEN_FAILURE);
        return false;
    }
    g_interruptEvent = event;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &InterruptThread, nullptr) != 0) {
        OsSetLastError(OS_ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    pthread_detach(thread);
    struct sigaction action = {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Restarted, so that a read of standard input does not fail with EINTR.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

bool OsColourTerminal(int stream) { return (stream == 1 || stream == 2) && isatty(stream) == 1; }
