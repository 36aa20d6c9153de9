// The access log's buffer and its writer thread.
#include "access_log.h"

#include <algorithm>

#include "platform/platform.h"
#include "control.h"  // PxUnixNow

namespace {

uint64_t LinesIn(const std::string &text, size_t size)
{
    return static_cast<uint64_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size), '\n'));
}

// Takes all that is queued at once, so that a busy proxy costs one write
// per batch, and writes it with the lock let go.
void Write(PxAccessLog *log)
{
    std::string batch;
    std::unique_lock<std::mutex> held(log->lock);
    for (;;) {
        log->wake.wait(held, [log] { return !log->pending.empty() || log->closing; });
        if (log->pending.empty()) break;
        batch.swap(log->pending);
        const uint64_t lines = log->pendingLines;
        log->pendingLines = 0;
        held.unlock();
        const size_t put = std::fwrite(batch.data(), 1, batch.size(), log->file);
        const bool flushed = std::fflush(log->file) == 0;
        const uint64_t whole = put == batch.size() && flushed ? lines : LinesIn(batch, put);
        log->written += whole;
        log->dropped += lines - whole;
        batch.clear();
        held.lock();
    }
    log->finished = true;
    log->done.notify_all();
}

}  // namespace

PxAccessLog *PxAccessLogOpen(const std::string &path)
{
    auto *log = new PxAccessLog;
    if (path == "-") {
        log->file = stderr;
    } else {
        log->file = OsOpenLogFile(path.c_str(), OS_FILE_FLAG_NO_LINK);
        log->ownsFile = true;
    }
    if (!log->file) {
        delete log;
        return nullptr;
    }
    // Batches are written whole; a stream buffer of its own would only
    // leave bytes for the exit to write, into a pipe that may be stuck.
    std::setvbuf(log->file, nullptr, _IONBF, 0);
    log->writer = std::thread(Write, log);
    return log;
}

void PxAccessLogAdd(PxAccessLog *log, const std::string &line)
{
    {
        std::lock_guard<std::mutex> held(log->lock);
        if (log->closing || log->pending.size() + line.size() + 1 > log->capacity) {
            ++log->dropped;
            return;
        }
        log->pending += line;
        log->pending += '\n';
        ++log->pendingLines;
    }
    log->wake.notify_one();
}

bool PxAccessLogClose(PxAccessLog *log, uint32_t waitMs)
{
    bool ended = false;
    {
        std::unique_lock<std::mutex> held(log->lock);
        log->closing = true;
        log->wake.notify_one();
        ended = log->done.wait_for(held, std::chrono::milliseconds(waitMs), [log] { return log->finished; });
    }
    if (!ended) {
        // Blocked in a write; ending the process ends it.
        log->writer.detach();
        return false;
    }
    log->writer.join();
    if (log->ownsFile) std::fclose(log->file);
    delete log;
    return true;
}

PxAccessNote::PxAccessNote(PxAccessLog *to, uint32_t client) : log(to), began(std::chrono::steady_clock::now())
{
    entry.client = client;
    if (log) entry.unixTime = PxUnixNow();
}

PxAccessNote::PxAccessNote(PxAccessLog *to, uint32_t client, std::string_view method, std::string_view target,
                           std::string_view version)
    : PxAccessNote(to, client)
{
    if (log) entry.request = PxLogRequestLine(method, target, version);
}

PxAccessNote::PxAccessNote(PxAccessLog *to, uint32_t client, std::string_view rawHead) : PxAccessNote(to, client)
{
    if (log) entry.request = PxLogRawRequestLine(rawHead);
}

void PxAccessNote::Answered(int status, uint64_t bodyBytes, const char *result)
{
    entry.status = status;
    entry.bytes = bodyBytes;
    entry.result = result;
}

PxAccessNote::~PxAccessNote()
{
    if (!log) return;
    entry.ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    PxAccessLogAdd(log, PxAccessLine(entry));
}
