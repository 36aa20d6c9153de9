// pxhost as a script or a person drives it: the run mode through its
// standard input and output (readable lines and JSON objects), its end on
// an interrupt, and the one-shot commands' answers and exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "proxy_support.h"
#include "razova/razova.h"
#include "squatter.h"
#include "test_support.h"
#include "web_origin.h"

// POSIX leaves it to the program to declare this. Host::Start copies the test's own environment
// from it.
extern char **environ;

namespace {

// A pxhost with pipes on its standard input and output.
struct Host {
    // -1 means there is no child to kill or reap. Wait sets it back once the child is collected.
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
    // Bytes already read that lie behind the last line handed out. ReadLine looks here before it
    // reads again.
    std::string pending;

    ~Host()
    {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        // A test that stops at a failed assertion still leaves no pxhost behind, and the waitpid
        // keeps it from staying a zombie.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // withErrors: standard error into the same pipe (a session keeps it
    // apart, since its proxy writes there too).
    // env: NAME=VALUE entries that replace or add to the test's environment.
    bool Start(const std::vector<std::string> &args, bool withErrors = false, const std::vector<std::string> &env = {})
    {
        int toChild[2], fromChild[2];
        // Close-on-exec keeps the original pipe ends out of every child. A pxhost that inherited
        // the write end of its own input, or of another Host's, would keep that input from ever
        // ending after CloseInput.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 on 0, 1 and 2 do not carry close-on-exec, so these are what the
        // child keeps of the pipes.
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        if (withErrors) posix_spawn_file_actions_adddup2(&actions, fromChild[1], 2);
        std::vector<std::string> all = {RAZOVA_PXHOST_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // argv points into the strings of all, and envp below into those of vars, so neither
        // vector may change between here and the spawn.
        for (std::string &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> vars = env;
        for (char **e = environ; *e; ++e) {
            std::string name = std::string(*e).substr(0, std::string(*e).find('='));
            bool replaced = false;
            // The '=' belongs to the comparison: an entry "PATH=/x" replaces PATH but leaves a
            // variable PATHS alone. What env does not name is taken over from the test.
            for (const std::string &v : env) replaced = replaced || v.compare(0, name.size() + 1, name + "=") == 0;
            if (!replaced) vars.push_back(*e);
        }
        std::vector<char *> envp;
        for (std::string &v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid, RAZOVA_PXHOST_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. If it kept the write end of fromChild, a read from
        // out would never see the end of the output.
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        if (rc != 0) pid = -1;
        return rc == 0;
    }

    void Send(const std::string &line)
    {
        // The line goes out in a single write that must take all of it. A failed ASSERT returns
        // from Send only, and the test itself goes on.
        std::string text = line + "\n";
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(in, text.data(), text.size()));
    }

    void CloseInput()
    {
        close(in);
        in = -1;
    }

    // The next line of output; false at its end or after 30 s of silence.
    bool ReadLine(std::string *line)
    {
        for (;;) {
            // One read may bring several lines or part of one. Whole lines are served from pending
            // first, and only when it holds none does the loop wait for more. Text without a final
            // line break is never returned.
            size_t end = pending.find('\n');
            if (end != std::string::npos) {
                *line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return true;
            }
            // poll also reports a closed pipe, and the read then gives 0, so the end of the output
            // is noticed at once and not after the 30 s. That limit starts anew with each wait.
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) return false;
            char buffer[4096];
            ssize_t n = read(out, buffer, sizeof buffer);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // Reads up to the first line holding `fragment`; the lines before it go
    // to *skipped.
    bool ReadUntil(const std::string &fragment, std::string *line, std::vector<std::string> *skipped = nullptr)
    {
        // When nothing matches, *line still holds the last line that was read, which the tests
        // print as a hint. The matching line itself does not go to *skipped.
        while (ReadLine(line)) {
            if (line->find(fragment) != std::string::npos) return true;
            if (skipped) skipped->push_back(*line);
        }
        return false;
    }

    // Waits for the end of the process; its exit code, -1 if it did not end
    // normally.
    int Wait()
    {
        int status = 0;
        pid_t done = waitpid(pid, &status, 0);
        // Forgotten once reaped, because the system may give the number to another process, which
        // the destructor would then kill.
        pid = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // All output to the end, and the exit code.
    int Finish(std::string *all)
    {
        // The output is drained before the wait. The other way round, a child with more to say
        // than the pipe holds would block and never end. The text is added to *all, so callers
        // that use one string twice clear it in between.
        std::string line;
        while (ReadLine(&line)) *all += line + "\n";
        return Wait();
    }
};

std::vector<std::string> RunArgs(const std::string &dir, uint16_t port, bool json)
{
    // The cache size is the element at index 6, which RunCacheSize overwrites by that index. An
    // argument put in before it would break that test.
    std::vector<std::string> args = {"run",
                                     "--dir",
                                     dir,
                                     "--port",
                                     std::to_string(port),
                                     "--cache-size",
                                     "32",
                                     "--proxy",
                                     RAZOVA_PXPROXY_PATH,
                                     "--library",
                                     RAZOVA_LIBRARY_PATH};
    if (json) args.push_back("--json");
    return args;
}

// A flat JSON object of strings and numbers, as pxhost writes one per line;
// numbers keep their text. False for anything else.
bool ParseFlatJson(const std::string &text, std::map<std::string, std::string> *out)
{
    // Walks the text once with the index i, which the two lambdas below share and move on. An
    // empty object, a nested one and the words true, false and null all give false, and of two
    // equal keys the later value stays.
    out->clear();
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    // Expects i on the opening quote and leaves it just behind the closing one. A string that is
    // never closed gives false.
    auto string = [&](std::string *s) {
        if (i >= text.size() || text[i] != '"') return false;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\') {
                if (++i >= text.size()) return false;
                char c = text[i];
                if (c == 'u') {
                    if (i + 4 >= text.size()) return false;
                    *s += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else {
                    *s += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
                }
            } else {
                *s += text[i];
            }
        }
        // The loop ends on the closing quote or at the end of the text. Only the quote gives true,
        // and the increment steps over it.
        return i++ < text.size();
    };
    skip();
    if (i >= text.size() || text[i++] != '{') return false;
    for (;;) {
        skip();
        std::string key, value;
        if (!string(&key)) return false;
        skip();
        if (i >= text.size() || text[i++] != ':') return false;
        skip();
        if (i < text.size() && text[i] == '"') {
            if (!string(&value)) return false;
        } else {
            size_t start = i;
            while (i < text.size() &&
                   (std::isdigit(static_cast<unsigned char>(text[i])) || std::strchr("-+.eE", text[i])))
                ++i;
            // No character of a number at all, as with a nested object or the word null.
            if (i == start) return false;
            value = text.substr(start, i - start);
            std::stod(value);
        }
        (*out)[key] = value;
        skip();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        // Behind the closing brace only white space may follow, so a whole line with its line
        // break parses, while a second object after it does not.
        if (i < text.size() && text[i] == '}') return ++i, skip(), i == text.size();
        return false;
    }
}

// One command of a session and what its answer must say, in either form.
struct Step {
    // One table serves both forms: line is used in the run without --json, json in the run with
    // it. The JSON check looks only at the fields named, so the answer may hold more.
    std::string command;
    std::string line;                         // a fragment of the readable answer
    std::map<std::string, std::string> json;  // fields of the JSON answer
};

// The parameter is true for the run with --json and false for readable lines.
class RunSession : public ::testing::TestWithParam<bool> {};

// Commands in, answers out in order; then the proxy ended behind the
// library's back, the monitor's events by name, and a clean end of input.
TEST_P(RunSession, AnswersEachCommandAndReportsTheMonitor)
{
    const bool json = GetParam();
    test::FakeParent parent;
    const std::string pp = std::to_string(parent.port);
    const std::string dir = test::NewDir("run");
    const uint16_t port = test::FreePort();
    Host host;
    ASSERT_TRUE(host.Start(RunArgs(dir, port, json)));

    std::string line;
    std::map<std::string, std::string> object;
    // Takes exactly one line from the host, so an extra or missing line makes the check after it
    // fail: the calls prove the order as well as the content. The line and its parsed object stay
    // behind for closer looks. A field that is absent reads as an empty string.
    auto check = [&](const std::string &readable, const std::map<std::string, std::string> &fields) {
        ASSERT_TRUE(host.ReadLine(&line));
        if (!json) {
            EXPECT_NE(std::string::npos, line.find(readable)) << line;
            return;
        }
        ASSERT_TRUE(ParseFlatJson(line, &object)) << line;
        for (const auto &f : fields) EXPECT_EQ(f.second, object[f.first]) << f.first << " in " << line;
    };

    check("initialised as the primary instance", {{"event", "initialized"}, {"role", "primary"}});
    if (json) {
        // Each event of a session with its time, in UTC.
        EXPECT_EQ(24u, object["time"].size()) << line;
        EXPECT_EQ('Z', object["time"].back()) << line;
        EXPECT_GT(std::stoll(object["time_ms"]), 0) << line;
    }
    check("cache-size: accepted, PXR_OK, size_mb 32", {{"event", "answer"}, {"result", "PXR_OK"}, {"size_mb", "32"}});
    check("started: control port " + std::to_string(port),
          {{"event", "started"}, {"result", "PXR_OK"}, {"port", std::to_string(port)}});
    // The proxy's own command line: the port, the size and the host it watches.
    check(" -p" + std::to_string(port) + " -S32 ", {{"event", "command-line"}});
    // In JSON the command line is taken from its parsed field, where escapes are already undone.
    // In the readable form the whole line is searched.
    const std::string commandLine = json ? object["command_line"] : line;
    EXPECT_NE(std::string::npos, commandLine.find(RAZOVA_PXPROXY_PATH)) << commandLine;
    // -H must carry the pid of the pxhost started here, since that is the host the proxy is to
    // watch.
    EXPECT_NE(std::string::npos, commandLine.find(" -H" + std::to_string(host.pid))) << commandLine;
    check("monitor on: accepted, PXR_OK", {{"command", "monitor on"}, {"result", "PXR_OK"}});

    // Accepted and refused commands are mixed, and a refusal must not end the session. The lengths
    // can be counted in the input: "s3cret-value" has 12 characters, and the 24 and 32 hex digits
    // of the session command are 12 and 16 bytes.
    const Step steps[] = {
        {"screen-name alice smith",
         "screen-name: accepted, PXR_OK name=\"alice smith\"",
         {{"command", "screen-name"}, {"result", "PXR_OK"}, {"name", "alice smith"}}},
        {"compression 7", "compression: refused, PXR_BAD_ARGUMENT", {{"result", "PXR_BAD_ARGUMENT"}, {"code", "15"}}},
        {"host 127.0.0.1 " + pp + " " + pp, "host: accepted, PXR_OK", {{"command", "host"}, {"result", "PXR_OK"}}},
        {"host 127.0.0.1 0 1", "host: refused, PXR_BAD_ARGUMENT", {{"result", "PXR_BAD_ARGUMENT"}}},
        {"client-ip", "error: client-ip IP", {{"event", "error"}}},
        {"cookie s3cret-value", "cookie: accepted, PXR_OK cookie_chars=12", {{"cookie_chars", "12"}}},
        {"session 4 127.0.0.1 " + pp + " " + pp + " " + pp +
             " 0102030405060708090A0B0C 000102030405060708090A0B0C0D0E0F",
         "session: accepted, PXR_OK",
         {{"result", "PXR_OK"}, {"session_id_bytes", "12"}, {"secret_bytes", "16"}}},
        {"frobnicate", "error: unknown command frobnicate", {{"event", "error"}}},
    };
    // Each command is sent only after the answer to the one before was read, so every answer
    // belongs to its command.
    for (const Step &s : steps) {
        host.Send(s.command);
        check(s.line, s.json);
    }

    host.Send("status");
    ASSERT_TRUE(host.ReadLine(&line));
    // The cookie by its length only; the session credentials as the proxy counts them.
    EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
    std::string pid;
    if (json) {
        ASSERT_TRUE(ParseFlatJson(line, &object)) << line;
        EXPECT_EQ("status", object["event"]);
        EXPECT_EQ("alice smith", object["screen_name"]);
        // The same values as sent above, now counted as the proxy holds them: the cookie's 12
        // characters, and the session id by its 24 hex digits, not by its 12 bytes.
        EXPECT_EQ("12", object["client_cookie_chars"]);
        EXPECT_EQ("24", object["auth_session_id_chars"]);
        EXPECT_EQ("session", object["configure_form"]);
        pid = object["pid"];
        // The parser keeps numbers and strings both as text, so the raw line is searched to see
        // that the pid stands without quotes.
        EXPECT_NE(std::string::npos, line.find("\"pid\":" + pid + ",")) << "a number: " << line;
    } else {
        for (const char *item : {"screen_name=\"alice smith\"", "client_cookie_chars=12", "auth_session_id_chars=24",
                                 "auth_secret_chars=32", "configure_form=session"})
            EXPECT_NE(std::string::npos, line.find(item)) << item << " in " << line;
        // The blank in front keeps a longer name that ends in "pid=" from matching. The number
        // begins 5 characters on and runs to the next blank.
        size_t at = line.find(" pid=");
        ASSERT_NE(std::string::npos, at) << line;
        pid = line.substr(at + 5, line.find(' ', at + 5) - at - 5);
    }
    // Checked before the kill below: a pid of 0 would send the signal to the test's own process
    // group.
    ASSERT_GT(std::stoi(pid), 0) << line;

    // The proxy dies: the monitor reports it and starts another.
    ASSERT_EQ(0, kill(std::stoi(pid), SIGKILL));
    check("monitor: PROXY_EXITED (fault)", {{"event", "monitor"}, {"name", "PROXY_EXITED"}, {"kind", "fault"}});
    check("monitor: PROXY_FAILED (fault)", {{"name", "PROXY_FAILED"}, {"code", "0"}});
    check("monitor: PROXY_RESTARTED (recovery)", {{"name", "PROXY_RESTARTED"}, {"kind", "recovery"}});

    host.Send("stats");
    ASSERT_TRUE(host.ReadLine(&line));
    if (json) {
        ASSERT_TRUE(ParseFlatJson(line, &object)) << line;
        EXPECT_EQ("stats", object["event"]);
        // Only the presence of each figure is checked, with count, because reading it with []
        // would create it.
        for (const char *figure :
             {"restarts", "heartbeat_failures", "compression_savings", "bytes_saved", "cache_hit_ratio"})
            EXPECT_EQ(1u, object.count(figure)) << figure << " in " << line;
    } else {
        EXPECT_EQ(0u, line.find("stats: restarts=")) << line;
        EXPECT_NE(std::string::npos, line.find(" cache_hit_ratio=")) << line;
    }

    // The end of input is the wish to end the session. The three answers after it come in this
    // order, and nothing may follow them.
    host.CloseInput();
    check("shutting down", {{"event", "ending"}, {"reason", "input"}});
    check("shutdown: accepted, PXR_OK", {{"command", "shutdown"}, {"result", "PXR_OK"}});
    check("uninitialised", {{"event", "uninitialized"}});
    std::string rest;
    EXPECT_EQ(0, host.Finish(&rest)) << rest;
    EXPECT_EQ("", rest);
    // Status gives an empty map once nothing answers on the port. The proxy meant here is the one
    // that the monitor started after the kill.
    EXPECT_TRUE(test::Eventually([&] { return test::Status(port).empty(); })) << "a proxy still answers";
}

// Names the two runs "Lines" and "Json" in the test output instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Forms, RunSession, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Json" : "Lines"; });

TEST(RunInterrupt, ShutsTheSessionDown)
{
    // Every signal gets a directory, a port and a host of its own, so that the counters read at
    // the end come from this run alone.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string dir = test::NewDir("interrupt" + std::to_string(sig));
        const uint16_t port = test::FreePort();
        Host host;
        ASSERT_TRUE(host.Start(RunArgs(dir, port, false)));
        std::string line;
        // Reading up to this line clears the start's output away, so the next line the host writes
        // must be the one about the interrupt.
        ASSERT_TRUE(host.ReadUntil("monitor on:", &line)) << line;
        // What the proxy has counted so far of counter 1 (its control
        // requests), which only its last flush, at the shutdown, writes.
        const std::map<std::string, std::string> counted = test::Status(port);
        ASSERT_FALSE(counted.empty());
        int64_t controlRequests = 0;
        // Adds up the status fields that make up the counter. at() throws when one is missing, so
        // a renamed field fails the test instead of counting as 0.
        for (const char *key :
             {"heartbeats", "configures_accepted", "configures_refused", "configures_parent_failed", "status_requests"})
            controlRequests += std::stoll(counted.at(key));
        ASSERT_EQ(0, kill(host.pid, sig));
        ASSERT_TRUE(host.ReadLine(&line));
        EXPECT_EQ("interrupted: shutting down", line) << "signal " << sig;
        std::string rest;
        EXPECT_EQ(0, host.Finish(&rest)) << "signal " << sig;
        EXPECT_NE(std::string::npos, rest.find("shutdown: accepted, PXR_OK")) << rest;
        // Asked once, without retries: by the time the host has ended, its proxy must already be
        // gone.
        EXPECT_TRUE(test::Status(port).empty()) << "the proxy outlived its host's shutdown";
        std::string record;
        ASSERT_TRUE(test::ReadFileBytes(test::JoinPath(dir, "zuvkelda.bin"), &record));
        // Makes sure that the copy below stays inside the record, since it reads the eight bytes
        // from offset 44.
        ASSERT_LE(140u, record.size());
        int64_t written = 0;
        // Copied with memcpy, because offset 36 + 8 = 44 is no multiple of 8 and reading through a
        // cast pointer could be misaligned.
        std::memcpy(&written, record.data() + 36 + 8, sizeof written);
        // Not an equality: further control requests may be counted between the status above and
        // the shutdown. Fewer than counted there would mean that the last flush was lost.
        EXPECT_LE(controlRequests, written) << "signal " << sig << ": counters lost at the shutdown";
    }
}

struct OneShotCase {
    std::vector<std::string> args;
    // In the table below 2 stands for a command line that is wrong, 3 for a library that cannot be
    // loaded, 4 for a status that finds no proxy to report on, and 1 for a directory that does not
    // exist.
    int exitCode;
    std::string output;  // a fragment of standard output and error
};

TEST(OneShot, AnswersAndExitCodes)
{
    const std::string dir = test::NewDir("oneshot");
    const std::string lib = RAZOVA_LIBRARY_PATH, proxy = RAZOVA_PXPROXY_PATH;
    const std::string missing = test::JoinPath(dir, "missing");
    // A proxy of the test's own, with a cookie that status must not show.
    test::Proxy running;
    // The cookie "cookie-secret" has 13 characters, the figure that two of the cases look for. The
    // loop checks that the text itself appears in no output.
    ASSERT_TRUE(test::Start(&running, test::NewDir("proxy"), " -acookie-secret -uviewer"));
    const std::string runningPort = std::to_string(running.port);
    const std::string freePort = std::to_string(test::FreePort());
    // A stranger on a port: status must ask it nothing.
    test::Squatter squatter;
    ASSERT_TRUE(test::StartSquatter(&squatter, test::FreePort()));
    const std::string squatterPort = std::to_string(squatter.port);
    const std::string otherProxy = test::JoinPath(test::NewDir("elsewhere"), "pxproxy");
    // The same program under another path, to show that status compares where the program lies and
    // not only its name.
    std::filesystem::copy_file(RAZOVA_PXPROXY_PATH, otherProxy);

    const OneShotCase cases[] = {
        {{"cache-info", dir, "--library", lib}, 0, "current_mb=0 maximum_mb="},
        {{"cache-info", dir, "--library", lib, "--json"}, 0, "{\"event\":\"cache-info\",\"result\":\"PXR_OK\""},
        {{"stats", dir, "--library", lib}, 0, "none enabled"},
        {{"clear-cache", dir, "--library", lib, "--proxy", proxy}, 0, "clear-cache: PXR_OK"},
        // The cause by its system text, and with --json as an object on standard output.
        {{"cache-info", missing, "--library", lib}, 1, "pxhost: " + missing + ": No such file or directory"},
        {{"stats", missing, "--library", lib, "--json"},
         1,
         "{\"event\":\"error\",\"message\":\"" + missing + ": No such file or directory\""},
        {{"status", "--port", freePort, "--json"}, 4, "{\"event\":\"error\",\"message\":\"nothing listens on"},
        {{"status", dir}, 4, "no pxhost run records a proxy in " + dir},
        {{"cache-info", dir, "--library", test::JoinPath(dir, "no-library.so")}, 3, "cannot load the RAZova library"},
        {{"status", "--port", runningPort}, 0, "screen_name=viewer\n"},
        {{"status", "--port", runningPort}, 0, "client_cookie_chars=13\n"},
        // Figures as JSON numbers, a person's texts as texts.
        {{"status", "--port", runningPort, "--json"}, 0, "\"client_cookie_chars\":13,"},
        {{"status", "--port", runningPort, "--json"}, 0, "\"screen_name\":\"viewer\""},
        {{"status", "--port", freePort}, 4, "nothing listens on 127.0.0.1:" + freePort},
        {{"status", "--port", squatterPort}, 4, "control port held by another process"},
        {{"status", "--port", runningPort, "--proxy", lib}, 4, "control port held by another process"},
        // A pxproxy of the same name elsewhere is not the one that holds the port.
        {{"status", "--port", runningPort, "--proxy", otherProxy}, 4, "control port held by another process"},
        {{"run", "--dir"}, 2, "--dir needs a value"},
        {{"run", "--dir", dir, "--metrics", "10.1.2.3:9100"}, 2, "--metrics needs 127.0.0.1:PORT"},
        {{"run", "--dir", dir, "--dashboard", "127.0.0.1:0"}, 2, "--dashboard needs 127.0.0.1:PORT"},
        {{"cache-info"}, 2, "the proxy directory is missing"},
        {{"stats", dir, "--frob"}, 2, "unexpected --frob"},
        {{"status", "--port", "0"}, 2, "--port needs a port from 1 to 65535"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{}, 2, "a command is missing"},
        {{"--version"}, 0, "pxhost " + std::to_string(RAZOVA_VERSION_MAJOR) + "."},
        {{"status", "--help"}, 0, "exit codes:"},
        {{"run", "--help"}, 0, "screen-name NAME"},
    };
    for (const OneShotCase &c : cases) {
        std::string command;
        for (const std::string &a : c.args) command += " " + a;
        Host host;
        // Standard error goes into the same pipe, so a case need not say on which of the two its
        // text appears.
        ASSERT_TRUE(host.Start(c.args, true)) << command;
        host.CloseInput();
        std::string output;
        EXPECT_EQ(c.exitCode, host.Finish(&output)) << command << "\n" << output;
        EXPECT_NE(std::string::npos, output.find(c.output)) << command << "\n" << output;
        EXPECT_EQ(std::string::npos, output.find("cookie-secret")) << command;
        // Only the first line is parsed, since the pipe also carries standard error. Cases that
        // fail are matched by their fragment alone.
        if (c.exitCode == 0 && command.find("--json") != std::string::npos) {
            std::map<std::string, std::string> object;
            EXPECT_TRUE(ParseFlatJson(output.substr(0, output.find('\n')), &object)) << output;
        }
    }
    EXPECT_TRUE(test::Stop(&running));
    int connections = 0;
    std::string bytes;
    ASSERT_TRUE(test::StopSquatter(&squatter, &connections, &bytes));
    // Just one case aims at the squatter's port. It may connect to learn that the port is taken,
    // but must send nothing, since the holder is not a pxproxy.
    EXPECT_EQ(1, connections);
    EXPECT_EQ("", bytes);
}

// Every entry of a directory with its bytes, to see that nothing changed.
std::map<std::string, std::string> Contents(const std::string &dir)
{
    // Keyed by file name, so an added, a removed and a changed file each make two maps differ. It
    // does not go down into subdirectories, and times and permissions are not compared.
    std::map<std::string, std::string> all;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::string bytes;
        test::ReadFileBytes(entry.path().string(), &bytes);
        all[entry.path().filename().string()] = bytes;
    }
    return all;
}

int RunToEnd(const std::vector<std::string> &args, std::string *output, const std::vector<std::string> &env = {})
{
    Host host;
    // -2 tells a pxhost that could not be started from one that ended abnormally, for which Finish
    // gives -1.
    if (!host.Start(args, true, env)) return -2;
    host.CloseInput();
    return host.Finish(output);
}

TEST(Queries, LeaveTheDirectoryAsTheyFoundIt)
{
    const std::string lib = RAZOVA_LIBRARY_PATH, proxy = RAZOVA_PXPROXY_PATH;
    const std::string fresh = test::NewDir("fresh"), used = test::NewDir("used");
    std::string output;
    // clear-cache is no query: it leaves a settings file to compare against.
    ASSERT_EQ(0, RunToEnd({"clear-cache", used, "--library", lib, "--proxy", proxy}, &output)) << output;
    ASSERT_TRUE(std::filesystem::exists(test::JoinPath(used, "zuvkelda.bin")));
    // Two starting points: an empty directory, where a query must not create files, and one
    // already in use, where it must not rewrite them.
    for (const std::string &dir : {fresh, used}) {
        const auto before = Contents(dir);
        for (const char *query : {"cache-info", "stats"}) {
            // RunToEnd adds to the string, so it is emptied to show only this query's output on a
            // failure.
            output.clear();
            EXPECT_EQ(0, RunToEnd({query, dir, "--library", lib}, &output)) << query << "\n" << output;
            EXPECT_EQ(before, Contents(dir)) << query << " changed " << dir;
        }
    }
}

TEST(RunInitialize, NamesARuntimeFolderOpenToOthers)
{
    const std::string runtime = test::NewDir("runtime");
    const std::string folder = test::JoinPath(runtime, "razova");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // The mode given to mkdir is narrowed by the umask, whereas chmod sets exactly 0755 whatever
    // the umask is.
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    std::string output;
    // XDG_RUNTIME_DIR is replaced for this child alone, so the folder just opened up is the one it
    // finds. The run ends with 3.
    EXPECT_EQ(3,
              RunToEnd(RunArgs(test::NewDir("dir"), test::FreePort(), false), &output, {"XDG_RUNTIME_DIR=" + runtime}))
        << output;
    // The message must name the folder with its mode and also give the command that puts it right.
    for (const std::string &fragment : {folder + " has mode 0755", "chmod 700 " + folder})
        EXPECT_NE(std::string::npos, output.find(fragment)) << fragment << " in\n" << output;
}

TEST(RunCacheSize, ARefusedSizeEndsTheRunBeforeAnyStart)
{
    std::vector<std::string> args = RunArgs(test::NewDir("small"), test::FreePort(), false);
    // Replaces the "32" that RunArgs puts at this index with a size below the smallest allowed.
    args[6] = "10";  // --cache-size
    std::string output;
    EXPECT_EQ(1, RunToEnd(args, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("PXR_CACHE_TOO_SMALL why=\"the smallest cache size is 32 MB\"")) << output;
    // The size is set before the proxy is started, so a refusal must leave no "started:" line.
    EXPECT_EQ(std::string::npos, output.find("started:")) << output;
}

// What another shell sees of a running host: its status by directory,
// with restarts counted whoever caused them, and its events as they come,
// each with its time and the host's pid.
TEST(OtherShells, FindTheProxyAndFollowTheEventsOfARunningHost)
{
    const std::string dir = test::NewDir("shared");
    const uint16_t port = test::FreePort();
    const std::string lib = RAZOVA_LIBRARY_PATH, proxy = RAZOVA_PXPROXY_PATH;
    Host host;
    ASSERT_TRUE(host.Start(RunArgs(dir, port, false)));
    std::string line;
    ASSERT_TRUE(host.ReadUntil("monitor on:", &line)) << line;

    Host follower;
    ASSERT_TRUE(follower.Start({"events", dir}));
    // The host passed this event before the follower was started, so finding it shows that events
    // also gives what came earlier in the session.
    ASSERT_TRUE(follower.ReadUntil("initialised as the primary instance", &line));
    const std::string stamp = "pxhost[" + std::to_string(host.pid) + "]: ";
    // The time takes positions 0 to 23, with its 'Z' at 23, and a blank follows at 24, so the
    // stamp begins at 25.
    EXPECT_EQ(stamp, line.substr(25, stamp.size())) << line;  // after 2026-01-31T12:00:00.000Z
    EXPECT_EQ('Z', line[23]) << line;

    // Starts a new pxhost for each question, as another shell would. It knows only the directory
    // and has to find the port through it. The parser accepts the output only if it is a single
    // object.
    auto status = [&](std::map<std::string, std::string> *object) {
        Host query;
        std::string all;
        return query.Start({"status", dir, "--json"}) && query.Finish(&all) == 0 && ParseFlatJson(all, object);
    };
    std::map<std::string, std::string> object;
    ASSERT_TRUE(status(&object));
    EXPECT_EQ(std::to_string(port), object["control_port"]);
    EXPECT_EQ(std::to_string(host.pid), object["host_pid"]);
    EXPECT_EQ("0", object["restarts"]);
    const std::string firstPid = object["pid"];
    ASSERT_GT(std::stoi(firstPid), 0);

    // The monitor's restart, then one caused by another host's clear-cache,
    // which only the status shows.
    ASSERT_EQ(0, kill(std::stoi(firstPid), SIGKILL));
    ASSERT_TRUE(host.ReadUntil("monitor: PROXY_RESTARTED", &line)) << line;
    // The status may lag behind the event, so it is asked again until it agrees. object then holds
    // the last answer, from which the new pid is taken.
    EXPECT_TRUE(test::Eventually([&] { return status(&object) && object["restarts"] == "1"; })) << object["restarts"];
    const std::string secondPid = object["pid"];
    EXPECT_NE(firstPid, secondPid);
    std::string output;
    // This runs in a pxhost of its own. The first host did not cause the replacement but must
    // still report it, naming the old pid.
    ASSERT_EQ(0, RunToEnd({"clear-cache", dir, "--library", lib, "--proxy", proxy}, &output)) << output;
    ASSERT_TRUE(host.ReadUntil(" replaced by ", &line)) << line;
    EXPECT_EQ(0u, line.find("proxy: " + secondPid + " replaced by ")) << line;
    EXPECT_TRUE(status(&object));
    // One restart by the monitor and one by the clear-cache make 2.
    EXPECT_EQ("2", object["restarts"]);

    // 5000 is above the limit of 1024 that the answer names. The refusal comes during a session,
    // which goes on afterwards.
    host.Send("cache-size 5000");
    ASSERT_TRUE(host.ReadUntil("cache-size:", &line));
    EXPECT_NE(std::string::npos, line.find("why=\"the largest cache size is 1024 MB")) << line;

    host.CloseInput();
    output.clear();
    EXPECT_EQ(0, host.Finish(&output)) << output;
    // The follower ends with the host, having shown everything on the way.
    std::string followed;
    EXPECT_EQ(0, follower.Finish(&followed)) << followed;
    // Faults, the replacement and the end must all have reached the follower, each with the stamp
    // of the host that wrote it.
    for (const std::string &fragment : {stamp + "monitor: PROXY_EXITED (fault) proxy_pid=" + firstPid,
                                        stamp + "proxy: " + secondPid + " replaced", stamp + "uninitialised"})
        EXPECT_NE(std::string::npos, followed.find(fragment)) << fragment << " in\n" << followed;
    output.clear();
    // With the host gone its directory no longer leads to a proxy: status ends with 4, and the
    // state file is removed.
    EXPECT_EQ(4, RunToEnd({"status", dir}, &output)) << output;
    EXPECT_FALSE(std::filesystem::exists(test::JoinPath(dir, "pxhost.state")));
}

// The exposition format as a scraper reads it: every family's HELP and
// TYPE before its samples and never twice, counters named _total, names
// and labels of the allowed characters, values that are numbers. The
// samples by their series ("name{labels}"); false with *why otherwise.
bool ParseExposition(const std::string &text, std::map<std::string, double> *series, std::string *why)
{
    series->clear();
    // Families whose TYPE has been read. A HELP makes a name current, its TYPE enters it here, and
    // samples are accepted only for a name that is both.
    std::map<std::string, std::string> types;
    std::string family;  // the one whose samples may follow
    auto nameOk = [](const std::string &n) {
        if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
        for (char c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
        return true;
    };
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Each of these returns uses the comma operator: it stores the reason in *why and then
        // yields false.
        if (end == std::string::npos) return *why = "no line break at the end", false;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 7, "# HELP ") == 0) {
            family = line.substr(7, line.find(' ', 7) - 7);
            if (types.count(family)) return *why = "family twice: " + family, false;
            continue;
        }
        if (line.compare(0, 7, "# TYPE ") == 0) {
            // The name runs from position 7 to the next blank. The type starts after the 7
            // characters of "# TYPE ", the name and one blank, hence 8 + the name's length.
            std::string name = line.substr(7, line.find(' ', 7) - 7), type = line.substr(8 + name.size());
            if (name != family || !nameOk(name)) return *why = "TYPE without its HELP: " + line, false;
            if (type != "counter" && type != "gauge") return *why = "unexpected type: " + line, false;
            // The two sides must agree: a counter without _total is refused, and so is a gauge
            // with it. The length test comes first, so that the subtraction below it cannot wrap.
            if ((type == "counter") != (name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0))
                return *why = "_total is for counters only: " + line, false;
            types[name] = type;
            continue;
        }
        // The last blank separates the value, since a label's value may hold blanks of its own.
        size_t brace = line.find('{'), space = line.rfind(' ');
        if (space == std::string::npos) return *why = "no value: " + line, false;
        // Without labels brace is npos, the largest value, so min picks the blank and the name
        // ends there.
        std::string name = line.substr(0, std::min(brace, space));
        if (name != family || !types.count(name)) return *why = "sample outside its family: " + line, false;
        if (brace != std::string::npos) {
            const std::string labels = line.substr(brace + 1, line.rfind('}') - brace - 1);
            for (size_t i = 0; i < labels.size();) {
                // For result="hit",a="b" the first round finds eq 6 and close 11, sees the comma
                // at 12 and goes on at 13. If eq is npos the second search starts at a wrapped
                // position, which does no harm because eq is tested before close is used.
                size_t eq = labels.find("=\"", i), close = labels.find('"', eq + 2);
                if (eq == std::string::npos || close == std::string::npos || !nameOk(labels.substr(i, eq - i)))
                    return *why = "bad labels: " + line, false;
                i = close + 1;
                if (i < labels.size() && labels[i++] != ',') return *why = "bad labels: " + line, false;
            }
        }
        const std::string value = line.substr(space + 1);
        char *stop = nullptr;
        double v = std::strtod(value.c_str(), &stop);
        // strtod stops at the first character that does not fit, so anything left behind the
        // number makes the line fail.
        if (value.empty() || *stop != '\0') return *why = "not a number: " + line, false;
        // The key is the name with its labels, and emplace does not overwrite, so a repeated
        // series shows as a failed insert.
        if (!series->emplace(line.substr(0, space), v).second) return *why = "series twice: " + line, false;
    }
    return !series->empty() || (*why = "no samples", false);
}

// The answer must hold the empty line that ends its head, and what follows its four characters is
// the body.
std::string Body(const std::string &answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
std::string GetPath(uint16_t port, const std::string &path)
{
    return test::FullExchange(port,
                              "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

// The session's figures at /metrics and its page's feed: what the proxy
// served, kept across a restart that the monitor's events and the page's
// timeline show; the requests that the server refuses.
TEST(RunMetrics, CountTheSessionAcrossARestartAndServeOnlyLoopbackGets)
{
    test::WebOrigin origin;
    const std::string dir = test::NewDir("metrics");
    const uint16_t port = test::FreePort(), metricsPort = test::FreePort(), pagePort = test::FreePort();
    std::vector<std::string> args = RunArgs(dir, port, false);
    // The page is asked for as localhost and the metrics by address, so both spellings of the
    // loopback are tried.
    for (const std::string &a : {std::string("--metrics"), "127.0.0.1:" + std::to_string(metricsPort),
                                 std::string("--dashboard"), "localhost:" + std::to_string(pagePort)})
        args.push_back(a);
    Host host;
    ASSERT_TRUE(host.Start(args));
    std::string line;
    ASSERT_TRUE(
        host.ReadUntil("serving: metrics at http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics", &line));
    ASSERT_TRUE(host.ReadUntil("monitor on:", &line)) << line;

    std::map<std::string, double> m;
    std::string why;
    // Fetches the metrics anew and refills m. The expectations inside count on every retry, so a
    // single malformed answer fails the test even if a later one is good.
    auto scrape = [&] {
        const std::string answer = GetPath(metricsPort, "/metrics");
        EXPECT_NE(std::string::npos, answer.find("Content-Type: text/plain; version=0.0.4")) << answer;
        bool ok = ParseExposition(Body(answer), &m, &why);
        EXPECT_TRUE(ok) << why << "\n" << answer;
        return ok;
    };
    const std::string forwarded = "pxhost_proxy_requests_total{result=\"forwarded\"}";
    const std::string hits = "pxhost_proxy_requests_total{result=\"hit\"}";
    const std::string restarted = "pxhost_monitor_events_total{event=\"PROXY_RESTARTED\",kind=\"recovery\"}";
    ASSERT_TRUE(test::Eventually([&] { return scrape() && m["pxhost_proxy_up"] == 1; }));
    EXPECT_EQ(1, m["pxhost_proxy_state{state=\"up\"}"]);
    EXPECT_EQ(0, m["pxhost_proxy_restarts_total"]);
    EXPECT_EQ(5, m["pxhost_monitor_restart_limit"]);
    // The 32 MB from RunArgs in bytes, 33554432.
    EXPECT_EQ(32.0 * 1024 * 1024, m["pxhost_proxy_cache_limit_bytes"]);
    // Asked with count because m[...] gives 0 for a series that is not there, and here the
    // presence is the point.
    EXPECT_EQ(1u, m.count("razova_stats_bytes_saved_ratio"));

    // Two fetches and a hit, then the proxy dies and the next one serves two more.
    for (const char *path : {"/text/a", "/text/b", "/text/a"})
        ASSERT_NE(std::string::npos, test::Get(port, origin.Url(path)).find(" 200 ")) << path;
    // /text/a and /text/b go to the origin, and the second /text/a comes from the cache: 2
    // forwarded, 1 hit. The wait gives the figures time to arrive before the kill.
    ASSERT_TRUE(test::Eventually([&] { return scrape() && m[forwarded] == 2 && m[hits] == 1; }))
        << m[forwarded] << " forwarded, " << m[hits] << " hits";
    std::map<std::string, std::string> status = test::Status(port);
    // Guards the kill below, for which 0 would mean the test's own process group.
    ASSERT_GT(std::stoi(status["pid"]), 0);
    ASSERT_EQ(0, kill(std::stoi(status["pid"]), SIGKILL));
    ASSERT_TRUE(host.ReadUntil("monitor: PROXY_RESTARTED", &line)) << line;
    ASSERT_TRUE(test::Eventually([&] { return scrape() && m["pxhost_proxy_up"] == 1 && m[restarted] == 1; }));
    EXPECT_EQ(1, m["pxhost_monitor_events_total{event=\"PROXY_EXITED\",kind=\"fault\"}"]);
    EXPECT_EQ(1, m["pxhost_monitor_restarts_in_window"]);
    EXPECT_TRUE(test::Eventually([&] { return scrape() && m["pxhost_proxy_restarts_total"] == 1; }));
    for (const char *path : {"/text/c", "/text/d"})
        ASSERT_NE(std::string::npos, test::Get(port, origin.Url(path)).find(" 200 ")) << path;
    // Two from the first proxy and two from its successor make 4, so the count carries on across
    // the restart. A count that began anew would stay at 2.
    EXPECT_TRUE(test::Eventually([&] { return scrape() && m[forwarded] == 4; })) << m[forwarded] << " forwarded";
    EXPECT_EQ(1, m[hits]);

    // The page's feed: the restart as a state and as events, in order.
    const std::string feed = Body(GetPath(pagePort, "/feed.json"));
    const size_t restarting = feed.find("\"what\":\"restarting\"");
    const size_t exited = feed.find("\"what\":\"PROXY_EXITED\""), back = feed.find("\"what\":\"PROXY_RESTARTED\"");
    ASSERT_NE(std::string::npos, restarting) << feed;
    // The positions in the text stand for the order of the entries: the exit, then the state
    // "restarting", then the restart.
    EXPECT_LT(exited, restarting) << feed;
    EXPECT_LT(restarting, back) << feed;
    const std::string newPid = test::Status(port)["pid"];
    EXPECT_NE(status["pid"], newPid);
    // The feed must name the new proxy, with its pid as a number without quotes.
    EXPECT_NE(std::string::npos, feed.find("\"pid\":" + newPid + ",")) << feed.substr(0, 200);
    const std::string page = GetPath(pagePort, "/");
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page.substr(0, 300);
    EXPECT_NE(std::string::npos, page.find("Content-Security-Policy: default-src 'self'")) << page.substr(0, 300);
    EXPECT_NE(std::string::npos, page.find("<script src=\"dashboard.js\">"));
    EXPECT_EQ(0u, GetPath(pagePort, "/chart.js").find("HTTP/1.1 200 OK\r\n"));
    // The metrics port has no page at "/", since each port serves only what it was opened for.
    EXPECT_EQ(0u, GetPath(metricsPort, "/").find("HTTP/1.1 404 "));

    struct Case {
        std::string request;
        int status;
    };
    const std::string mp = std::to_string(metricsPort);
    // Each request goes out byte for byte as written, so malformed ones reach the server too. The
    // first three show what is still accepted: localhost, HTTP/1.0 without a Host, and a query
    // behind the path.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: localhost:" + mp + "\r\n\r\n", 200},
        {"GET /metrics HTTP/1.0\r\n\r\n", 200},
        {"GET /metrics?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        // A name that a page elsewhere may have pointed at this machine.
        {"GET /metrics HTTP/1.1\r\nHost: attacker.example:" + mp + "\r\n\r\n", 403},
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:x\r\n\r\n", 403},
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n", 400},
        {"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody", 400},
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"GET http://127.0.0.1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"GET /metrics HTTP/2.0\r\n\r\n", 400},
        {"GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a'), 431},  // no end in sight
        {"GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
    };
    for (const Case &c : cases) {
        const std::string answer = test::FullExchange(metricsPort, c.request);
        // Found at position 0, so the status line must open the answer and carry exactly this
        // code.
        EXPECT_EQ(0u, answer.find("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.request.substr(0, 80) << "\n"
                                                                                 << answer.substr(0, 200);
        if (c.status != 200) {
            // A refusal must not carry the figures in its body.
            EXPECT_EQ(std::string::npos, answer.find("pxhost_proxy_up")) << c.request.substr(0, 80);
        }
    }
    // A connection that never sends does not keep the others waiting.
    OsSocket idle = test::Connect(metricsPort);
    // Asked while the silent connection is still open. A server that dealt with one connection at
    // a time would be held up here.
    EXPECT_EQ(0u, GetPath(metricsPort, "/metrics").find("HTTP/1.1 200 OK")) << "behind an idle connection";
    OsCloseSocket(idle);

    host.CloseInput();
    std::string rest;
    EXPECT_EQ(0, host.Finish(&rest)) << rest;
    // When the connect fails the exchange gives "<no connection>", which holds no "HTTP/".
    EXPECT_EQ(std::string::npos, test::FullExchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n").find("HTTP/"))
        << "the endpoint outlived the session";
}

// An endpoint that cannot be had ends the run before the monitor starts.
TEST(RunMetrics, ATakenPortEndsTheRun)
{
    // The squatter holds the port before pxhost starts, so opening the metrics endpoint has to
    // fail.
    test::Squatter squatter;
    ASSERT_TRUE(test::StartSquatter(&squatter, test::FreePort()));
    std::vector<std::string> args = RunArgs(test::NewDir("taken"), test::FreePort(), false);
    args.push_back("--metrics");
    args.push_back("127.0.0.1:" + std::to_string(squatter.port));
    std::string output;
    EXPECT_EQ(1, RunToEnd(args, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("cannot be served: the port is taken")) << output;
    EXPECT_EQ(std::string::npos, output.find("monitor on:")) << output;
    // By then the library is in use, so the failed run must still shut it down in order before it
    // ends with 1.
    EXPECT_NE(std::string::npos, output.find("shutdown: accepted, PXR_OK")) << output;
    int connections = 0;
    std::string bytes;
    EXPECT_TRUE(test::StopSquatter(&squatter, &connections, &bytes));
}

// pxhost demo | head: the reader goes, the demo still shuts its proxy down
// and removes its directory.
TEST(Demo, AClosedOutputStillShutsDownAndCleansUp)
{
    const uint16_t port = test::FreePort();
    Host demo;
    ASSERT_TRUE(demo.Start(
        {"demo", "--port", std::to_string(port), "--library", RAZOVA_LIBRARY_PATH, "--proxy", RAZOVA_PXPROXY_PATH}));
    std::string line;
    ASSERT_TRUE(demo.ReadLine(&line));
    const std::string prefix = "pxhost demo: session directory ";
    ASSERT_EQ(0u, line.find(prefix)) << line;
    const std::string dir = line.substr(prefix.size());
    // Reading up to here makes sure that there is a proxy to clean up when the output closes.
    ASSERT_TRUE(demo.ReadUntil("control port", &line)) << line;  // a proxy runs
    close(demo.out);
    // Forgotten once closed, or the destructor would close the number again, which may by then
    // belong to another file.
    demo.out = -1;
    // The lost output shows in the exit code, while the directory and the proxy must be gone all
    // the same.
    EXPECT_EQ(1, demo.Wait());
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
    EXPECT_TRUE(test::Status(port).empty()) << "the demo's proxy outlived it";
}

// What the demo writes to a terminal of its own, with the environment
// changed as given ("NAME=" unsets NAME).
std::string DemoOnATerminal(const std::vector<std::string> &env)
{
    int master = -1, slave = -1;
    // A pseudo-terminal: the demo writes to the slave side and takes it for a real terminal, and
    // the test reads from the master side.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "<no terminal>";
    const std::string port = std::to_string(test::FreePort());
    const pid_t child = fork();
    if (child == 0) {
        // A session of its own detaches the child from the terminal that the tests may be running
        // in.
        setsid();
        for (int fd : {0, 1, 2}) dup2(slave, fd);
        close(master);
        close(slave);
        for (const std::string &e : env) {
            const size_t eq = e.find('=');
            // With "NO_COLOR=" the '=' is the last character, so the variable is removed.
            // "NO_COLOR=1" sets it to "1".
            if (eq + 1 == e.size()) unsetenv(e.substr(0, eq).c_str());
            else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        execl(RAZOVA_PXHOST_PATH, "pxhost", "demo", "--port", port.c_str(), "--library", RAZOVA_LIBRARY_PATH, "--proxy",
              RAZOVA_PXPROXY_PATH, static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffers that the child
        // has copied from the test program.
        _exit(98);
    }
    // As long as the test held the slave side open itself, the read below would never report the
    // end.
    close(slave);
    std::string out;
    char chunk[4096];
    // Until the demo and its proxy let go of the terminal (EIO then).
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, static_cast<int>(test::HANG_MS)) == 1;) {
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    // Closed before the wait: if the loop gave up early, the child must not stay blocked on a
    // terminal that nobody reads.
    close(master);
    int status = -1;
    waitpid(child, &status, 0);
    return out;
}

TEST(Demo, ColoursOnlyOnATerminalThatWantsThem)
{
    // The middle case has NO_COLOR removed, so only TERM=dumb can turn the colours off. The last
    // has a capable terminal, so only NO_COLOR can.
    const struct {
        std::vector<std::string> env;
        bool colour;
    } cases[] = {
        {{"TERM=xterm", "NO_COLOR="}, true},
        {{"TERM=dumb", "NO_COLOR="}, false},
        {{"TERM=xterm", "NO_COLOR=1"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env[0] + " " + c.env[1]);
        const std::string out = DemoOnATerminal(c.env);
        // Shows that the demo got through its steps, so that a missing colour is not merely
        // missing output.
        EXPECT_NE(std::string::npos, out.find("steps done")) << out;
        // "\033[" begins a terminal control sequence. The comparison works both ways: colour must
        // be there when wanted and absent otherwise.
        EXPECT_EQ(c.colour, out.find("\033[") != std::string::npos) << out;
    }
}

}  // namespace
