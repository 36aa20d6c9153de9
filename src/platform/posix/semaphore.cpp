// The counting semaphore, counted in memory (an eventcount): a release
// while nobody waits costs no system call, and a take that finds a count
// needs none either. The eventfd is only a doorbell for waiters that are
// about to sleep in poll(): a waiter first adds itself to `sleepers`, then
// looks at the count; a release first adds to the count, then rings when it
// sees a sleeper. Both steps are sequentially consistent, so at least one
// side sees the other: no wake-up is lost.
#include "platform/posix/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

OsHandle OsCreateSemaphore(int32_t initialCount, int32_t maximumCount)
{
    if (PosixFaultInjected(OS_FAULT_CREATE_SEMAPHORE)) return nullptr;
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PosixObject *semaphore = PosixNewEventfdObject(PosixKind::Semaphore, 0, 0);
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
    int32_t previous = semaphore->count.load();
    do {
        if (releaseCount > semaphore->maximum - previous) {
            OsSetLastError(OS_ERROR_TOO_MANY_POSTS);
            return false;
        }
    } while (!semaphore->count.compare_exchange_weak(previous, previous + releaseCount));
    if (semaphore->sleepers.load() > 0) PosixRingSemaphore(semaphore);
    if (semaphore->wordWaiters.load() > 0) PosixRingWaiters(semaphore);
    if (previousCount) *previousCount = previous;
    return true;
}

bool PosixTakeSemaphore(PosixObject *semaphore)
{
    int32_t count = semaphore->count.load();
    while (count > 0)
        if (semaphore->count.compare_exchange_weak(count, count - 1)) return true;
    return false;
}

void PosixGiveBackSemaphore(PosixObject *semaphore)
{
    // Never past the maximum: the count was taken a moment ago.
    semaphore->count.fetch_add(1);
    if (semaphore->sleepers.load() > 0) PosixRingSemaphore(semaphore);
    if (semaphore->wordWaiters.load() > 0) PosixRingWaiters(semaphore);
}

void PosixRingSemaphore(PosixObject *semaphore)
{
    uint64_t one = 1;
    // Fails only when the doorbell's counter would overflow: it is rung then.
    (void)!write(semaphore->fd, &one, sizeof one);
}

void PosixAnswerSemaphoreBell(PosixObject *semaphore, bool empty)
{
    uint64_t rung = 0;
    if (empty) (void)!read(semaphore->fd, &rung, sizeof rung);
    // The bell may have been meant for another sleeper as well: while counts
    // are left and someone else may sleep, it rings on for them.
    if (semaphore->count.load() > 0 && semaphore->sleepers.load() > 1) PosixRingSemaphore(semaphore);
}
