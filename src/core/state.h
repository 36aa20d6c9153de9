// The one process-wide record of the library and its result codes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "razova/razova.h"

typedef int32_t ResultCode;
typedef PXCompletionCallback CompletionCallback;
typedef PXMonitorCallback MonitorCallback;
typedef PXStatsCallback StatsCallback;

struct Job;

// The named mutex that the primary instance holds while it is initialised.
const char INSTANCE_MUTEX_NAME[] = "Sarvendo";

// Text settings: a 1024-byte heap buffer, null until first stored.
enum : size_t { STRING_SETTING_SIZE = 1024 };
typedef char *StringSetting;

struct SubscriberSlot {
    StatsCallback callback;
    int32_t type1Flags;
    int32_t type2Flags;
    char text[1024];
};

// The settings the exports compare for their immediate answers. Written by
// the worker, read by the exports on any host thread: reach them only
// through a `LockedSettings`, which holds their lock for its scope.
struct ComparedSettings {
    int32_t parentCompressedPort = -1;
    int32_t parentUncompressedPort = -1;
    uint16_t compression = 1;
    StringSetting parentHost = nullptr;
    StringSetting screenName = nullptr;
    StringSetting clientIp = nullptr;
    int32_t cacheSizeMB = 0;
    int32_t statDumpMinutes = 30;
    int32_t statCollectionType = 0;
    int32_t statFlags1 = 0;
    int32_t statFlags2 = 0;
};

// The compared settings with the lock that guards them. Only a
// `LockedSettings` opens it.
class SharedSettings {
    friend class LockedSettings;
    std::mutex lock_;
    ComparedSettings value_;
};

// The worker's own state. Touched only by the worker thread, or by any
// thread while no worker runs (before the worker starts, after it ended);
// reach it through Worker(), which checks that rule in debug builds.
struct WorkerState {
    // Parent proxy (the compared parts are in ComparedSettings).
    int32_t sslParentPort = 443;
    StringSetting parentIp = nullptr;

    // Session credentials.
    int32_t authSequenceNo = 0;
    uint32_t parentAddress = 0;
    int32_t sessionParentUncompressedPort = 0;
    int32_t authSslParentPort = 0;
    int32_t sessionParentCompressedPort = 0;
    int32_t authSessionIdLen = 0;
    char authSessionId[1024] = {};
    int32_t authSecretLen = 0;
    char authSecret[1024] = {};

    // Other user settings.
    StringSetting clientCookie = nullptr;
    StringSetting extraArgument = nullptr;
    StringSetting proxyExePath = nullptr;
    StringSetting proxyDirectory = nullptr;

    // The proxy process.
    OsHandle proxyProcess = nullptr;
    uint32_t proxyProcessId = 0;
    int32_t controlPort = 0;
    // What the last check of the control port's owner learnt; it holds
    // only for the process and port it names.
    OsListenerMemo controlPortOwner;
    // OsGetMonotonicTime of the last successful start (0: none yet), so
    // that the restart window does not follow changes of the wall clock.
    uint64_t lastStartTime = 0;
    int32_t clearCacheOnStart = 0;
    int32_t ppFlag = 0;

    // Health monitor.
    int32_t restartLimit = 5;
    int32_t restartWindowSeconds = 60;
    int32_t heartbeatIntervalSeconds = 30;
    int32_t heartbeatFailureLimit = 2;
    int32_t responseTimeoutSeconds = 4;
    OsHandle monitorTimer = nullptr;
    MonitorCallback monitorCallback = nullptr;
    int32_t rapidRestartCount = 0;
    int32_t heartbeatMissCount = 0;

    // Statistics.
    int32_t dumpFreqSetByHost = 0;
    int32_t restartCount = 0;
    int32_t heartbeatFailureCount = 0;
    SubscriberSlot subscribers[100] = {};
    int32_t subscriberCount = 0;
};

// The queued jobs, oldest first. Changed only while "JobQueueMutex" is held:
// reach them only through a `LockedQueue`.
struct QueueList {
    Job *queueHead = nullptr;
    Job *queueTail = nullptr;
};

// The queue's objects. The two handles are made before the worker starts
// and closed at teardown, after it has ended, so that a host thread inside
// EnqueueJob never uses a closed one.
class QueueState {
public:
    OsHandle jobQueueMutex = nullptr;
    OsHandle jobSemaphore = nullptr;
    // Set when the worker has drained the queue for good; from then on
    // EnqueueJob refuses every job. Atomic: a drain that cannot get the
    // lock still sets it.
    std::atomic<int32_t> queueClosed{0};

private:
    friend class LockedQueue;
    QueueList list_;
};

// Lifecycle and system objects. Written by the host thread inside
// PXInitialize and PXUninitialize; the worker uses the objects between its
// start and its end (the start and the join order those accesses).
// `initialized` and `isPrimary` are read on other threads, hence atomic.
struct LifecycleState {
    int32_t initCount = 0;
    std::atomic<int32_t> initialized{0};
    std::atomic<int32_t> isPrimary{0};
    OsHandle instanceMutex = nullptr;
    OsHandle workerThread = nullptr;
    OsHandle shutdownEvent = nullptr;
    OsHandle clearCacheEvent = nullptr;
    OsHandle saveTimer = nullptr;
};

struct LibraryState {
    SharedSettings settings;   // any thread, through LockedSettings
    WorkerState worker;        // through Worker()
    QueueState queue;          // under "JobQueueMutex"
    LifecycleState lifecycle;  // PXInitialize / PXUninitialize
};

extern LibraryState g_state;

// Holds the settings lock for its scope and gives the compared settings.
// Keep the scope short: the exports wait on it.
class LockedSettings {
public:
    LockedSettings() : guard_(g_state.settings.lock_) {}
    ComparedSettings *operator->() { return &g_state.settings.value_; }
    ComparedSettings &operator*() { return g_state.settings.value_; }

private:
    std::lock_guard<std::mutex> guard_;
};

// How long a queue operation waits for "JobQueueMutex".
enum : uint32_t { QUEUE_LOCK_WAIT_MS = 500 };

// Holds "JobQueueMutex" for its scope when it could be had within waitMs (an
// abandoned one is ours now: the list is used as it stands) and gives the
// queued jobs. Test Held() first. Keep the scope short: every instance on
// the machine waits on the same mutex.
class LockedQueue {
public:
    explicit LockedQueue(uint32_t waitMs = QUEUE_LOCK_WAIT_MS);
    ~LockedQueue();
    LockedQueue(const LockedQueue &) = delete;
    LockedQueue &operator=(const LockedQueue &) = delete;
    bool Held() const { return held_; }
    QueueList *operator->();
    // Teardown only, once neither the worker nor a producer can reach the
    // list: forgets it without the lock, whose mutex is about to close.
    static void Forget();

private:
    bool held_;
};

// The worker's state; in debug builds asserts that the caller is the worker
// thread or that no worker runs.
WorkerState &Worker();
// Marks the calling thread as the worker for the checks of Worker(); the
// worker calls it when it starts (true) and just before it ends (false).
void MarkWorkerThread(bool running);
bool OnWorkerThread();
bool WorkerRunning();

// Text settings.
// Copies at most 1023 characters of text into *setting, allocating its
// buffer on first use; false when the buffer cannot be had. A compared
// setting is stored while its LockedSettings is held.
bool StoreStringSetting(StringSetting *setting, const char *text);
// Frees the buffer and marks the setting absent.
void ReleaseStringSetting(StringSetting *setting);
// Copies at most 1023 characters and a terminator into a 1024-byte field.
void CopyText1023(char *destination, const char *text);

// The debug log sink. Off by default; when RAZOVA_DEBUG_LOG names a file at
// the first text, every text is appended there after a UTC time stamp (and
// handed to an attached debugger on Windows). Texts carry no secrets: their
// writers mask them.
void DebugLog(const char *text);
// How a debug text shows a secret (a credential, the client cookie) of
// `length` characters: by its length alone, "<11 characters>".
std::string SecretForLog(size_t length);
// Test hook, not exported: every DebugLog text is also handed to `hook`.
typedef void (*DebugLogHook)(const char *text);
void SetDebugLogHook(DebugLogHook hook);
