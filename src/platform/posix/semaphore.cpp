// The counting semaphore: an eventfd in semaphore mode holds the count the
// waits take from; a shadow count under the record's lock keeps the maximum.
#include "platform/posix/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

OsHandle OsCreateSemaphore(int32_t initialCount, int32_t maximumCount)
{
    if (PosixFaultInjected(OS_FAULT_CREATE_SEMAPHORE)) return nullptr;
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PosixObject *semaphore =
        PosixNewEventfdObject(PosixKind::Semaphore, static_cast<unsigned>(initialCount), EFD_SEMAPHORE);
    if (!semaphore) return nullptr;
    semaphore->count = initialCount;
    semaphore->maximum = maximumCount;
    return semaphore;
}

bool OsReleaseSemaphore(OsHandle handle, int32_t releaseCount, int32_t *previousCount)
{
    PosixObject *semaphore = PosixObjectOfKind(handle, PosixKind::Semaphore);
    if (!semaphore) return false;
    if (releaseCount <= 0) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    int32_t previous;
    {
        std::lock_guard<std::mutex> guard(semaphore->lock);
        if (releaseCount > semaphore->maximum - semaphore->count) {
            OsSetLastError(OS_ERROR_TOO_MANY_POSTS);
            return false;
        }
        // Counted first, posted after: no release can pass the maximum
        // meanwhile, and no wait can take what is not posted yet.
        previous = semaphore->count;
        semaphore->count += releaseCount;
    }
    // Posted outside the lock: the waiter this wakes takes the lock at once
    // (Take), and would only block on us, costing two more switches a job.
    uint64_t add = static_cast<uint64_t>(releaseCount);
    if (write(semaphore->fd, &add, sizeof add) != static_cast<ssize_t>(sizeof add)) {
        int error = errno;
        {
            std::lock_guard<std::mutex> guard(semaphore->lock);
            semaphore->count -= releaseCount;
        }
        PosixSetErrno(error);
        return false;
    }
    if (previousCount) *previousCount = previous;
    return true;
}
