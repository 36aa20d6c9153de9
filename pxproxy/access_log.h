// The access log (-L<file>, PXPROXY_ACCESS_LOG): one line per finished
// exchange. Lines go to a bounded buffer that a writer thread of its own
// empties, so that a slow disk or a full pipe never holds up the loop; a
// line that does not fit is dropped and counted, never waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "web/access_line.h"

// What the buffer may hold: thousands of lines, a few long ones.
const size_t PX_ACCESS_LOG_BUFFER = 1024 * 1024;

struct PxAccessLog {
    std::FILE *file = nullptr;
    bool ownsFile = false;  // not standard error
    size_t capacity = PX_ACCESS_LOG_BUFFER;

    std::mutex lock;  // guards what follows up to the counters
    std::condition_variable wake;
    std::condition_variable done;
    std::string pending;  // whole lines, each with its line feed
    uint64_t pendingLines = 0;
    bool closing = false;   // takes no more lines; the writer ends once empty
    bool finished = false;  // the writer ended

    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> dropped{0};  // the buffer was full, the log closed, or the write failed
    std::thread writer;
};

// Opens the log at path ("-": standard error) for appending, created
// readable by its owner alone and never through a symbolic link planted
// in its place, and starts its writer. Null when the file cannot be
// opened; the system's last error tells why.
PxAccessLog *PxAccessLogOpen(const std::string &path);
// Queues one line (without its line feed). Never waits for the file.
void PxAccessLogAdd(PxAccessLog *log, const std::string &line);
// Writes out what is queued and ends the writer, waiting up to waitMs;
// true when all of it went and the log is released. Otherwise (a pipe
// nobody reads) the writer is left to the process's end, and so is the log.
bool PxAccessLogClose(PxAccessLog *log, uint32_t waitMs);

// One exchange's line, written when the note is destroyed: at the end of
// the exchange, or when the stop ends the loop with the exchange still
// open (a tunnel), so that no exchange goes without its line. Everything
// the line needs is copied in: what the exchange refers to may be gone.
struct PxAccessNote {
    PxAccessLog *log = nullptr;  // null: nothing is written
    PxAccessEntry entry;
    std::chrono::steady_clock::time_point began;

    // client: its IPv4 address in network order.
    PxAccessNote(PxAccessLog *to, uint32_t client, std::string_view method, std::string_view target,
                 std::string_view version);
    // For a head the parser refused: the bytes received.
    PxAccessNote(PxAccessLog *to, uint32_t client, std::string_view rawHead);
    PxAccessNote(const PxAccessNote &) = delete;
    PxAccessNote &operator=(const PxAccessNote &) = delete;
    ~PxAccessNote();
    // What was sent to the client.
    void Answered(int status, uint64_t bodyBytes, const char *result);

private:
    PxAccessNote(PxAccessLog *to, uint32_t client);
};
