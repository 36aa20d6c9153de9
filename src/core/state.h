// The one process-wide record of the library, its result codes and the
// lifecycle operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"
#include "razova/razova.h"

typedef int32_t ResultCode;
typedef PXCompletionCallback CompletionCallback;
typedef PXMonitorCallback MonitorCallback;
typedef PXStatsCallback StatsCallback;

struct Job;

// Text settings: a 1024-byte heap buffer, null until first stored.
enum : size_t { STRING_SETTING_SIZE = 1024 };
typedef char *StringSetting;

struct SubscriberSlot {
    StatsCallback callback;
    int32_t type1Flags;
    int32_t type2Flags;
    char text[1024];
};

struct LibraryState {
    // Parent proxy and compression.
    int32_t parentCompressedPort = -1;
    int32_t parentUncompressedPort = -1;
    uint16_t compression = 1;
    int32_t sslParentPort = 443;
    StringSetting parentHost = nullptr;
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
    StringSetting screenName = nullptr;
    StringSetting clientIp = nullptr;
    StringSetting clientCookie = nullptr;
    StringSetting extraArgument = nullptr;
    StringSetting proxyExePath = nullptr;
    StringSetting proxyDirectory = nullptr;

    // The proxy process.
    OsHandle volatile proxyProcess = nullptr;
    uint32_t proxyProcessId = 0;
    int32_t controlPort = 0;
    uint64_t lastStartTime = 0;
    int32_t cacheSizeMB = 0;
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
    int32_t statDumpMinutes = 30;
    int32_t statCollectionType = 0;
    int32_t statFlags1 = 0;
    int32_t statFlags2 = 0;
    int32_t dumpFreqSetByHost = 0;
    int32_t restartCount = 0;
    int32_t heartbeatFailureCount = 0;
    SubscriberSlot subscribers[100] = {};
    int32_t subscriberCount = 0;

    // Lifecycle and system objects.
    int32_t initCount = 0;
    int32_t initialized = 0;
    int32_t isPrimary = 0;
    OsHandle instanceMutex = nullptr;
    OsHandle jobSemaphore = nullptr;
    OsHandle jobQueueMutex = nullptr;
    Job *queueHead = nullptr;
    Job *queueTail = nullptr;
    OsHandle workerThread = nullptr;
    OsHandle shutdownEvent = nullptr;
    OsHandle clearCacheEvent = nullptr;
    OsHandle saveTimer = nullptr;
    OsHandle dumpTimer = nullptr;

    // Set under the queue lock when the worker has drained the queue for
    // good; from then on EnqueueJob refuses every job. The queue's handles
    // stay open until teardown so that a host thread inside EnqueueJob
    // never uses a closed one.
    std::atomic<int32_t> queueClosed{0};
};

extern LibraryState g_state;

// Guards the fields the exports compare for their immediate answers
// (screenName, parentHost, the parent ports, compression, clientIp,
// cacheSizeMB, statCollectionType, statFlags1, statFlags2, statDumpMinutes):
// taken by the exports while they compare and by the worker whenever it
// stores, replaces or releases one of them.
extern std::mutex g_settingsLock;

// Text settings.
// Copies at most 1023 characters of text into *setting, allocating its
// buffer on first use; false when the buffer cannot be had. Takes the
// settings lock.
bool StoreStringSetting(StringSetting *setting, const char *text);
// Frees the buffer and marks the setting absent. Takes the settings lock.
void ReleaseStringSetting(StringSetting *setting);
// Copies at most 1023 characters and a terminator into a 1024-byte field.
void CopyText1023(char *destination, const char *text);

// The debug log sink: takes a text and writes it nowhere.
void DebugLog(const char *text);
// Test hook, not exported: every DebugLog text is also handed to `hook`.
typedef void (*DebugLogHook)(const char *text);
void SetDebugLogHook(DebugLogHook hook);

// Lifecycle.
bool CreateLibraryResources(int32_t isPrimary);
bool TeardownLibrary();
void ReleaseWorkerResources();
void ReleaseStringSettings();
bool StartWinsock();
bool StartWorker();

extern "C" {
PXResult RAZOVA_CALL PXInitialize(int32_t isPrimary);
PXResult RAZOVA_CALL PXUninitialize(void);
PXResult RAZOVA_CALL PXIsInitialized(void);
}
