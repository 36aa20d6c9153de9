/*
 * Runs a small TCP server on loopback, on a thread of its own. The constructor binds a port and
 * starts Run, which accepts connections and passes them one after another to Serve. Serve takes a
 * copy of the current script, reads and records the request head, then acts by mode. The script,
 * the records and the stop flag are shared with the test's thread under lock_, which is not held
 * during socket calls on a served connection.
 */
#include "control_peer.h"

#include "test_support.h"

namespace test {
namespace {

const uint32_t LOOPBACK = OsParseIPv4("127.0.0.1");
const uint32_t STOP_CHECK_MS = 100;

// One send may take only part of the data, so this loops until all of it is gone; an error or a
// send of zero bytes gives false.
bool SendText(OsSocket s, const char *data, size_t length)
{
    for (size_t sent = 0; sent < length;) {
        int n = OsSend(s, data + sent, static_cast<int>(length - sent));
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ScriptedPeer::ScriptedPeer(Mode mode, std::string answer, size_t split, uint32_t pauseMs)
    : mode_(mode), answer_(std::move(answer)), split_(split), pauseMs_(pauseMs)
{
    uint16_t port = FreePort();
    listener_ = OsTcpSocket();
    if (listener_ == OS_INVALID_SOCKET) return;
    // A failure here leaves port_ at 0 and starts no thread, so the destructor has nothing to wake
    // or join.
    if (!OsSetReuseAddress(listener_) || !OsBind(listener_, LOOPBACK, port) || !OsListen(listener_, 16)) return;
    port_ = port;
    thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer()
{
    {
        // The flag must be set before the wake-up connection, or Run would serve that one and go
        // back to accept. The lock is released before the join because Run needs it to see the
        // flag.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        // The thread sits in accept: a connection of our own wakes it.
        OsSocket wake = OsTcpSocket();
        OsConnect(wake, LOOPBACK, port_);
        OsCloseSocket(wake);
        thread_.join();
    }
    OsCloseSocket(listener_);
}

std::vector<std::string> ScriptedPeer::Requests()
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

int ScriptedPeer::Connections()
{
    std::lock_guard<std::mutex> guard(lock_);
    return connections_;
}

void ScriptedPeer::Script(Mode mode, std::string answer, size_t split, uint32_t pauseMs)
{
    std::lock_guard<std::mutex> guard(lock_);
    mode_ = mode;
    answer_ = std::move(answer);
    split_ = split;
    pauseMs_ = pauseMs;
}

void ScriptedPeer::Run()
{
    for (;;) {
        OsSocket client = OsAccept(listener_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) {
                OsCloseSocket(client);
                return;
            }
        }
        if (client == OS_INVALID_SOCKET) continue;
        Serve(client);
        OsCloseSocket(client);
    }
}

void ScriptedPeer::Serve(OsSocket client)
{
    Mode mode;
    std::string answer;
    size_t split;
    uint32_t pauseMs;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++connections_;
        mode = mode_;
        answer = answer_;
        split = split_;
        pauseMs = pauseMs_;
    }
    std::string head = ReadHead(client);
    {
        // Recorded before answering, so a client that has its answer already finds its request in
        // Requests().
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(head);
    }
    switch (mode) {
    case ANSWER: SendText(client, answer.data(), answer.size()); break;
    case SILENT: WaitForClose(client); break;
    case FIRST_PIECE:
        // The rest follows only once the client is done, so its one
        // receive can see nothing but the first piece.
        SendText(client, answer.data(), split);
        WaitForClose(client);
        SendText(client, answer.data() + split, answer.size() - split);
        break;
    case TRICKLE:
        for (char c : answer) {
            if (!SendText(client, &c, 1)) break;
            OsSleep(pauseMs);
        }
        WaitForClose(client);
        break;
    case CLOSE: break;
    }
}

std::string ScriptedPeer::ReadHead(OsSocket client)
{
    std::string text;
    char buffer[4096];
    // The size is checked before each receive: 65535 bytes held plus a full buffer of 4096 can
    // give 69631. Silence for 5 seconds, an error or a close returns what has come so far.
    while (text.find("\r\n\r\n") == std::string::npos && text.size() < 65536) {
        int ready = OsWaitReadable(client, 5000);
        if (ready != 1) break;
        int n = OsRecv(client, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

void ScriptedPeer::WaitForClose(OsSocket client)
{
    char buffer[256];
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) return;
        }
        // Waiting in short slices lets a stop be noticed within about 100 ms even if the client
        // never closes.
        int ready = OsWaitReadable(client, STOP_CHECK_MS);
        if (ready < 0) return;
        if (ready == 1 && OsRecv(client, buffer, sizeof buffer) <= 0) return;
    }
}

ClosedPort::ClosedPort()
{
    uint16_t p = FreePort();
    socket = OsTcpSocket();
    if (socket != OS_INVALID_SOCKET && OsBind(socket, LOOPBACK, p)) port = p;
}

}  // namespace test
