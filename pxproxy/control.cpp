// Control requests: parsing a request head, telling heartbeat, configure and
// status requests apart, applying a configure request, and the answers.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "contract/control_protocol.h"
#include "control.h"
#include "platform/platform.h"
#include "web/web.h"

namespace {

// The path of a request target aimed at this proxy's control port:
// "http://127.0.0.1[:port]/path" as the library sends it, or "/path" as a
// plain client sends it. Empty for anything else. A URL that names another
// port is a page of a local web server, to be forwarded like any other.
std::string ControlPath(const std::string &target, uint16_t ownPort)
{
    if (!target.empty() && target[0] == '/') return target;
    const std::string prefix = CONTROL_URL_BASE;
    if (target.compare(0, prefix.size(), prefix) != 0) return "";
    size_t i = prefix.size();
    if (i < target.size() && target[i] == ':') {
        uint32_t port = 0;
        ++i;
        while (i < target.size() && target[i] >= '0' && target[i] <= '9' && port <= 0xFFFF)
            port = port * 10 + static_cast<uint32_t>(target[i++] - '0');
        if (port != ownPort) return "";
    }
    if (i == target.size()) return "/";
    return target[i] == '/' ? target.substr(i) : "";
}

}  // namespace

PxRequestKind PxClassifyRequest(const PxRequest &request, uint16_t ownPort)
{
    if (PxFindField(request.headers, HEADER_HEARTBEAT)) return PX_REQUEST_HEARTBEAT;
    if (PxFindField(request.headers, HEADER_CONFIGURE)) return PX_REQUEST_CONFIGURE;
    const std::string path = ControlPath(request.target, ownPort);
    if (path == HEARTBEAT_PATH) return PX_REQUEST_HEARTBEAT;
    if (path == CONFIGURE_PATH) return PX_REQUEST_CONFIGURE;
    if (path == "/status" && (request.method == "GET" || request.method == "HEAD")) return PX_REQUEST_STATUS;
    if (path == "/flush" && request.method == "GET") return PX_REQUEST_FLUSH;
    if (path == "/metrics" && (request.method == "GET" || request.method == "HEAD")) return PX_REQUEST_METRICS;
    return PX_REQUEST_OTHER;
}

bool PxControlAllowed(const PxRequest &request, uint32_t peer)
{
    // 127.0.0.0/8: the first byte of the address in network order.
    if (reinterpret_cast<const unsigned char *>(&peer)[0] != 127) return false;
    const PxHeader *host = nullptr;
    for (const PxHeader &h : request.headers) {
        if (!PxSameName(h.name, "Host")) continue;
        if (host) return false;  // two names: which one would a browser mean?
        host = &h;
    }
    if (!host) return true;
    std::string value = host->value;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    size_t colon = value.find(':');
    std::string name = value.substr(0, colon);
    if (colon != std::string::npos) {
        uint16_t port = 0;
        if (!PxParsePort(value.substr(colon + 1), &port)) return false;
    }
    return name == "127.0.0.1" || PxSameName(name, "localhost");
}

void PxSettingsFromSwitches(const PxSwitches &switches, PxSettings *settings)
{
    *settings = PxSettings();
    settings->screenName = switches.screenName;
    settings->clientIp = switches.clientIp;
    settings->clientCookie = switches.clientCookie;
    settings->parentIp = switches.parentIp;
    settings->parentCompressedPort = switches.parentCompressedPort;
    settings->parentUncompressedPort = switches.parentUncompressedPort;
    settings->sslParentPort = switches.sslParentPort;
    settings->compression = switches.compression;
}

namespace {

// A parent address: dotted IPv4 text, the broadcast text included (whose
// value equals OS_INADDR_NONE).
bool ParseParentAddress(const std::string &text, uint32_t *address)
{
    if (text.empty()) return false;
    *address = OsParseIPv4(text.c_str());
    return *address != OS_INADDR_NONE || text == "255.255.255.255";
}

bool ParsePort(const std::string &text, int32_t *port)
{
    uint16_t n = 0;
    if (!PxParsePort(text, &n)) return false;
    *port = n;
    return true;
}

bool ParseInt32(const std::string &text, int32_t *value)
{
    int64_t n = 0;
    if (!PxParseInteger(text, &n) || n < INT32_MIN || n > INT32_MAX) return false;
    *value = static_cast<int32_t>(n);
    return true;
}

// The session form carries the session's values; its ports are whatever the
// host was given (0 for a parent without SSL, say), any 32-bit number.
bool IsSessionRequest(const PxRequest &request)
{
    for (const PxHeader &h : request.headers)
        for (const char *key : {KEY_AUTHSEQUENCENO, KEY_AUTHSSLPARENTPORT, KEY_AUTHSESSIONIDLEN, KEY_AUTHSESSIONID,
                                KEY_AUTHSECRETLEN, KEY_AUTHSECRET})
            if (h.name == key) return true;
    return false;
}

}  // namespace

int PxApplyConfigure(const PxRequest &request, PxSettings *settings, const char **form)
{
    *form = "";
    // A line that is no header (a text holding a line break, say) cannot
    // be told apart from the values around it: refuse the whole request.
    if (request.malformedLines != 0) return PX_CONFIGURE_REFUSED;
    PxSettings next = *settings;
    const bool session = IsSessionRequest(request);
    bool (*const parsePort)(const std::string &, int32_t *) = session ? ParseInt32 : ParsePort;
    for (const PxHeader &h : request.headers) {
        const std::string &key = h.name;
        const std::string &v = h.value;
        uint32_t address = 0;
        bool ok = true;
        if (key == KEY_SCREENNAME) next.screenName = {true, v};
        else if (key == KEY_CLIENTIP) next.clientIp = {true, v};
        else if (key == KEY_ZUV_CLIENT_COOKIE) next.clientCookie = {true, v};
        else if (key == KEY_PARENTIP) {
            ok = ParseParentAddress(v, &address);
            next.parentIp = {true, v};
        } else if (key == KEY_PARENTCOMPRESSEDPORT) ok = parsePort(v, &next.parentCompressedPort);
        else if (key == KEY_PARENTUNCOMPRESSEDPORT) ok = parsePort(v, &next.parentUncompressedPort);
        else if (key == KEY_COMPRESSION) ok = ParseInt32(v, &next.compression) && (next.compression & ~1) == 0;
        else if (key == KEY_AUTHSSLPARENTPORT) {
            ok = parsePort(v, &next.authSslParentPort);
            next.sslParentPort = next.authSslParentPort;
        } else if (key == KEY_AUTHSEQUENCENO) ok = ParseInt32(v, &next.authSequenceNo);
        else if (key == KEY_AUTHSESSIONIDLEN) ok = ParseInt32(v, &next.authSessionIdLen);
        else if (key == KEY_AUTHSECRETLEN) ok = ParseInt32(v, &next.authSecretLen);
        else if (key == KEY_AUTHSESSIONID) next.authSessionId = v;
        else if (key == KEY_AUTHSECRET) next.authSecret = v;
        // Other headers (X-CONFIGURE, User-Agent, ...) carry no setting.
        if (!ok) return PX_CONFIGURE_REFUSED;
    }
    next.sessionSet = next.sessionSet || session;
    *form = request.method == SET_HOST_METHOD ? "set-host" : session ? "session" : "standard";
    *settings = next;
    return PX_CONFIGURE_ACCEPTED;
}

bool PxNamedParent(const PxRequest &request, uint32_t *address, std::vector<uint16_t> *ports)
{
    bool namesAddress = false;
    for (const PxHeader &h : request.headers) {
        int32_t port = 0;
        if (h.name == KEY_PARENTIP) namesAddress = ParseParentAddress(h.value, address);
        // A session port outside 1..65535 names no port to try.
        else if ((h.name == KEY_PARENTCOMPRESSEDPORT || h.name == KEY_PARENTUNCOMPRESSEDPORT) &&
                 ParsePort(h.value, &port) && std::find(ports->begin(), ports->end(), port) == ports->end())
            ports->push_back(static_cast<uint16_t>(port));
    }
    return namesAddress;
}

int PxProbeNamedParent(const PxRequest &request, PxProbeFn probe, uint32_t timeoutMs)
{
    uint32_t address = 0;
    std::vector<uint16_t> ports;
    if (!PxNamedParent(request, &address, &ports)) return PX_CONFIGURE_ACCEPTED;
    // One time limit for all the ports the request names.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (uint16_t port : ports) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !probe(address, port, static_cast<uint32_t>(left.count())))
            return PX_CONFIGURE_PARENT_FAILED;
    }
    return PX_CONFIGURE_ACCEPTED;
}

bool PxParentChanged(const PxSettings &before, const PxSettings &after)
{
    return before.parentIp.set != after.parentIp.set || before.parentIp.value != after.parentIp.value ||
           before.parentCompressedPort != after.parentCompressedPort ||
           before.parentUncompressedPort != after.parentUncompressedPort;
}

// ---------------------------------------------------------------------------
// Answers.

std::string PxHeartbeatAnswer()
{
    return std::string("HTTP/1.0 200 OK\r\n") + HEADER_HEARTBEAT + ": 1\r\nConnection: close\r\n\r\n";
}

std::string PxConfigureAnswer(int value, int32_t ppFlag)
{
    return std::string("HTTP/1.0 200 OK\r\n") + HEADER_CONFIGURE + ": " + std::to_string(value) + "\r\n" + HEADER_PP +
           ": " + std::to_string(ppFlag) + "\r\nConnection: close\r\n\r\n";
}

std::string PxPlainAnswer(int status, const char *reason, const std::string &body, const char *type)
{
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void PxStatusLine(std::string *out, const char *key, const std::string &value)
{
    *out += key;
    *out += '=';
    for (char c : value) {
        if (c == '\\') *out += "\\\\";
        else if (c == '\n') *out += "\\n";
        else if (c == '\r') *out += "\\r";
        else *out += c;
    }
    *out += '\n';
}

void PxStatusNumber(std::string *out, const char *key, int64_t value) { PxStatusLine(out, key, std::to_string(value)); }

int64_t PxUnixOf(uint64_t fileTime)
{
    return static_cast<int64_t>(fileTime / PX_FILETIME_SECOND) - 11644473600ll;  // 1601 to 1970
}

int64_t PxUnixNow() { return PxUnixOf(OsGetSystemTimeAsFileTime()); }

void PxSettingsStatus(const PxSettings &s, const PxSwitches &w, std::string *out)
{
    auto text = [out](const char *key, const PxText &t) {
        if (t.set) PxStatusLine(out, key, t.value);
    };
    auto port = [out](const char *key, int32_t p) {
        if (p != -1) PxStatusNumber(out, key, p);
    };
    text("screen_name", s.screenName);
    text("client_ip", s.clientIp);
    // The cookie is the session's: shown by its length only, like the
    // credentials.
    if (s.clientCookie.set)
        PxStatusNumber(out, "client_cookie_chars", static_cast<int64_t>(s.clientCookie.value.size()));
    text("parent_ip", s.parentIp);
    port("parent_compressed_port", s.parentCompressedPort);
    port("parent_uncompressed_port", s.parentUncompressedPort);
    port("ssl_port", w.sslPort);
    port("ssl_parent_port", s.sslParentPort);
    PxStatusNumber(out, "compression", s.compression);
    text("extra_argument", w.extraArgument);
    PxStatusNumber(out, "pp", w.ppFlag);
    PxStatusNumber(out, "z", w.zFlag ? 1 : 0);
    if (!s.sessionSet) return;
    PxStatusNumber(out, "auth_sequence_no", s.authSequenceNo);
    PxStatusNumber(out, "auth_ssl_parent_port", s.authSslParentPort);
    PxStatusNumber(out, "auth_session_id_len", s.authSessionIdLen);
    // The credentials themselves stay in the proxy: any local user can ask.
    PxStatusNumber(out, "auth_session_id_chars", static_cast<int64_t>(s.authSessionId.size()));
    PxStatusNumber(out, "auth_secret_len", s.authSecretLen);
    PxStatusNumber(out, "auth_secret_chars", static_cast<int64_t>(s.authSecret.size()));
}
