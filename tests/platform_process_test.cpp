// Processes through the platform layer: failed starts, readiness, opening,
// ending and listing processes. What a started child receives is covered
// with the launch tests (process_start_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Creates the event args[0] (unless "-"), then stays until it is ended.
int HoldHelper(const std::vector<std::string> &args)
{
    OsHandle ready = nullptr;
    // The event is never set: its existence alone is the sign of readiness, so the handle stays
    // open for as long as the helper holds.
    if (!args.empty() && args[0] != "-") ready = OsCreateEvent(true, false, args[0].c_str());
    OsHandle never = OsCreateEvent(true, false, nullptr);
    // Nothing sets this unnamed event, so the helper stays until it is terminated. The 60 s limit
    // keeps it from lingering if a test fails before ending it.
    OsWaitForSingleObject(never, 60000);
    OsCloseHandle(never);
    OsCloseHandle(ready);
    return 0;
}
test::HelperRegistration g_hold("process-hold", &HoldHelper);

// Ends at once without creating an event, for the tests that need a process that finishes by
// itself.
int ExitHelper(const std::vector<std::string> &) { return 0; }
test::HelperRegistration g_exit("process-exit", &ExitHelper);

std::string SelfPath()
{
    char self[OS_PATH_BUFFER];
    EXPECT_TRUE(OsGetExecutablePath(self, sizeof self));
    return self;
}

// Takes over the handle: it is closed here, so callers must not use it afterwards. The wait comes
// between because the process has to be seen ending before its handle goes.
void EndProcess(OsHandle process)
{
    EXPECT_TRUE(OsTerminateProcess(process));
    EXPECT_TRUE(test::WaitProcess(process, 10000));
    EXPECT_TRUE(OsCloseHandle(process));
}

TEST(PlatformProcess, FailedStartsReportTheirCause)
{
    // Starts nonzero, so the 0 checked below proves that the failed start cleared it.
    uint32_t pid = 123;
    std::string missing = test::JoinPath(test::NewDir("bin"), "no-such-program");
    EXPECT_EQ(OsCreateProcess(missing.c_str(), "", nullptr, &pid), nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(pid, 0u);
    char message[256] = "";
    OsFormatErrorMessage(OsGetLastError(), message, sizeof message);
    EXPECT_NE(message[0], '\0');

    // This helper would otherwise start, so the reported error can only come from the injected
    // fault.
    OsInjectFault(OS_FAULT_CREATE_PROCESS, 0, OS_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(test::StartHelper("process-exit", {}), nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_NOT_ENOUGH_MEMORY);
    OsHandle next = test::StartHelper("process-exit", {});  // the fault fires once
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(test::WaitProcess(next, 30000));
    OsCloseHandle(next);
    OsClearFaults();
}

TEST(PlatformProcess, WaitForProcessReady)
{
    // Event names are visible to other processes; the process id keeps parallel runs of this test
    // apart.
    std::string name = "ready-" + std::to_string(OsGetCurrentProcessId());

    // Ready by creating the event, and it is still running.
    OsHandle holder = test::StartHelper("process-hold", {name});
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(OsWaitForProcessReady(holder, name.c_str(), 30000), OS_WAIT_OBJECT_0);
    // Readiness and a finished process both give OS_WAIT_OBJECT_0 above. A zero-timeout wait on
    // the process itself tells them apart: a timeout means it still runs.
    EXPECT_EQ(OsWaitForSingleObject(holder, 0), OS_WAIT_TIMEOUT);
    // Must come before the holder is ended, since the holder is the process that keeps the event.
    OsHandle opened = OsOpenEvent(OS_EVENT_MODIFY_STATE, name.c_str());
    EXPECT_NE(opened, nullptr);
    OsCloseHandle(opened);
    EndProcess(holder);

    // Ready by ending without ever creating it.
    OsHandle quitter = test::StartHelper("process-exit", {});
    ASSERT_NE(quitter, nullptr);
    EXPECT_EQ(OsWaitForProcessReady(quitter, name.c_str(), 30000), OS_WAIT_OBJECT_0);
    EXPECT_EQ(OsWaitForSingleObject(quitter, 0), OS_WAIT_OBJECT_0);
    OsCloseHandle(quitter);

    // Neither: the time runs out.
    OsHandle silent = test::StartHelper("process-hold", {"-"});
    ASSERT_NE(silent, nullptr);
    // The name is the first holder's, so a timeout here also shows that its event went away with
    // it; a leftover one would report ready.
    EXPECT_EQ(OsWaitForProcessReady(silent, name.c_str(), 100), OS_WAIT_TIMEOUT);
    EndProcess(silent);

    // With no process to watch, the answer is a failure and not a timeout, even at zero wait.
    EXPECT_EQ(OsWaitForProcessReady(nullptr, name.c_str(), 0), OS_WAIT_FAILED);
}

TEST(PlatformProcess, OpenedProcessCanBeEndedAndAwaited)
{
    uint32_t pid = 0;
    OsHandle child = test::StartHelper("process-hold", {"-"}, &pid);
    ASSERT_NE(child, nullptr);
    // A second handle to the same process, obtained from the id alone. Ending the process through
    // it must signal both this handle and the one from the start.
    OsHandle opened = OsOpenProcess(pid);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(OsGetProcessId(opened), pid);
    EXPECT_EQ(OsWaitForSingleObject(opened, 0), OS_WAIT_TIMEOUT);
    EXPECT_TRUE(OsTerminateProcess(opened));
    EXPECT_EQ(OsWaitForSingleObject(opened, 10000), OS_WAIT_OBJECT_0);
    EXPECT_TRUE(test::WaitProcess(child, 10000));
    EXPECT_TRUE(OsCloseHandle(opened));
    EXPECT_TRUE(OsCloseHandle(child));
    EXPECT_EQ(OsOpenProcess(0), nullptr);
}

struct Sighting {
    uint32_t pid;
    std::string name;
    // Kept apart from name, so a process listed with an empty name still differs from one not
    // listed.
    bool found = false;
};

// Returning true continues the walk and false stops it, so the search ends at the first match and
// leaves the rest unvisited.
bool FindPid(uint32_t pid, const char *name, void *context)
{
    auto *s = static_cast<Sighting *>(context);
    if (pid != s->pid) return true;
    s->found = true;
    s->name = name;
    return false;
}

// Stops at once: a count above 1 would mean that the walk ignored the answer.
bool CountOne(uint32_t, const char *, void *context)
{
    ++*static_cast<int *>(context);
    return false;
}

TEST(PlatformProcess, ListNamesProcessesByExecutableFileName)
{
    // The helper runs from this same test executable, so one expected name serves for both
    // processes.
    std::string exeName = fs::path(SelfPath()).filename().string();
    uint32_t childPid = 0;
    OsHandle child = test::StartHelper("process-hold", {"-"}, &childPid);
    ASSERT_NE(child, nullptr);
    for (uint32_t pid : {OsGetCurrentProcessId(), childPid}) {
        Sighting s{pid, ""};
        EXPECT_TRUE(OsEnumProcesses(&FindPid, &s));
        EXPECT_TRUE(s.found) << pid;
        EXPECT_EQ(s.name, exeName);
    }
    int visits = 0;
    EXPECT_TRUE(OsEnumProcesses(&CountOne, &visits));
    EXPECT_EQ(visits, 1);  // a visitor's false ends the walk
    EndProcess(child);

    // Four bytes cannot hold the path, and the call must fail instead of handing back a shortened
    // one.
    char tooSmall[4];
    EXPECT_FALSE(OsGetExecutablePath(tooSmall, sizeof tooSmall));
}

}  // namespace
