// Threads: a pthread and an eventfd written when the thread's function has
// returned. The handle and the running thread share the record: whichever
// lets go last deletes it, so closing the handle of a running thread is safe.
#include "platform/posix/sync.h"
#include "platform/posix/syscalls.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace {

void Delete(PosixObject *thread)
{
    close(thread->fd);
    delete thread;
}

void *ThreadMain(void *argument)
{
    auto *thread = static_cast<PosixObject *>(argument);
    thread->proc(thread->argument);
    {
        // A waiter that woke takes the lock too: everything the thread did
        // happens before what the waiter does next (see OsSetEvent).
        std::lock_guard<std::mutex> guard(thread->lock);
        uint64_t one = 1;
        (void)!write(thread->fd, &one, sizeof one);
    }
    // Last one out: the handle was closed, and the thread detached, already.
    if (thread->threadRefs.fetch_sub(1) == 1) Delete(thread);
    return nullptr;
}

}  // namespace

OsHandle OsCreateThread(OsThreadProc proc, void *argument)
{
    if (PosixFaultInjected(OS_FAULT_CREATE_THREAD)) return nullptr;
    if (!proc) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PosixObject *thread = PosixNewEventfdObject(PosixKind::Thread, 0, 0);
    if (!thread) return nullptr;
    thread->proc = proc;
    thread->argument = argument;
    thread->threadRefs.store(2);
    int rc = SYS_PTHREAD_CREATE(&thread->thread, nullptr, &ThreadMain, thread);
    if (rc != 0) {
        PosixSetErrno(rc);
        Delete(thread);
        return nullptr;
    }
    return thread;
}

void PosixCloseThread(PosixObject *thread)
{
    pthread_t id = thread->thread;  // the record may be gone once we let go
    // A thread whose function has returned may still be running its last
    // instructions, possibly in a library about to be unloaded: join it.
    struct pollfd ended = {thread->fd, POLLIN, 0};
    bool finished = poll(&ended, 1, 0) == 1;
    if (finished) pthread_join(id, nullptr);
    if (thread->threadRefs.fetch_sub(1) == 1) {
        if (!finished) pthread_join(id, nullptr);
        Delete(thread);
    } else {
        pthread_detach(id);
    }
}
