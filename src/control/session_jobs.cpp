// The session settings jobs: each stores its new value, sends the proxy a
// configure request carrying it and undoes the change when the proxy does
// not take it. The compared values (texts, ports, compression) change only
// under their lock, so that an export's unchanged test never sees one
// half-way.
#include "control/session_jobs.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "control/messages.h"
#include "control/transport.h"
#include "jobs/handlers.h"
#include "jobs/job.h"
#include "stats/settings_file.h"

uint32_t g_parentProbeWaitMs = 150000;

namespace {

const char BROADCAST_ADDRESS[] = "255.255.255.255";

bool Equals(StringSetting setting, const char *text) { return setting && std::strcmp(setting, text) == 0; }

// The running test: without a proxy the job fails and nothing changes.
bool ProxyRunning(Job *job)
{
    if (Worker().proxyProcess) return true;
    FinishAsyncJob(job, PXR_NOT_RUNNING, 0);
    return false;
}

// A compared text: stored, sent with the standard request, released again
// when the proxy did not take it.
ResultCode SendComparedText(StringSetting ComparedSettings::*field, const char *text)
{
    bool stored;
    {
        LockedSettings settings;
        stored = StoreStringSetting(&((*settings).*field), text);
    }
    ResultCode result = stored ? SendConfigureMessage(CFG_STANDARD) : PXR_FAILED;
    if (result != PXR_OK) {
        LockedSettings settings;
        ReleaseStringSetting(&((*settings).*field));
    }
    return result;
}

// The compared text is already that text.
bool ComparedTextIs(StringSetting ComparedSettings::*field, const char *text)
{
    LockedSettings settings;
    return Equals((*settings).*field, text);
}

// PXSETHOST (probing the parent when the proxy says it failed, and sending
// the set-host request for a first set) and PXSETHOSTNOFIREWALL.
void SetParentHost(Job *job, bool firewall, const char *successText)
{
    const SetHostPayload &p = job->payload.setHost;
    bool unchanged;
    {
        LockedSettings settings;
        unchanged = Equals(settings->parentHost, p.host) && settings->parentCompressedPort == p.compressedPort &&
                    settings->parentUncompressedPort == p.uncompressedPort;
    }
    if (unchanged) return FinishAsyncJob(job, PXR_OK, 0);
    if (!ProxyRunning(job)) return;
    char *resolved = ResolveHost(p.host);
    if (!resolved) return FinishAsyncJob(job, PXR_HOST_UNRESOLVED, 0);

    WorkerState &worker = Worker();
    bool firstSet, stored;
    {
        LockedSettings settings;
        firstSet = settings->parentHost == nullptr;
        stored = StoreStringSetting(&settings->parentHost, p.host);
        settings->parentCompressedPort = p.compressedPort;
        settings->parentUncompressedPort = p.uncompressedPort;
    }
    stored = StoreStringSetting(&worker.parentIp, resolved) && stored;
    ResultCode result = PXR_FAILED;
    if (stored) result = SendConfigureMessage(firewall && firstSet ? CFG_SET_HOST : CFG_STANDARD);
    if (result == PXR_PARENT_FAILED && firewall) {
        ResultCode probed = ProbeParentDirect();
        if (probed != PXR_OK) result = probed;
    }
    if (result == PXR_OK) {
        DebugLog(successText);
    } else {
        // No parent at all afterwards: the next job is a first set again.
        {
            LockedSettings settings;
            ReleaseStringSetting(&settings->parentHost);
            settings->parentCompressedPort = -1;
            settings->parentUncompressedPort = -1;
        }
        ReleaseStringSetting(&worker.parentIp);
        worker.sslParentPort = -1;
    }
    ReleaseMessageText(resolved);
    FinishAsyncJob(job, result, 0);
}

}  // namespace

void ProcessPXSetScreenName(Job *job)
{
    if (!ProxyRunning(job)) return;
    ResultCode result = SendComparedText(&ComparedSettings::screenName, job->payload.text.text);
    if (result == PXR_OK) {
        // The load replaces the in-memory monitor counts with the file's:
        // it may run only once they are saved (or there is no record to
        // keep them), or the older ones would come back.
        result = SaveCountersAndLoadSettings();
    }
    FinishAsyncJob(job, result, 0);
}

void ProcessPXSetHost(Job *job) { SetParentHost(job, true, "ProcessPXSetHost: Success\n"); }

void ProcessSetHostNoFirewall(Job *job) { SetParentHost(job, false, "ProcessSetHostNoFirewall: Success\n"); }

void ProcessPXSetCompression(Job *job)
{
    const uint16_t compression = job->payload.compression.compression;
    if (LockedSettings()->compression == compression) return FinishAsyncJob(job, PXR_OK, 0);
    if (!ProxyRunning(job)) return;
    LockedSettings()->compression = compression;
    ResultCode result = SendConfigureMessage(CFG_STANDARD);
    // Not the earlier value: off is the state that is safe to assume.
    if (result != PXR_OK) LockedSettings()->compression = 0;
    FinishAsyncJob(job, result, 0);
}

void ProcessPXSetClientIP(Job *job)
{
    const char *clientIp = job->payload.text.text;
    if (ComparedTextIs(&ComparedSettings::clientIp, clientIp)) return FinishAsyncJob(job, PXR_OK, 0);
    if (!ProxyRunning(job)) return;
    FinishAsyncJob(job, SendComparedText(&ComparedSettings::clientIp, clientIp), 0);
}

void ProcessPXProcessAtom(Job *job)
{
    const char *cookie = job->payload.text.text;
    WorkerState &worker = Worker();
    if (Equals(worker.clientCookie, cookie)) return FinishAsyncJob(job, PXR_OK, 0);
    if (!ProxyRunning(job)) return;
    ResultCode result =
        StoreStringSetting(&worker.clientCookie, cookie) ? SendConfigureMessage(CFG_STANDARD) : PXR_FAILED;
    if (result != PXR_OK) ReleaseStringSetting(&worker.clientCookie);
    FinishAsyncJob(job, result, 0);
}

void ProcessPXSetSessionProxyInfo(Job *job)
{
    if (!ProxyRunning(job)) return;
    const SessionPayload &p = job->payload.session;
    WorkerState &worker = Worker();
    worker.authSequenceNo = p.sequenceNo;
    worker.parentAddress = OsHostToNet32(p.parentAddress);
    // The most significant byte of the host-order value first.
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", static_cast<unsigned>(p.parentAddress >> 24),
                  static_cast<unsigned>((p.parentAddress >> 16) & 0xFF),
                  static_cast<unsigned>((p.parentAddress >> 8) & 0xFF), static_cast<unsigned>(p.parentAddress & 0xFF));
    bool stored = StoreStringSetting(&worker.parentIp, dotted);
    {
        LockedSettings settings;
        stored = StoreStringSetting(&settings->parentHost, dotted) && stored;
        settings->parentUncompressedPort = p.uncompressedPort;
        settings->parentCompressedPort = p.compressedPort;
    }
    worker.sessionParentUncompressedPort = p.uncompressedPort;
    worker.authSslParentPort = p.sslPort;
    worker.sslParentPort = p.sslPort;
    worker.sessionParentCompressedPort = p.compressedPort;
    worker.authSessionIdLen = p.sessionIdLen;
    worker.authSecretLen = p.secretLen;
    CopyText1023(worker.authSessionId, p.sessionId);
    CopyText1023(worker.authSecret, p.secret);
    ResultCode result = stored ? SendConfigureMessage(CFG_SESSION) : PXR_FAILED;
    // The parent values stay; only the credentials go.
    if (result != PXR_OK) ClearSessionCredentials();
    FinishAsyncJob(job, result, 0);
}

void ClearSessionCredentials()
{
    WorkerState &worker = Worker();
    worker.authSequenceNo = 0;
    worker.parentAddress = 0;
    worker.sessionParentUncompressedPort = 0;
    worker.authSslParentPort = 0;
    worker.sessionParentCompressedPort = 0;
    worker.authSessionIdLen = 0;
    worker.authSecretLen = 0;
    // Wiped whole, not only cut to an empty text.
    std::memset(worker.authSessionId, 0, sizeof worker.authSessionId);
    std::memset(worker.authSecret, 0, sizeof worker.authSecret);
}

bool IsDottedQuad(const char *text)
{
    if (!text || !*text) return false;
    int stops = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == '.') ++stops;
        else if (*p < '0' || *p > '9') return false;
    }
    return stops == 3;
}

char *ResolveHost(const char *host)
{
    char dotted[16];
    const char *result = nullptr;
    if (IsDottedQuad(host)) {
        // The layer reads only what every build reads alike: four decimal
        // parts of 0..255 without leading zeros. The broadcast address
        // cannot be told from a failure by its value, so by its whole text.
        if (OsParseIPv4(host) != OS_INADDR_NONE || std::strcmp(host, BROADCAST_ADDRESS) == 0) result = host;
    } else {
        uint32_t address = 0;
        if (OsResolveHostIPv4(host, &address) && OsFormatIPv4(address, dotted, sizeof dotted)) result = dotted;
    }
    if (!result) return nullptr;
    char *text = new (std::nothrow) char[STRING_SETTING_SIZE];
    if (text) CopyText1023(text, result);
    return text;
}

ResultCode ProbeParentDirect()
{
    const char *parentIp = Worker().parentIp;
    const int32_t port = LockedSettings()->parentCompressedPort;
    if (!parentIp || port == -1) return PXR_FAILED;
    char request[MESSAGE_TEXT_SIZE];
    std::snprintf(request, sizeof request, "HEAD http://%s HTTP/1.1 \r\n\r\n", probeHostName);

    OsSocket socket = OsTcpSocket();
    if (socket == OS_INVALID_SOCKET) return PXR_SOCKET;
    // One deadline for the connect and all the waits: a parent whose accept
    // queue is full, or that trickles its answer, must not hold the worker
    // longer than one that says nothing.
    using Clock = std::chrono::steady_clock;
    const uint32_t waitMs = g_parentProbeWaitMs;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    ResultCode result = PXR_OK;
    if (!OsConnectWithin(socket, OsParseIPv4(parentIp), static_cast<uint16_t>(port & 0xFFFF), waitMs)) {
        result = PXR_PARENT_FAILED;
    } else if (SendAll(request, static_cast<int32_t>(std::strlen(request)), socket) != TRANSPORT_OK) {
        result = PXR_SOCKET;
    } else {
        char answer[MESSAGE_TEXT_SIZE] = {};
        const int limit = static_cast<int>(MESSAGE_TEXT_SIZE - 1);
        int received = 0;
        for (;;) {
            int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            int ready = left > 0 ? OsWaitReadable(socket, static_cast<uint32_t>(left)) : 0;
            if (ready <= 0) {
                result = ready < 0 ? PXR_FAILED : PXR_TIMEOUT;
                break;
            }
            int n = OsRecv(socket, answer + received, limit - received);
            if (n < 0) {
                result = PXR_FAILED;
                break;
            }
            if (n == 0) break;  // the parent closed: it answered
            received += n;
            if (std::strstr(answer, "\r\n\r\n") || received >= limit) break;
        }
    }
    OsCloseSocket(socket);
    return result;
}
