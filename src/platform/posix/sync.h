// What the synchronisation files of the POSIX backend share among
// themselves (handles, mutexes, events, semaphores, timers, threads, waits).
#pragma once

#include "platform/posix/object.h"

#include <cstdint>
#include <string>

// The lock file of the runtime directory. Every process creates, opens,
// probes and closes named objects only while holding its flock, so that an
// existence probe never races the last holder's close.
const char *const POSIX_NAMED_LOCK_FILE = ".razova.lock";

// Holds the runtime directory's flock for its lifetime.
struct PosixNamedLock {
    int fd = -1;
    // Blocks until the lock of `directory` is held; false (error set) when
    // the lock file cannot be opened.
    bool Acquire(const std::string &directory);
    ~PosixNamedLock();
};

// The directory part of an object's path.
std::string PosixDirectoryOf(const std::string &path);

// Nanoseconds of CLOCK_MONOTONIC.
int64_t PosixMonotonicNs();

// Kind-specific parts of the waits and of OsCloseHandle.
uint32_t PosixWaitMutex(PosixObject *mutex, uint32_t timeoutMs);
void PosixCloseMutex(PosixObject *mutex);
void PosixCloseNamedEvent(PosixObject *event);
uint32_t PosixWaitWordEvent(PosixObject *event, uint32_t timeoutMs);

// The semaphore's parts of a wait (semaphore.cpp). A waiter adds itself to
// `sleepers` before it looks at the count and stays there until it stops
// waiting. Take: one count, if there is one, without a system call. Ring:
// wakes whoever sleeps on the doorbell. Answer: empties the doorbell that
// poll() found rung (unless it was watched by its edges: `empty` false),
// ringing on for other sleepers when counts are left.
bool PosixTakeSemaphore(PosixObject *semaphore);
// Puts back a count just taken, waking whoever may have missed it.
void PosixGiveBackSemaphore(PosixObject *semaphore);
void PosixRingSemaphore(PosixObject *semaphore);
void PosixAnswerSemaphoreBell(PosixObject *semaphore, bool empty);

// Multiple waits whose in-process members are semaphores sleep on a word of
// the waiting thread (waiter.cpp). The answer is the index taken,
// OS_WAIT_TIMEOUT or OS_WAIT_FAILED; POSIX_WAIT_ELSEWHERE when this way
// cannot serve the set (the caller then polls).
const uint32_t POSIX_WAIT_ELSEWHERE = 0xFFFFFFFEu;
uint32_t PosixWaitOnWord(uint32_t count, PosixObject *const *objects, uint32_t timeoutMs);
// Wakes the threads in a multiple wait on `semaphore`; called after its
// count has been raised.
void PosixRingWaiters(PosixObject *semaphore);
// Takes a member that was found signalled (wait.cpp): consumes what the
// kind consumes; false when another waiter got there first.
bool PosixTakeMember(PosixObject *object);
