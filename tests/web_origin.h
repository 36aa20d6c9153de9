// A small web server of the tests on 127.0.0.1, the origin that pxproxy
// forwards to, and a reader of HTTP answers for the tests' own clients.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace test {

// Paths it serves (what follows the first piece names the resource):
//   /text/...    200, text/plain, max-age=60, a body that compresses well
//   /etag/...    200 with ETag "v1" and no-cache; 304 for If-None-Match "v1"
//   /chunked/... a chunked answer in three pieces
//   /echo/...    the request body back (Content-Length or chunked)
//   /big/<n>     n bytes, octet-stream, sent in pieces
//   /close/...   a body without a length, ended by closing
//   /gzip/...    as /text, in gzip for a request that accepts it, no Vary
//   /vary/...    max-age=60, Vary: Accept-Language, the language as body
//   /private/... private, max-age=60
//   /held/...    as /text, once Release() was called
//   /silent/...  never answered
//   any path Put() named: its fields and body, as given; 304 with its
//                fields to an If-None-Match of its ETag
// Connections are kept open between requests (HTTP/1.1).
struct WebOrigin {
    OsSocket listener = OS_INVALID_SOCKET;
    uint16_t port = 0;
    std::atomic<bool> quit{false};
    std::atomic<int> connections{0};
    std::mutex lock;
    std::map<std::string, int> hits;  // requests per path
    std::map<std::string, std::string> lastHead;
    std::map<std::string, std::string> lastBody;
    std::vector<std::thread> threads;
    std::thread acceptor;
    std::condition_variable heldUntil;  // /held/ answers wait for released
    bool released = false;

    WebOrigin();
    ~WebOrigin();
    // Lets every /held/ answer go.
    void Release();
    int Hits(const std::string &path);
    std::string Head(const std::string &path);
    std::string Body(const std::string &path);
    std::string Url(const std::string &path) const;
    // Serves path with fields (lines ending in CR LF) and body.
    void Put(const std::string &path, const std::string &fields, const std::string &body);
    std::map<std::string, std::pair<std::string, std::string>> site;
};

// The text body /text/<name> answers with.
std::string OriginText(const std::string &path);
// text in a content coding ("gzip", "zstd", "br"), whole; a body in one
// decoded whole, or a text in brackets that says why it is not one.
std::string Encoded(const std::string &token, const std::string &text);
std::string Decoded(const std::string &token, const std::string &body);

// One answer read from a connection: its head and its body, de-chunked.
struct Answer {
    bool complete = false;
    int status = 0;
    std::string head;
    std::string body;
    bool chunked = false;
};
// Reads one answer (to a request of method `method`) from s; what was read
// beyond it stays in *buffered.
Answer ReadAnswer(OsSocket s, std::string *buffered, const std::string &method = "GET", uint32_t waitMs = HANG_MS);
// The value of a field of the head ("" when absent).
std::string FieldOf(const std::string &head, const std::string &name);

}  // namespace test
