// The job-queueing exports: check the arguments in order, answer at once
// when the value asked for is already in force, else make a job and queue
// it (asynchronous) or wait for it (synchronous).
#include "api/exports.h"

#include <cstring>

#include "jobs/job.h"

namespace {

// Turns calls of the C interface into Job records carrying a type, a payload and, when
// asynchronous, a completion callback. Each export tests Initialized() first and its own arguments
// next, so a refused call allocates no job. Setters with a comparable value then ask InForce and
// may finish through AnswerAtOnce. The others fill the payload and end in QueueAsync, which gives
// the job away, or in RunSyncJob, after which the answer is read from the payload before
// ReleaseJob. The settings in force are only read here, never written.
bool Initialized() { return g_state.lifecycle.initialized.load() != 0; }

// Null is turned away before OsIsExecutableCode is asked, so callers need no null test of their
// own.
bool ValidCallback(const void *callback) { return callback && OsIsExecutableCode(callback); }

// Compares with the values in force under the settings lock, so that a
// handler replacing a text meanwhile is never seen half-way.
template <typename Compare>
bool InForce(Compare compare)
{
    // Lives until compare has returned, so the whole comparison sees one state of the settings.
    // Compare should hand back plain values and keep no pointer into the settings, because their
    // texts may be replaced once this object is gone.
    LockedSettings settings;
    return compare(*settings);
}

// The immediate answer: the value asked for is already in force.
bool AnswerAtOnce(bool unchanged, CompletionCallback callback, int32_t value)
{
    // False tells the caller to go on and queue a job. On true the callback has already run, on
    // the host's own thread and before the export returns; InForce has ended by then, so the host
    // is not called from inside the comparison.
    if (!unchanged) return false;
    if (callback) callback(PXR_OK, value);
    return true;
}

// A setting that is null equals no text, not even an empty one, and never reaches strcmp. The
// comparison is exact, so a host name differing only in case counts as a change.
bool SettingEquals(StringSetting setting, const char *text) { return setting && std::strcmp(setting, text) == 0; }

// A text that travels in a request header must hold no line break: a CR or
// LF would end its line and start headers of the text's own.
bool BreaksHeaderLine(const char *text) { return std::strpbrk(text, "\r\n") != nullptr; }

// Queues an asynchronous job. A refused job gets no callback ever, so the
// host hears of the refusal here.
PXResult QueueAsync(Job *job, CompletionCallback callback)
{
    // Set before EnqueueJob, since the job may be taken up as soon as it is queued. For the same
    // reason a job that was accepted is not touched again here.
    job->callback = callback;
    if (!EnqueueJob(job)) {
        // A refused job still belongs to this function, so it is released here, once; callers must
        // not release it after a PXR_FAILED.
        ReleaseJob(job);
        return PXR_FAILED;
    }
    return PXR_OK;
}

// For jobs whose type says everything: the payload is left as AllocateJob made it.
PXResult QueueAsyncEmpty(JobType type, CompletionCallback callback)
{
    Job *job = AllocateJob(type);
    if (!job) return PXR_FAILED;
    return QueueAsync(job, callback);
}

// The text goes into the payload before the job is queued. Callers check it for null and line
// breaks first, as nothing is checked here.
PXResult QueueAsyncText(JobType type, CompletionCallback callback, const char *text)
{
    Job *job = AllocateJob(type);
    if (!job) return PXR_FAILED;
    CopyText1023(job->payload.text.text, text);
    return QueueAsync(job, callback);
}

// Range checks are the caller's part; the value is queued as it comes.
PXResult QueueAsyncValue(JobType type, CompletionCallback callback, int32_t value)
{
    Job *job = AllocateJob(type);
    if (!job) return PXR_FAILED;
    job->payload.value.value = value;
    return QueueAsync(job, callback);
}

// Shared by the three startup exports, which have refused null texts beforehand; empty ones are
// accepted. The port is left out because PXInitSync has none to give.
void FillStartup(Job *job, const char *extraArgument, const char *proxyExePath, const char *proxyDirectory)
{
    CopyText1023(job->payload.startup.extraArgument, extraArgument);
    CopyText1023(job->payload.startup.proxyExePath, proxyExePath);
    CopyText1023(job->payload.startup.proxyDirectory, proxyDirectory);
}

// Runs a synchronous job whose one answer is a 32-bit value, kept in the
// payload (after the directory text when there is one); the caller's
// variable receives it only on success.
PXResult RunSyncValueJob(JobType type, const char *directory, void *location)
{
    // Location must point to 32 writable bits and is not checked here; the exports refuse null
    // before calling.
    Job *job = AllocateJob(type);
    if (!job) return PXR_FAILED;
    // The answer's place depends on the payload form in use: value.value without a directory,
    // directory.value with one. The choice must match the form the job type's handler writes, or
    // the caller would receive unrelated bytes.
    int32_t *answer = &job->payload.value.value;
    if (directory) {
        CopyText1023(job->payload.directory.directory, directory);
        answer = &job->payload.directory.value;
    }
    ResultCode result = PXR_FAILED;
    // On false there is no answer to read, and the job is neither read nor released here.
    if (!RunSyncJob(job, &result)) return PXR_FAILED;
    // Copied as bytes because location may be an int32_t or, for PXGetDefaultCacheSizeSync, a
    // uint32_t. It has to happen before ReleaseJob, since answer points into the job.
    if (result == PXR_OK) std::memcpy(location, answer, sizeof(int32_t));
    ReleaseJob(job);
    return result;
}

// Common body of the two host setters, which differ in the job type and in whether a valid
// callback is demanded. The order of the checks decides the code returned: an empty host together
// with a bad callback gives PXR_BAD_ARGUMENT, not PXR_BAD_CALLBACK.
PXResult SetHostCommon(PXCompletionCallback callback, const char *host, uint16_t compressedPort,
                       uint16_t uncompressedPort, bool callbackRequired, JobType type)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!host || !*host || BreaksHeaderLine(host)) return PXR_BAD_ARGUMENT;
    if (compressedPort == 0) return PXR_BAD_ARGUMENT;
    if (uncompressedPort == 0) return PXR_BAD_ARGUMENT;
    if (callbackRequired && !ValidCallback(reinterpret_cast<const void *>(callback))) return PXR_BAD_CALLBACK;
    // All three values must match. With the same host and compressed port but another uncompressed
    // port, a job is queued carrying all three.
    bool unchanged = InForce([&](const ComparedSettings &s) {
        return SettingEquals(s.parentHost, host) && s.parentCompressedPort == compressedPort &&
               s.parentUncompressedPort == uncompressedPort;
    });
    if (AnswerAtOnce(unchanged, callback, 0)) return PXR_OK;
    Job *job = AllocateJob(type);
    if (!job) return PXR_FAILED;
    CopyText1023(job->payload.setHost.host, host);
    job->payload.setHost.compressedPort = compressedPort;
    job->payload.setHost.uncompressedPort = uncompressedPort;
    return QueueAsync(job, callback);
}

const char HEX_DIGITS[] = "0123456789ABCDEF";

}  // namespace

// Writes a credential as text. Exactly hexLength bytes are taken as binary and become two
// upper-case hex digits each; any other positive length is copied as it is. Out needs room for
// JOB_TEXT_SIZE bytes, and for 2 * hexLength + 1 if that is more. Null bytes or a length below 1
// leave an empty text.
void ConvertCredential(const uint8_t *bytes, int32_t length, int32_t hexLength, char *out)
{
    out[0] = '\0';
    if (!bytes || length < 1) return;
    if (length == hexLength) {
        for (int32_t i = 0; i < length; ++i) {
            // The high half goes first: the byte 0xAF gives 10 and 15, so "AF". With 12 bytes the
            // digits fill out[0] to out[23] and the terminator goes to out[24].
            out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
            out[2 * i + 1] = HEX_DIGITS[bytes[i] & 0x0F];
        }
        out[2 * length] = '\0';
        return;
    }
    // Length is at least 1 here, so the cast to size_t cannot turn a negative number into a huge
    // one. A longer text is cut to leave room for the terminator.
    size_t n = static_cast<size_t>(length) > JOB_TEXT_SIZE - 1 ? JOB_TEXT_SIZE - 1 : static_cast<size_t>(length);
    std::memcpy(out, bytes, n);
    out[n] = '\0';
}

extern "C" {

// Only null texts are refused, and with PXR_FAILED rather than PXR_BAD_ARGUMENT. The completion
// callback is not required, and firstPort is passed on unchecked.
PXResult RAZOVA_CALL PXStartup(PXCompletionCallback callback, const char *extraArgument, const char *proxyExePath,
                               const char *proxyDirectory, uint16_t firstPort)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!extraArgument || !proxyExePath || !proxyDirectory) return PXR_FAILED;
    Job *job = AllocateJob(JobType::PXSTARTUP);
    if (!job) return PXR_FAILED;
    FillStartup(job, extraArgument, proxyExePath, proxyDirectory);
    job->payload.startup.port = firstPort;
    return QueueAsync(job, callback);
}

PXResult RAZOVA_CALL PXStartupSync(const char *extraArgument, const char *proxyExePath, const char *proxyDirectory,
                                   uint16_t *port)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!extraArgument || !proxyExePath || !proxyDirectory) return PXR_FAILED;
    if (!port) return PXR_FAILED;
    Job *job = AllocateJob(JobType::PXSTARTUPSYNC);
    if (!job) return PXR_FAILED;
    FillStartup(job, extraArgument, proxyExePath, proxyDirectory);
    // The port travels inside the job, so the worker never touches the
    // caller's variable.
    job->payload.startup.port = *port;
    ResultCode result = PXR_FAILED;
    if (!RunSyncJob(job, &result)) return PXR_FAILED;
    // The port is both input and output: the payload's value replaces the caller's only on PXR_OK,
    // and is read before the job is released.
    if (result == PXR_OK) *port = job->payload.startup.port;
    ReleaseJob(job);
    return result;
}

PXResult RAZOVA_CALL PXInitSync(const char *extraArgument, const char *proxyExePath, const char *proxyDirectory)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!extraArgument || !proxyExePath || !proxyDirectory) return PXR_FAILED;
    Job *job = AllocateJob(JobType::PXINITSYNC);
    if (!job) return PXR_FAILED;
    FillStartup(job, extraArgument, proxyExePath, proxyDirectory);
    ResultCode result = PXR_FAILED;
    if (!RunSyncJob(job, &result)) return PXR_FAILED;
    ReleaseJob(job);
    return result;
}

PXResult RAZOVA_CALL PXSetScreenName(PXCompletionCallback callback, const char *screenName)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    // A missing or empty name gives PXR_FAILED, while one with a line break gives
    // PXR_BAD_ARGUMENT; hosts can tell the two apart.
    if (!screenName || !*screenName) return PXR_FAILED;
    if (BreaksHeaderLine(screenName)) return PXR_BAD_ARGUMENT;
    bool unchanged = InForce([&](const ComparedSettings &s) { return SettingEquals(s.screenName, screenName); });
    if (AnswerAtOnce(unchanged, callback, 0)) return PXR_OK;
    return QueueAsyncText(JobType::PXSETSCREENNAME, callback, screenName);
}

PXResult RAZOVA_CALL PXSetHost(PXCompletionCallback callback, const char *host, uint16_t compressedPort,
                               uint16_t uncompressedPort)
{
    return SetHostCommon(callback, host, compressedPort, uncompressedPort, true, JobType::PXSETHOST);
}

PXResult RAZOVA_CALL PXSetHostNoFirewall(PXCompletionCallback callback, const char *host, uint16_t compressedPort,
                                         uint16_t uncompressedPort)
{
    return SetHostCommon(callback, host, compressedPort, uncompressedPort, false, JobType::PXSETHOSTNOFIREWALL);
}

PXResult RAZOVA_CALL PXSetCompression(PXCompletionCallback callback, uint16_t compression)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    // The parameter is 16 bits wide but serves as a switch: 2 is refused rather than taken as on.
    if (compression != 0 && compression != 1) return PXR_BAD_ARGUMENT;
    if (AnswerAtOnce(InForce([&](const ComparedSettings &s) { return s.compression == compression; }), callback, 0))
        return PXR_OK;
    Job *job = AllocateJob(JobType::PXSETCOMPRESSION);
    if (!job) return PXR_FAILED;
    job->payload.compression.compression = compression;
    return QueueAsync(job, callback);
}

PXResult RAZOVA_CALL PXSetClientIP(PXCompletionCallback callback, const char *clientIp)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!clientIp || !*clientIp || BreaksHeaderLine(clientIp)) return PXR_BAD_ARGUMENT;
    if (AnswerAtOnce(InForce([&](const ComparedSettings &s) { return SettingEquals(s.clientIp, clientIp); }), callback,
                     0))
        return PXR_OK;
    return QueueAsyncText(JobType::PXSETCLIENTIP, callback, clientIp);
}

// No setting is compared, so each accepted call queues a job, even when repeated.
PXResult RAZOVA_CALL PXShutdown(PXCompletionCallback callback)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    return QueueAsyncEmpty(JobType::PXSHUTDOWN, callback);
}

PXResult RAZOVA_CALL PXClearCache(PXCompletionCallback callback)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    return QueueAsyncEmpty(JobType::PXCLEARCACHE, callback);
}

PXResult RAZOVA_CALL PXMonitorShutdown(PXCompletionCallback callback)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    return QueueAsyncEmpty(JobType::PXMONITORSHUTDOWN, callback);
}

PXResult RAZOVA_CALL PXGetCacheSizeSync(int32_t *sizeMB)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!sizeMB) return PXR_FAILED;
    // The null directory makes RunSyncValueJob read the answer from payload.value.
    return RunSyncValueJob(JobType::PXGETCACHESIZESYNC, nullptr, sizeMB);
}

PXResult RAZOVA_CALL PXGetStatDumpFreqSync(int32_t *minutes)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!minutes) return PXR_FAILED;
    return RunSyncValueJob(JobType::PXGETSTATDUMPFREQSYNC, nullptr, minutes);
}

PXResult RAZOVA_CALL PXGetMaxCacheSizeSync(const char *directory, int32_t *sizeMB)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!directory) return PXR_FAILED;
    if (!sizeMB) return PXR_FAILED;
    return RunSyncValueJob(JobType::PXGETMAXCACHESIZESYNC, directory, sizeMB);
}

PXResult RAZOVA_CALL PXGetDefaultCacheSizeSync(const char *directory, uint32_t *sizeMB)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!directory) return PXR_FAILED;
    if (!sizeMB) return PXR_FAILED;
    return RunSyncValueJob(JobType::PXGETDEFAULTCACHESIZESYNC, directory, sizeMB);
}

PXResult RAZOVA_CALL PXSetCacheSize(PXCompletionCallback callback, const char *directory, int32_t sizeMB)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!directory) return PXR_FAILED;
    int32_t inForce = 0;
    // Assigns and compares in one expression, so the size is read once, under the lock. inForce is
    // set even when the sizes differ, but AnswerAtOnce passes it to the callback only when they
    // match.
    bool unchanged = InForce([&](const ComparedSettings &s) { return (inForce = s.cacheSizeMB) == sizeMB; });
    if (AnswerAtOnce(unchanged, callback, inForce)) return PXR_OK;
    Job *job = AllocateJob(JobType::PXSETCACHESIZE);
    if (!job) return PXR_FAILED;
    CopyText1023(job->payload.directory.directory, directory);
    // The same field that carries an answer in RunSyncValueJob carries the wanted size here.
    job->payload.directory.value = sizeMB;
    return QueueAsync(job, callback);
}

PXResult RAZOVA_CALL PXConfigureStatCollectionType(PXCompletionCallback callback, int32_t type)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (type != 0 && type != 1) return PXR_BAD_ARGUMENT;
    if (AnswerAtOnce(InForce([&](const ComparedSettings &s) { return type == s.statCollectionType; }), callback, 0))
        return PXR_OK;
    return QueueAsyncValue(JobType::PXCONFIGURESTATCOLLECTIONTYPE, callback, type);
}

PXResult RAZOVA_CALL PXConfigureStats(PXCompletionCallback callback, int32_t kind, int32_t flags)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (kind != 1 && kind != 2) return PXR_BAD_ARGUMENT;
    bool unchanged =
        InForce([&](const ComparedSettings &s) { return flags == (kind == 1 ? s.statFlags1 : s.statFlags2); });
    if (AnswerAtOnce(unchanged, callback, 0)) return PXR_OK;
    Job *job = AllocateJob(JobType::PXCONFIGURESTATS);
    if (!job) return PXR_FAILED;
    job->payload.statsConfig.kind = kind;
    job->payload.statsConfig.flags = flags;
    return QueueAsync(job, callback);
}

PXResult RAZOVA_CALL PXSetStatDumpFreq(PXCompletionCallback callback, int32_t minutes)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    // Both ends are allowed, from one minute to 1440, a full day; 0 and 1441 give
    // PXR_BAD_FREQUENCY, a code of its own.
    if (minutes < 1 || minutes > 1440) return PXR_BAD_FREQUENCY;
    if (AnswerAtOnce(InForce([&](const ComparedSettings &s) { return minutes == s.statDumpMinutes; }), callback, 0))
        return PXR_OK;
    return QueueAsyncValue(JobType::PXSETSTATDUMPFREQ, callback, minutes);
}

PXResult RAZOVA_CALL PXGetStatsBufferSync(char **buffer, int32_t *length)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    if (!buffer || !length) return PXR_FAILED;
    // The buffer is the caller's from here on, whatever the result, and
    // released with the system's ordinary call (see razova.h).
    char *text = static_cast<char *>(OsAllocateHostMemory(JOB_TEXT_SIZE));
    if (!text) return PXR_FAILED;
    // Made an empty text before the caller gets it, so that a job that fails later leaves
    // something readable. *length, in contrast, is written only on success.
    text[0] = '\0';
    *buffer = text;
    Job *job = AllocateJob(JobType::PXGETSTATSBUFFERSYNC);
    if (!job) return PXR_FAILED;
    ResultCode result = PXR_FAILED;
    if (!RunSyncJob(job, &result)) return PXR_FAILED;
    if (result == PXR_OK) {
        // The whole array is copied next, whatever length says, so ending it here guarantees that
        // the caller's text is terminated.
        job->payload.statsBuffer.text[JOB_TEXT_SIZE - 1] = '\0';
        std::memcpy(text, job->payload.statsBuffer.text, JOB_TEXT_SIZE);
        *length = job->payload.statsBuffer.length;
    }
    ReleaseJob(job);
    return result;
}

PXResult RAZOVA_CALL PXGetPeriodicStatsUpdate(PXCompletionCallback callback, PXStatsCallback statsCallback,
                                              int32_t kind, int32_t flags)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    // The statistics callback must be valid, whereas the completion callback is optional. Kind and
    // flags travel on unchecked, unlike in PXConfigureStats.
    if (!ValidCallback(reinterpret_cast<const void *>(statsCallback))) return PXR_BAD_CALLBACK;
    Job *job = AllocateJob(JobType::PXGETPERIODICSTATSUPDATE);
    if (!job) return PXR_FAILED;
    job->payload.periodicStats.statsCallback = statsCallback;
    job->payload.periodicStats.kind = kind;
    job->payload.periodicStats.flags = flags;
    return QueueAsync(job, callback);
}

PXResult RAZOVA_CALL PXMonitorConfig(PXCompletionCallback callback, int32_t restartLimit, int32_t restartWindowSeconds,
                                     int32_t heartbeatIntervalSeconds, int32_t heartbeatFailureLimit,
                                     int32_t responseTimeoutSeconds)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    // Of the five numbers only this one is checked: -1 is accepted, -2 is not.
    if (heartbeatFailureLimit < -1) return PXR_BAD_ARGUMENT;
    Job *job = AllocateJob(JobType::PXMONITORCONFIG);
    if (!job) return PXR_FAILED;
    // Filled by position, so the order here must stay that of the payload's members.
    job->payload.monitorConfig = {restartLimit, restartWindowSeconds, heartbeatIntervalSeconds, heartbeatFailureLimit,
                                  responseTimeoutSeconds};
    return QueueAsync(job, callback);
}

PXResult RAZOVA_CALL PXMonitorStart(PXCompletionCallback callback, PXMonitorCallback monitor)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    // Checked now because the job keeps only the pointer, which is used after this call has
    // returned.
    if (!ValidCallback(reinterpret_cast<const void *>(monitor))) return PXR_BAD_CALLBACK;
    Job *job = AllocateJob(JobType::PXMONITORSTART);
    if (!job) return PXR_FAILED;
    job->payload.monitorStart.monitorCallback = monitor;
    return QueueAsync(job, callback);
}

PXResult RAZOVA_CALL PXSetSessionProxyInfo(PXCompletionCallback callback, int32_t sequenceNo, uint32_t parentAddress,
                                           int32_t uncompressedPort, int32_t sslPort, int32_t compressedPort,
                                           int32_t sessionIdLength, const uint8_t *sessionId, int32_t secretLength,
                                           const uint8_t *secret)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    Job *job = AllocateJob(JobType::PXSetSessionProxyInfo);
    if (!job) return PXR_FAILED;
    SessionPayload &p = job->payload.session;
    p.sequenceNo = sequenceNo;
    p.parentAddress = parentAddress;
    p.uncompressedPort = uncompressedPort;
    p.sslPort = sslPort;
    p.compressedPort = compressedPort;
    // Keeps the length the caller gave, not that of the converted text: 12 bytes are recorded as
    // 12 though sessionId then holds 24 digits. The same goes for secretLen, where 16 bytes become
    // 32 digits.
    p.sessionIdLen = sessionIdLength;
    ConvertCredential(sessionId, sessionIdLength, 12, p.sessionId);
    p.secretLen = secretLength;
    ConvertCredential(secret, secretLength, 16, p.secret);
    // Checked as converted: only a text copied as raw bytes can hold a break.
    if (BreaksHeaderLine(p.sessionId) || BreaksHeaderLine(p.secret)) {
        // The job was never queued, so it must be released here; QueueAsync does that only for
        // jobs it was given.
        ReleaseJob(job);
        return PXR_BAD_ARGUMENT;
    }
    return QueueAsync(job, callback);
}

PXResult RAZOVA_CALL PXProcessAtom(PXCompletionCallback callback, const char *cookie)
{
    if (!Initialized()) return PXR_NOT_INITIALIZED;
    // An empty cookie is accepted, unlike an empty client address or screen name, and nothing is
    // compared with the settings in force.
    if (!cookie || BreaksHeaderLine(cookie)) return PXR_BAD_ARGUMENT;
    return QueueAsyncText(JobType::PXProcessAtom, callback, cookie);
}

}  // extern "C"
