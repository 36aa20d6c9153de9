// A scripted peer on 127.0.0.1 that stands in for the proxy's control port
// or for a parent proxy: it serves one connection at a time, keeps each
// request head it read, and answers as its mode says.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace test {

class ScriptedPeer {
public:
    enum Mode {
        ANSWER,       // reads the head, sends the answer in one send, closes
        CLOSE,        // reads the head and closes without a word (closing with the
                      // request unread would reset the connection instead)
        SILENT,       // reads the head, then says nothing until the client closes
        FIRST_PIECE,  // sends the first `split` bytes; the rest only after the client closed
        TRICKLE,      // sends the answer a byte at a time, `pauseMs` apart
    };

    explicit ScriptedPeer(Mode mode, std::string answer = "", size_t split = 0, uint32_t pauseMs = 0);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    // 0 when it could not listen.
    uint16_t Port() const { return port_; }
    // The request heads read so far (empty for a connection that sent none).
    std::vector<std::string> Requests();
    int Connections();
    // Changes what the next connections get.
    void Script(Mode mode, std::string answer = "", size_t split = 0, uint32_t pauseMs = 0);

private:
    void Run();
    void Serve(OsSocket client);
    std::string ReadHead(OsSocket client);
    void WaitForClose(OsSocket client);

    std::mutex lock_;
    Mode mode_;
    std::string answer_;
    size_t split_;
    uint32_t pauseMs_;
    std::vector<std::string> requests_;
    int connections_ = 0;
    bool stopping_ = false;
    OsSocket listener_ = OS_INVALID_SOCKET;
    uint16_t port_ = 0;
    std::thread thread_;
};

// A port of the test's own that refuses every connect: bound, not listening.
struct ClosedPort {
    OsSocket socket = OS_INVALID_SOCKET;
    uint16_t port = 0;
    ClosedPort();
    ~ClosedPort() { OsCloseSocket(socket); }
};

}  // namespace test
