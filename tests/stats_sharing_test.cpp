// The library and a running pxproxy write "zuvkelda.bin" at the same time:
// the library its settings, the proxy its counters every millisecond. Each
// opens the file exclusively, so the record is whole after every write,
// and neither loses the other's change. Between two of the library's writes
// the test asks the proxy for a flush, so that their writes interleave on
// every run, however the scheduler runs the two.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "contract/control_protocol.h"
#include "contract/stats_record.h"
#include "spine_support.h"
#include "stats/settings_file.h"
#include "state_support.h"
#include "test_support.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
int g_completions = 0;
int32_t g_result = -1;

void RAZOVA_CALL OnCompletion(int32_t result, int32_t)
{
    std::lock_guard<std::mutex> held(g_lock);
    ++g_completions;
    g_result = result;
    g_changed.notify_all();
}

// The answer of one request to the proxy, whole; empty when it failed.
std::string Exchange(uint16_t port, const std::string &request)
{
    OsSocket s = OsTcpSocket();
    std::string answer;
    if (s != OS_INVALID_SOCKET && OsConnect(s, OsParseIPv4("127.0.0.1"), port) &&
        OsSend(s, request.c_str(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
        char buffer[4096];
        for (int n; OsWaitReadable(s, 10000) == 1 && (n = OsRecv(s, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
    }
    if (s != OS_INVALID_SOCKET) OsCloseSocket(s);
    return answer;
}

int64_t StatusNumber(const std::string &status, const char *key)
{
    size_t at = status.find(std::string("\n") + key + "=");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + std::strlen(key) + 2);
}

// The file's bytes, read the way its writers open it: alone. Waits while
// one of them holds it.
bool ReadExclusively(const std::string &path, std::string *bytes)
{
    OsHandle file = nullptr;
    if (!test::Eventually([&] { return (file = OsCreateFile(path.c_str(), OS_GENERIC_READ, 0, OS_OPEN_EXISTING, 0)); }))
        return false;
    char buffer[512];
    uint32_t got = 0;
    bool ok = OsReadFile(file, buffer, sizeof buffer, &got);
    OsCloseHandle(file);
    bytes->assign(buffer, got);
    return ok;
}

class StatsSharingTest : public test::LibraryTest {
protected:
    test::ScopedEnvironment flushOften_{"PXPROXY_STATS_FLUSH_MS", "1"};
};

TEST_F(StatsSharingTest, RecordStaysWholeAndNoWriteIsLost)
{
    const uint32_t writes = test::SoakCount(300, 100000);
    const std::string dir = test::NewDir("proxy");
    uint16_t port = test::FreePort();
    ASSERT_EQ(PXR_OK, PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port));
    const std::string path = test::JoinPath(dir, SETTINGS_FILE_NAME);

    // Heartbeats keep the proxy's counters moving, so that it has something
    // to add at nearly every flush.
    struct Traffic {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> answered{0};
        std::thread thread;
        ~Traffic() { End(); }
        void End()
        {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } traffic;
    traffic.thread = std::thread([&traffic, port] {
        while (!traffic.stop.load())
            if (Exchange(port, HEARTBEAT_REQUEST).find("X-HEARTBEAT") != std::string::npos) ++traffic.answered;
    });

    std::string bytes;
    ASSERT_TRUE(ReadExclusively(path, &bytes));
    ASSERT_EQ(STATS_RECORD_BYTES, bytes.size());
    std::string previous = bytes;
    int32_t minutes = static_cast<int32_t>(GetLittle(reinterpret_cast<const uint8_t *>(bytes.data()) + 12, 4));
    uint32_t done = 0, refused = 0;
    int flushes = 0;  // each one asked counts as a control request
    for (uint32_t i = 0; i < writes && !HasFailure(); ++i) {
        const int32_t next = 1 + static_cast<int32_t>(i % 1439);
        const int32_t asked = next == minutes ? next + 1 : next;
        // The library's own write, on its worker as its jobs make it. It
        // fails when the proxy holds the file at that moment, and the file
        // then keeps the old value.
        ResultCode result = PXR_FAILED;
        ASSERT_TRUE(test::OnWorker([&] { result = UpdateSettingInFile(SETTING_STAT_DUMP_MINUTES, asked); }));
        if (result == PXR_OK) {
            minutes = asked;
            ++done;
        } else {
            ++refused;
        }
        // The proxy's write before the library's next: the flush request
        // itself is counted first, so a write that takes it follows this one,
        // be it this flush ("written") or a periodic one that came first
        // ("nothing" left).
        const std::string flush = Exchange(port, "GET http://127.0.0.1/flush HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(flush.find("stats_flush=written") != std::string::npos ||
                    flush.find("stats_flush=nothing") != std::string::npos)
            << "write " << i << ": " << flush;
        ++flushes;

        ASSERT_TRUE(ReadExclusively(path, &bytes)) << "write " << i;
        ASSERT_EQ(STATS_RECORD_BYTES, bytes.size()) << "write " << i;
        const uint8_t *now = reinterpret_cast<const uint8_t *>(bytes.data());
        const uint8_t *was = reinterpret_cast<const uint8_t *>(previous.data());
        ASSERT_EQ(STATS_FILE_MAGIC, GetLittle(now, 4)) << "write " << i;
        ASSERT_EQ(minutes, static_cast<int32_t>(GetLittle(now + 12, 4))) << "write " << i;
        // Fields other than the minutes are as they were; the counters only grow.
        ASSERT_EQ(previous.substr(0, 12), bytes.substr(0, 12)) << "write " << i;
        ASSERT_EQ(previous.substr(16, 20), bytes.substr(16, 20)) << "write " << i;
        for (int k = 0; k < STATS_COUNTER_COUNT; ++k) {
            const uint32_t at = STATS_COUNTERS_OFFSET + 8 * k;
            ASSERT_GE(GetLittle(now + at, 8), GetLittle(was + at, 8)) << "counter " << k << ", write " << i;
        }
        ASSERT_GT(GetLittle(now + STATS_COUNTERS_OFFSET + 8, 8), GetLittle(was + STATS_COUNTERS_OFFSET + 8, 8))
            << "the proxy's write after ours is not in the file, write " << i;
        previous = bytes;
    }
    traffic.End();
    ASSERT_FALSE(HasFailure());

    // Everything the proxy counted is in the file once a flush has written:
    // each control request it answered, the status and the flushes included.
    // A flush may find the periodic one took everything already and write
    // nothing; then it is asked again, and each one asked counts.
    const std::string status = Exchange(port, "GET http://127.0.0.1/status HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(test::Eventually([&] {
        ++flushes;
        return Exchange(port, "GET http://127.0.0.1/flush HTTP/1.0\r\n\r\n").find("stats_flush=written") !=
               std::string::npos;
    }));
    ASSERT_TRUE(ReadExclusively(path, &bytes));
    ASSERT_EQ(STATS_RECORD_BYTES, bytes.size());
    const int64_t control = StatusNumber(status, "heartbeats") + StatusNumber(status, "configures_accepted") +
                            StatusNumber(status, "configures_refused") +
                            StatusNumber(status, "configures_parent_failed") + StatusNumber(status, "status_requests");
    EXPECT_EQ(static_cast<uint64_t>(control + flushes),
              GetLittle(reinterpret_cast<const uint8_t *>(bytes.data()) + STATS_COUNTERS_OFFSET + 8, 8));
    EXPECT_GE(static_cast<uint64_t>(StatusNumber(status, "heartbeats")), traffic.answered.load());
    EXPECT_GT(done, 0u);
    int32_t shutdownBefore = g_completions;
    ASSERT_EQ(PXR_OK, PXShutdown(OnCompletion));
    {
        std::unique_lock<std::mutex> held(g_lock);
        ASSERT_TRUE(g_changed.wait_for(held, std::chrono::seconds(30), [&] { return g_completions > shutdownBefore; }));
    }
    std::printf("library writes %u, refused while the proxy held the file %u; proxy writes %lld\n", done, refused,
                static_cast<long long>(StatusNumber(status, "stats_writes")));
    if (!HasFailure()) test::SoakFigure("concurrent settings-file writes without an invalid record", writes);
}

}  // namespace
