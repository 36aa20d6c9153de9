// Fixture of the health monitor's tests: an initialised library, the
// monitor events as the host receives them, and the real proxy.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "spine_support.h"
#include "test_support.h"

namespace test {

typedef std::pair<int32_t, int32_t> MonitorEvent;  // (kind, code)
typedef std::vector<MonitorEvent> MonitorEvents;

const MonitorEvent EXITED{1, 4}, FAILED{1, 0}, MISSED{1, 2}, LIMIT{1, 3}, RESTARTED{0, 1}, MONITOR_FAILED{1, 5};

// The events received so far, in order.
MonitorEvents ReceivedEvents();
// Waits until at least n events were received.
bool WaitForEvents(size_t n, uint32_t timeoutMs = 30000);
// The host's monitor callback of these tests.
void RAZOVA_CALL RecordMonitorEvent(int32_t kind, int32_t code);
// A completion callback, and how often it has been called.
void RAZOVA_CALL RecordCompletion(int32_t result, int32_t value);
int Completions();

class MonitorTest : public LibraryTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The jobs, each awaited; the completion's result (-1: none came).
    int32_t MonitorConfig(int32_t restartLimit, int32_t windowSeconds, int32_t intervalSeconds, int32_t failureLimit,
                          int32_t timeoutSeconds);
    int32_t MonitorStart(uint32_t waitMs = 30000);
    int32_t MonitorShutdown();
    int32_t Shutdown();
    // Starts the real proxy in a new directory; its pid, 0 on failure.
    uint32_t StartProxy();
    // Ends a process by force from outside, as a crash would, and waits for it.
    static bool Kill(uint32_t pid);
    // The StartPX debug texts logged so far.
    static std::vector<std::string> Starts();

    std::string dir_;
    uint16_t port_ = 0;

private:
    // No flush of the proxy's counters holds "zuvkelda.bin" while a test
    // reads or saves it; the library's restarts inherit the environment.
    ScopedEnvironment quietCounters_{"PXPROXY_STATS_FLUSH_MS", "3600000"};
};

}  // namespace test
