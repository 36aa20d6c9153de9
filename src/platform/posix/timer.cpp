// Waitable timers: a CLOCK_MONOTONIC timerfd; a wait reads it, which
// consumes every expiry so far (a synchronization timer is just signalled
// or not).
#include "platform/posix/sync.h"
#include "platform/posix/syscalls.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool Arm(int fd, uint64_t firstNs, uint64_t periodNs)
{
    itimerspec setting{};
    // An it_value of 0 would disarm the timer: "due now" is 1 ns.
    if (firstNs == 0) firstNs = 1;
    setting.it_value.tv_sec = static_cast<time_t>(firstNs / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(firstNs % 1000000000);
    setting.it_interval.tv_sec = static_cast<time_t>(periodNs / 1000000000);
    setting.it_interval.tv_nsec = static_cast<long>(periodNs % 1000000000);
    if (SYS_CALL(TimerfdSettime, timerfdSettime, fd, 0, &setting, nullptr) == 0) return true;
    PosixSetErrno(errno);
    return false;
}

}  // namespace

OsHandle OsCreateWaitableTimer()
{
    if (PosixFaultInjected(OS_FAULT_CREATE_TIMER)) return nullptr;
    int fd = SYS_CALL(TimerfdCreate, timerfdCreate, CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        PosixSetErrno(errno);
        return nullptr;
    }
    return PosixNewHandle(PosixKind::Timer, fd);
}

bool OsSetWaitableTimer(OsHandle handle, int64_t dueTime, int32_t periodMs)
{
    if (PosixFaultInjected(OS_FAULT_SET_TIMER)) return false;
    PosixObject *timer = PosixObjectOfKind(handle, PosixKind::Timer);
    if (!timer) return false;
    // Checked before any conversion: as unsigned it would be a long period.
    if (periodMs < 0) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    uint64_t first100ns;
    if (dueTime < 0) {
        first100ns = 0 - static_cast<uint64_t>(dueTime);
    } else {
        // An absolute UTC time, made relative: later clock changes are not followed.
        uint64_t now = OsGetSystemTimeAsFileTime();
        first100ns = static_cast<uint64_t>(dueTime) > now ? static_cast<uint64_t>(dueTime) - now : 0;
    }
    uint64_t firstNs = first100ns > UINT64_MAX / 100 ? UINT64_MAX : first100ns * 100;
    return Arm(timer->fd, firstNs, static_cast<uint64_t>(periodMs) * 1000000);
}

bool OsCancelWaitableTimer(OsHandle handle)
{
    PosixObject *timer = PosixObjectOfKind(handle, PosixKind::Timer);
    if (!timer) return false;
    // Cancelling leaves the signalled state alone, but disarming a timerfd
    // drops its expiries: one already due is put back as "due now".
    uint64_t expiries = 0;
    bool due = read(timer->fd, &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries);
    itimerspec off{};
    if (timerfd_settime(timer->fd, 0, &off, nullptr) != 0) {
        PosixSetErrno(errno);
        return false;
    }
    return !due || Arm(timer->fd, 0, 0);
}
