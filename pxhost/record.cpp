// What a running `pxhost run` leaves for other shells beside the settings
// file: a small record of where its proxy listens (so that `status DIR`
// finds it) and an events file that `events DIR` follows. Also the checks
// that turn a bare result code into a cause a person can act on.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host.h"

namespace pxhost {

namespace fs = std::filesystem;

// Both names are fixed, so another shell needs only the directory to find the record and the
// events.
const char RECORD_FILE_NAME[] = "pxhost.state";
const char EVENTS_FILE_NAME[] = "pxhost.events";

std::string JoinDir(const std::string &dir, const char *name) { return (fs::path(dir) / name).string(); }

int64_t UnixTimeMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Takes milliseconds since the Unix epoch and gives UTC: 1700000000123 becomes
// 2023-11-14T22:13:20.123Z.
std::string IsoTime(int64_t unixMs)
{
    std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm parts = {};
#ifdef _WIN32
    // The Microsoft function takes the result first and the time second, the reverse of gmtime_r.
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(unixMs % 1000));
    return text;
}

// The largest unit that fits picks the form, and from a day up the seconds are dropped: 90061
// gives "1d 1h 1min", 3661 gives "1h 1min 1s".
std::string Duration(int64_t seconds)
{
    // A negative span, as when the clock was set back between two readings, shows as "0s".
    if (seconds < 0) seconds = 0;
    char text[48];
    if (seconds >= 86400)
        std::snprintf(text, sizeof text, "%lldd %lldh %lldmin", static_cast<long long>(seconds / 86400),
                      static_cast<long long>(seconds % 86400 / 3600), static_cast<long long>(seconds % 3600 / 60));
    else if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lldh %lldmin %llds", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
    else if (seconds >= 60)
        std::snprintf(text, sizeof text, "%lldmin %llds", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    else std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
    return text;
}

bool ProcessRunning(uint32_t processId)
{
    if (processId == 0) return false;
    OsHandle process = OsOpenProcess(processId);
    // A process that cannot be opened counts as not running.
    if (!process) return false;
    // A wait of zero only polls: a timeout means the process has not ended yet.
    bool running = OsWaitForSingleObject(process, 0) == OS_WAIT_TIMEOUT;
    OsCloseHandle(process);
    return running;
}

// ---------------------------------------------------------------------------
bool WriteHostRecord(const std::string &dir, const HostRecord &r)
{
    // One key=value a line. ReadHostRecord looks for these very keys, so the two functions must
    // change together.
    std::ostringstream text;
    text << "host_pid=" << r.hostPid << "\ncontrol_port=" << r.port << "\nproxy_pid=" << r.proxyPid
         << "\nproxy=" << r.proxy << "\nhost_started_ms=" << r.hostStartedMs
         << "\nproxy_started_ms=" << r.proxyStartedMs << "\nrestarts=" << r.restarts << "\n";
    // Written aside and renamed, so that a reader never sees half a record.
    const std::string path = JoinDir(dir, RECORD_FILE_NAME), aside = path + ".new";
    {
        // The inner block closes the file before the rename, which Windows can refuse while the
        // file is open.
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        // The flush brings out write errors such as a full disk before the rename, so a failed
        // write leaves the earlier record in place.
        if (!(out << text.str()) || !out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(aside, path, ec);
    return !ec;
}

// True only for a complete record whose host still runs. Once the file opens, *r is reset and
// filled, so its content counts only when the result is true.
bool ReadHostRecord(const std::string &dir, HostRecord *r, std::string *error)
{
    const std::string path = JoinDir(dir, RECORD_FILE_NAME);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "no pxhost run records a proxy in " + dir + " (" + path + ": " + std::strerror(errno) + ")";
        return false;
    }
    *r = HostRecord();
    std::string line;
    while (std::getline(in, line)) {
        // Split at the first '=', so a path may hold more of them: "proxy=/opt/a=b" gives the
        // value "/opt/a=b".
        size_t equals = line.find('=');
        // Lines without '=' are skipped and unknown keys fall through the chain below, so a new
        // key does not stop this reader.
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        // Parsed for every key, though the proxy's path uses the text and leaves the number aside.
        long long n = std::strtoll(value.c_str(), nullptr, 10);
        if (key == "host_pid") r->hostPid = static_cast<uint32_t>(n);
        else if (key == "control_port") r->port = static_cast<uint16_t>(n);
        else if (key == "proxy_pid") r->proxyPid = static_cast<uint32_t>(n);
        else if (key == "proxy") r->proxy = value;
        else if (key == "host_started_ms") r->hostStartedMs = n;
        else if (key == "proxy_started_ms") r->proxyStartedMs = n;
        else if (key == "restarts") r->restarts = static_cast<int32_t>(n);
    }
    // Without these two the record leads nowhere: the pid proves the host alive and the port is
    // where its proxy answers.
    if (r->hostPid == 0 || r->port == 0) {
        *error = path + " is not a record of pxhost run";
        return false;
    }
    // A host that was killed never reaches RemoveHostRecord, so a record on disk alone does not
    // prove a running proxy.
    if (!ProcessRunning(r->hostPid)) {
        *error = "the pxhost run that recorded " + path + " (pid " + std::to_string(r->hostPid) +
                 ") has ended; no host runs a proxy in " + dir;
        return false;
    }
    return true;
}

// Errors are dropped: the file may be gone already, and one that stays behind is refused by
// ReadHostRecord once its host has ended.
void RemoveHostRecord(const std::string &dir)
{
    std::error_code ec;
    fs::remove(JoinDir(dir, RECORD_FILE_NAME), ec);
}

// ---------------------------------------------------------------------------
std::string DirectoryProblem(const std::string &dir)
{
    std::error_code ec;
    // status follows symbolic links, so a link to a directory passes.
    fs::file_status st = fs::status(dir, ec);
    if (ec) return dir + ": " + ec.message();
    if (!fs::is_directory(st)) return dir + ": not a directory";
    return "";
}

// Works out the folder's path, then tests it as it stands and creates nothing. An empty answer
// means no obstacle was found.
std::string RuntimeFolderProblem()
{
#ifdef _WIN32
    return "";
#else
    // The folder the library keeps its named objects in, as it finds it.
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (xdg && xdg[0]) {
        folder = xdg;
        // "/run/user/1000" and "/run/user/1000/" both lead to "/run/user/1000/razova".
        if (folder.back() != '/') folder += '/';
        folder += "razova";
    } else {
        folder = "/dev/shm/razova-" + std::to_string(geteuid());
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link in the folder's place is judged itself and
    // fails the directory test below.
    if (lstat(folder.c_str(), &st) != 0) {
        // A missing folder is no problem as long as its parent lets it be created.
        if (errno == ENOENT) {
            std::string parent = fs::path(folder).parent_path().string();
            if (access(parent.c_str(), W_OK) != 0)
                return "the runtime folder " + folder + " cannot be created: " + parent + ": " + std::strerror(errno);
            return "";
        }
        return "the runtime folder " + folder + ": " + std::strerror(errno);
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // Type, then owner, then mode: the chmod advised last helps only with a directory that is the
    // user's own.
    if (!S_ISDIR(st.st_mode)) return "the runtime folder " + folder + " is not a directory; remove it and run again";
    if (st.st_uid != geteuid())
        return "the runtime folder " + folder + " belongs to user " + std::to_string(st.st_uid) +
               ", not to you; remove it, or set XDG_RUNTIME_DIR to a folder of your own";
    // Any permission for group or others counts: 0755 & 077 leaves 055 and is refused, 0700 leaves
    // 0.
    if ((st.st_mode & 077) != 0)
        return "the runtime folder " + folder + " has mode " + mode +
               ": others could forge the library's named objects there, so it is refused; "
               "run 'chmod 700 " +
               folder + "'";
    return "";
#endif
}

std::string InitializeProblem(bool primary)
{
    // A fault found in the folder is a sure cause and goes first; the texts below are only the
    // likely cause for each role.
    std::string why = RuntimeFolderProblem();
    if (!why.empty()) return why;
    return primary ? "another primary host may be running (only one per user at a time); "
                     "run with --secondary, or stop the other host"
                   : "the library's objects could not be created";
}

// ---------------------------------------------------------------------------
void IgnoreBrokenPipes()
{
#ifndef _WIN32
    // A closed reader (pxhost demo | head) ends the output, not the process:
    // the writer sees EPIPE and the session still shuts down and cleans up.
    signal(SIGPIPE, SIG_IGN);
#endif
}

// Call it after OsWatchInterrupts: it copies whatever action SIGINT has at that moment, which
// before that would not be the session's handler.
bool WatchHangups()
{
#ifdef _WIN32
    return true;
#else
    // SIGHUP (the terminal closed) ends a session as SIGINT does: the same
    // handler, which OsWatchInterrupts installed for SIGINT.
    struct sigaction interrupt = {};
    // With no new action given, sigaction only reads the current one.
    if (sigaction(SIGINT, nullptr, &interrupt) != 0) return false;
    return sigaction(SIGHUP, &interrupt, nullptr) == 0;
#endif
}

// An empty NO_COLOR does not count as set. Either variable can only turn colour off; otherwise the
// stream decides.
bool ColourWanted(int stream)
{
    const char *noColour = std::getenv("NO_COLOR");
    const char *term = std::getenv("TERM");
    if ((noColour && noColour[0]) || (term && std::strcmp(term, "dumb") == 0)) return false;
    return OsColourTerminal(stream);
}

}  // namespace pxhost
