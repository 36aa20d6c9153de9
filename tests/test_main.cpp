// Entry of the test binary: either a gtest run or a helper process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "test_support.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>

// No test may have the system's resolver look up a name but "localhost":
// this machine's resolver may be an address that must never be reached.
// This definition comes before the C library's for every caller in the test
// binary, the library's and the proxy's code linked into it included; a
// test that asks for another name ends here, before any query is sent.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result)
{
    unsigned char numeric[16];
    bool allowed = !node || std::string(node) == "localhost" || (hints && (hints->ai_flags & AI_NUMERICHOST)) ||
                   inet_pton(AF_INET, node, numeric) == 1 || inet_pton(AF_INET6, node, numeric) == 1;
    if (!allowed) {
        std::fprintf(stderr, "a test asked the resolver for \"%s\": only \"localhost\" may be looked up\n", node);
        std::abort();
    }
    using Lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static const Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, result);
}
#endif

namespace fs = std::filesystem;

namespace test {
namespace {

std::map<std::string, HelperMain> &Helpers()
{
    static std::map<std::string, HelperMain> helpers;
    return helpers;
}

fs::path g_processDir;  // per process: holds the runtime directory and scratch
int g_dirCounter = 0;

fs::path MakeUniqueDir(const fs::path &parent, const std::string &stem)
{
    std::random_device rd;
    for (;;) {
        std::ostringstream name;
        name << stem << '-' << OsGetCurrentProcessId() << '-' << std::hex << rd();
        fs::path p = parent / name.str();
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p;
        if (ec && !fs::exists(p)) {
            std::fprintf(stderr, "cannot create %s: %s\n", p.string().c_str(), ec.message().c_str());
            std::abort();
        }
    }
}

std::string SanitizedTestName()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

}  // namespace

HelperRegistration::HelperRegistration(const char *name, HelperMain main) { Helpers()[name] = main; }

std::string QuoteArg(const std::string &arg) { return OsQuoteArgument(arg); }

OsHandle StartHelper(const std::string &name, const std::vector<std::string> &args, uint32_t *processId)
{
    char self[OS_PATH_BUFFER];
    if (!OsGetExecutablePath(self, sizeof self)) return nullptr;
    // Appended piece by piece: GCC 12 at -O3 takes `"text" + std::string`
    // (an insert at the front) for an overlapping copy (-Wrestrict).
    std::string line = "--helper ";
    line += QuoteArg(name);
    for (const std::string &a : args) {
        line += ' ';
        line += QuoteArg(a);
    }
    uint32_t pid = 0;
    OsHandle h = OsCreateProcess(self, line.c_str(), nullptr, &pid);
    if (processId) *processId = pid;
    return h;
}

bool WaitProcess(OsHandle process, uint32_t timeoutMs)
{
    return OsWaitForSingleObject(process, timeoutMs) == OS_WAIT_OBJECT_0;
}

uint32_t SoakCount(uint32_t bounded, uint32_t full)
{
    const char *soak = std::getenv("RAZOVA_SOAK");
    return soak && std::string(soak) == "full" ? full : bounded;
}

void SoakFigure(const char *figure, uint64_t count)
{
    std::printf("soak: %s: %llu\n", figure, static_cast<unsigned long long>(count));
    std::fflush(stdout);
}

std::string ScratchDir()
{
    static fs::path scratch;
    if (scratch.empty()) scratch = MakeUniqueDir(g_processDir, "scratch");
    return scratch.string();
}

std::string NewDir(const std::string &name)
{
    fs::path p = fs::path(ScratchDir()) / (name + "-" + std::to_string(++g_dirCounter));
    fs::create_directories(p);
    return p.string();
}

std::string JoinPath(const std::string &dir, const std::string &file) { return (fs::path(dir) / file).string(); }

bool WriteFileBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

bool ReadFileBytes(const std::string &path, std::string *bytes)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *bytes = s.str();
    return true;
}

namespace {

// Ports handed out by FreePort stay leased to this test process until it
// ends: a file per port in a folder all test processes of the machine share,
// held open without sharing. Two tests whose names fall in the same block,
// started at the same moment, would otherwise both find its first port free
// before either of their proxies listens on it.
struct PortLeases {
    fs::path dir;
    bool folders = false;
    std::vector<std::pair<fs::path, OsHandle>> held;
    PortLeases()
    {
        std::error_code ec;
        // Under wine every test process has a wine server of its own, blind
        // to the others' open files: there a lease is a folder made in one
        // the leg shares (the host's mkdir is atomic across them), removed
        // as the process ends; the leg's folder goes with the leg.
        if (const char *shared = std::getenv("RAZOVA_TEST_PORT_LEASE_DIRS"); shared && *shared) {
            dir = shared;
            folders = true;
        } else if (const char *machine = std::getenv("RAZOVA_TEST_PORT_LEASES"); machine && *machine) {
            // One folder for every suite on the machine, wherever each one
            // keeps its temporary files: two suites that lease apart take
            // the same ports in the same order.
            dir = machine;
        } else {
            dir = fs::temp_directory_path(ec) / "razova-port-leases";
        }
        fs::create_directories(dir, ec);
    }
    // The files go while still held, so that nobody takes one over on its
    // way out; the system closes them as the process ends (on Windows, where
    // an open file cannot be removed, they stay for the next test).
    ~PortLeases()
    {
        std::error_code ec;
        for (const auto &lease : held) fs::remove(lease.first, ec);
    }
    bool Take(uint16_t port)
    {
        fs::path path = dir / std::to_string(port);
        if (folders) {
            std::error_code ec;
            if (!fs::create_directory(path, ec)) return false;
            held.emplace_back(path, nullptr);
            return true;
        }
        OsHandle file = OsCreateFile(path.string().c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_OPEN_ALWAYS, 0);
        if (!file) return false;
        held.emplace_back(path, file);
        return true;
    }
};

}  // namespace

uint16_t FreePort()
{
    // 20000..31999, in blocks of 64 per test name; then probe within the block.
    static int calls = 0;
    static PortLeases leases;
    size_t h = std::hash<std::string>{}(SanitizedTestName());
    uint16_t base = static_cast<uint16_t>(20000 + (h % 187) * 64);
    for (int i = 0; i < 64 * 187; ++i) {
        uint16_t port = static_cast<uint16_t>(20000 + ((base - 20000 + calls++ + i) % (64 * 187)));
        if (!leases.Take(port)) continue;  // another test process has it
        OsSocket s = OsTcpSocket();
        if (s == OS_INVALID_SOCKET) return 0;
        bool ok = OsBind(s, OS_INADDR_ANY, port);
        OsCloseSocket(s);
        if (ok) return port;
    }
    return 0;
}

}  // namespace test

int main(int argc, char **argv)
{
    uint16_t granted = 0;
    OsSocketStartup(0x0202, &granted);

    // Every test process gets its own runtime directory for named objects and
    // its own scratch space, so parallel runs never meet.
    std::error_code ec;
    const bool helper = argc >= 3 && std::string(argv[1]) == "--helper";
    // A helper's folder lives in its parent's, which the parent removes as
    // it ends: a helper its test kills leaves nothing in the temp directory.
    fs::path parent = fs::temp_directory_path(ec);
    if (const char *inherited = std::getenv("RAZOVA_TEST_PROCESS_DIR");
        helper && inherited && *inherited && fs::is_directory(inherited, ec))
        parent = inherited;
    test::g_processDir = test::MakeUniqueDir(parent, "razova-test");
    OsSetEnvironment("RAZOVA_TEST_PROCESS_DIR", test::g_processDir.string().c_str());
    fs::path runtime = test::g_processDir / "run";
    if (const char *inherited = std::getenv("RAZOVA_TEST_KEEP_RUNTIME"); helper && inherited) {
        // Helpers share their parent's runtime directory: that is the point.
        runtime = inherited;
    } else {
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }
    OsSetEnvironment("XDG_RUNTIME_DIR", runtime.string().c_str());
    OsSetEnvironment("RAZOVA_TEST_KEEP_RUNTIME", runtime.string().c_str());
    // Every proxy a test starts, itself or through the library, forwards to
    // loopback addresses only and looks no name up.
    OsSetEnvironment("PXPROXY_DESTINATIONS", "127.0.0.0/8");

    int rc;
    if (helper) {
        auto it = test::Helpers().find(argv[2]);
        if (it == test::Helpers().end()) {
            std::fprintf(stderr, "unknown helper %s\n", argv[2]);
            rc = 99;
        } else {
            rc = it->second(std::vector<std::string>(argv + 3, argv + argc));
        }
    } else {
        // Wine's table names no listener's owner: the owner tests turn this
        // off again and mark what wine cannot answer.
        if (OsRunningUnderWine()) OsAcceptUnnamedListenerOwners(true);
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    fs::remove_all(test::g_processDir, ec);
    std::fflush(stdout);
    return rc;
}
