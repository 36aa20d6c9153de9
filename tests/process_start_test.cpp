// What a started program really receives: its arguments, current directory
// and environment, after the system has passed the command line on (on
// Windows CreateProcess and the child's C run-time, on POSIX the layer's
// own split). A proxy must see the same on both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace {

// args: output file, then the arguments to record. Writes the current
// directory, the variable RAZOVA_START_TEST and each argument, each as
// "<length>:<bytes>" on its own line.
int RecordStart(const std::vector<std::string> &args)
{
    if (args.empty()) return 2;
    std::ofstream out(args[0], std::ios::binary);
    auto put = [&out](const std::string &s) { out << s.size() << ':' << s << '\n'; };
    put(std::filesystem::current_path().string());
    const char *variable = std::getenv("RAZOVA_START_TEST");
    put(variable ? variable : "(unset)");
    for (size_t i = 1; i < args.size(); ++i) put(args[i]);
    return out ? 0 : 1;
}
test::HelperRegistration g_record("record-start", &RecordStart);

struct Started {
    std::string directory;
    std::string variable;
    std::vector<std::string> args;
};

bool ReadRecord(const std::string &path, Started *started)
{
    std::string bytes;
    if (!test::ReadFileBytes(path, &bytes)) return false;
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t colon = bytes.find(':', at);
        if (colon == std::string::npos) return false;
        size_t length = std::stoul(bytes.substr(at, colon - at));
        fields.push_back(bytes.substr(colon + 1, length));
        at = colon + 1 + length + 1;
    }
    if (fields.size() < 2) return false;
    started->directory = fields[0];
    started->variable = fields[1];
    started->args.assign(fields.begin() + 2, fields.end());
    return true;
}

// Starts this binary as the recorder with `tail` after its own arguments;
// the line is led by a space, like the library's proxy command line, unless
// told otherwise.
bool StartRecorder(const std::string &tail, const char *directory, Started *started, bool leadingSpace = true)
{
    std::string out = test::JoinPath(test::NewDir("record"), "start.txt");
    char self[OS_PATH_BUFFER];
    if (!OsGetExecutablePath(self, sizeof self)) return false;
    std::string line = (leadingSpace ? " " : "") + std::string("--helper record-start ") + test::QuoteArg(out) + tail;
    OsHandle child = OsCreateProcess(self, line.c_str(), directory, nullptr);
    if (!child) return false;
    bool ended = test::WaitProcess(child, 30000);
    OsCloseHandle(child);
    return ended && ReadRecord(out, started);
}

TEST(ProcessStart, ChildSeesExactlyTheSplitCommandLine)
{
    const char *tails[] = {
        "",
        R"( -p11523 -S64 -K -P"10.0.0.1" -u"screen name" -d80 -D81 -s443 -l443 -G"" -c1 -Z  -H4242)",
        R"( -G"C:\Program Files\proxy dir\" next)",
        R"( a\\"b c" d\"e f\\\\"g")",
        "\t\"tab\tinside\"\t",
    };
    for (bool leadingSpace : {true, false}) {
        for (const char *tail : tails) {
            Started started;
            ASSERT_TRUE(StartRecorder(tail, nullptr, &started, leadingSpace)) << "tail: [" << tail << "]";
            EXPECT_EQ(OsSplitCommandLine(tail), started.args) << "tail: [" << tail << "] " << leadingSpace;
        }
    }
}

TEST(ProcessStart, ChildGetsTheDirectoryAndTheCallersEnvironment)
{
    ASSERT_TRUE(OsSetEnvironment("RAZOVA_START_TEST", "set by the parent"));
    std::string directory = test::NewDir("proxy dir");
    Started started;
    ASSERT_TRUE(StartRecorder(" x", directory.c_str(), &started));
    EXPECT_TRUE(std::filesystem::equivalent(directory, started.directory)) << directory << " vs " << started.directory;
    EXPECT_EQ("set by the parent", started.variable);
    EXPECT_EQ(std::vector<std::string>{"x"}, started.args);

    // Without a directory the child starts in the caller's.
    ASSERT_TRUE(StartRecorder("", nullptr, &started));
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), started.directory));
}

// A relative program path names the caller's file, also when the child
// starts in another directory: a file of that name there (a decoy that
// would end at once) is neither run nor looked at.
TEST(ProcessStart, RelativeProgramIsTheCallersNotTheChildDirectorys)
{
    namespace fs = std::filesystem;
    char self[OS_PATH_BUFFER];
    ASSERT_TRUE(OsGetExecutablePath(self, sizeof self));
    std::string hostDir = test::NewDir("host"), childDir = test::NewDir("child");
    const char *program = "recorder.exe";
    std::error_code ec;
    fs::create_hard_link(self, test::JoinPath(hostDir, program), ec);
    if (ec) {
        ASSERT_TRUE(fs::copy_file(self, test::JoinPath(hostDir, program), ec)) << ec.message();
    }
    std::string decoy = test::JoinPath(childDir, program);
    ASSERT_TRUE(test::WriteFileBytes(decoy, "#!/bin/sh\nexit 3\n"));
    fs::permissions(decoy, fs::perms::owner_all, ec);

    std::string out = test::JoinPath(test::NewDir("record"), "start.txt");
    std::string line = " --helper record-start " + test::QuoteArg(out) + " relative";
    fs::path before = fs::current_path();
    fs::current_path(hostDir);
    OsHandle child = OsCreateProcess(program, line.c_str(), childDir.c_str(), nullptr);
    fs::current_path(before);
    ASSERT_NE(nullptr, child) << OsGetLastError();
    EXPECT_TRUE(test::WaitProcess(child, 30000));
    OsCloseHandle(child);
    Started started;
    ASSERT_TRUE(ReadRecord(out, &started));
    EXPECT_TRUE(fs::equivalent(childDir, started.directory)) << started.directory;
    EXPECT_EQ(std::vector<std::string>{"relative"}, started.args);
}

}  // namespace
