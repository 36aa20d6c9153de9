// Fixtures for tests of the library's spine: an initialised library, a way
// to hold the worker inside a job, and a capture of the debug log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/exports.h"
#include "jobs/job.h"
#include "jobs/worker.h"
#include "test_support.h"
#include "state_support.h"

namespace test {

// The debug log texts since the last ClearDebugLog.
std::vector<std::string> DebugLogTexts();
void ClearDebugLog();
// Waits until `text` has been logged `times` times.
bool WaitForDebugLog(const std::string &text, int times = 1, uint32_t timeoutMs = HANG_MS);

// Parks the worker between two of its waits until ReleaseWorker (which
// does nothing when the worker is not held).
void HoldWorker();
void ReleaseWorker();

// Gives back a PXGetStatsBufferSync buffer as a host does, with the
// system's ordinary call; on Windows also checks that LocalFree takes it.
void ReleaseStatsBuffer(char *buffer);

// An initialised (non-primary) library per test; restores the test hooks.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace test
