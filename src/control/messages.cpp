// The configure and heartbeat messages.
#include "control/messages.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "contract/control_protocol.h"
#include "control/transport.h"

#ifndef RAZOVA_PROBE_HOST_NAME
// A build may define this macro beforehand to put another host name into the set-host request
// line.
#define RAZOVA_PROBE_HOST_NAME "www.example.com"
#endif
const char probeHostName[] = RAZOVA_PROBE_HOST_NAME;

namespace {

const size_t TEXT_LIMIT = MESSAGE_TEXT_SIZE - 1;
// One byte less than the buffer is offered to the receiver, which leaves room for the terminator
// the parsers' string searches rely on.
const int32_t CONFIGURE_CAPACITY = static_cast<int32_t>(CONFIGURE_ANSWER_SIZE - 1);
const int32_t HEARTBEAT_CAPACITY = static_cast<int32_t>(HEARTBEAT_ANSWER_SIZE - 1);

char *AllocateText()
{
    char *text = new (std::nothrow) char[MESSAGE_TEXT_SIZE];
    if (text) text[0] = '\0';
    return text;
}

// The header lines of one request, in order. A line that belongs in the
// request but could not be made marks the whole set as failed.
struct HeaderLines {
    // Nine is exactly what the session request adds; the standard request adds at most seven. Add
    // does not check the index, so a request with more lines needs a larger array.
    char *line[9] = {};
    int count = 0;
    bool failed = false;

    // Takes over the line, which Assemble later releases. Null here means that formatting failed,
    // not that a setting is absent.
    void Add(char *made)
    {
        if (!made) failed = true;
        else line[count++] = made;
    }
    void Text(const char *key, const char *text)
    {
        // An absent setting is skipped before Add sees it, so it does not mark the set as failed.
        if (text) Add(FormatTextLine(key, text));
    }
    void Port(const char *key, int32_t port)
    {
        // The value -1 stands for no port and leaves the line out; 0 would be sent.
        if (port != -1) Add(FormatNumberLine(key, port));
    }
};

// Appends text when the request, with it and the closing blank line, stays
// within its 1023 characters.
bool AppendFitting(char *request, size_t *length, const char *text)
{
    size_t n = std::strlen(text);
    // The four characters of the blank line are reserved on every call. At length 1000 a text of
    // 19 characters still fits (1023), one of 20 does not.
    if (*length + n + (sizeof HEAD_END - 1) > TEXT_LIMIT) return false;
    std::memcpy(request + *length, text, n + 1);
    *length += n;
    return true;
}

// The request: its opening pieces, "\r\n" and each line, the blank line.
// Every line is released here, appended or not.
char *Assemble(const char *const opening[], size_t openingCount, HeaderLines *lines)
{
    char *request = AllocateText();
    size_t length = 0;
    bool ok = request && !lines->failed;
    for (size_t i = 0; ok && i < openingCount; ++i) ok = AppendFitting(request, &length, opening[i]);
    for (int i = 0; i < lines->count; ++i) {
        // A line left out would go unsent while the host hears the change
        // was made: no line fits, no request.
        if (ok) ok = AppendFitting(request, &length, LINE_END) && AppendFitting(request, &length, lines->line[i]);
        ReleaseMessageText(lines->line[i]);
    }
    if (!ok) {
        // The request may be null here, when its allocation failed; delete[] accepts that.
        ReleaseMessageText(request);
        return nullptr;
    }
    // The size includes the terminator. AppendFitting kept this room free, so no further check is
    // needed.
    std::memcpy(request + length, HEAD_END, sizeof HEAD_END);
    return request;
}

// The lines shared by the standard and the set-host requests.
void StandardLines(HeaderLines *lines, bool withCookie)
{
    const WorkerState &worker = Worker();
    // The settings object lives until all lines are made. Each text is copied into its line, so no
    // pointer into the settings outlives it.
    LockedSettings settings;
    lines->Text(KEY_SCREENNAME, settings->screenName);
    lines->Text(KEY_CLIENTIP, settings->clientIp);
    lines->Text(KEY_PARENTIP, worker.parentIp);
    lines->Port(KEY_PARENTCOMPRESSEDPORT, settings->parentCompressedPort);
    lines->Port(KEY_PARENTUNCOMPRESSEDPORT, settings->parentUncompressedPort);
    if (withCookie) lines->Text(KEY_ZUV_CLIENT_COOKIE, worker.clientCookie);
    lines->Add(FormatNumberLine(KEY_COMPRESSION, settings->compression));
}

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Stops at the terminator too, which does not count as white space, so it cannot run past the end
// of the text.
const char *SkipWhiteSpace(const char *p)
{
    while (IsWhiteSpace(*p)) ++p;
    return p;
}

// The status code of an answer: after "HTTP/", the version and the white
// space. Null unless it begins with "200".
const char *StatusOk(const char *text, int32_t count)
{
    // For "HTTP/1.1 200 OK" the scan passes "1.1" and the space and returns a pointer to "200 OK".
    // The callers search for their headers from there on.
    if (count < 1 || std::strncmp(text, "HTTP/", 5) != 0) return nullptr;
    const char *p = text + 5;
    while (*p && !IsWhiteSpace(*p)) ++p;
    p = SkipWhiteSpace(p);
    return std::strncmp(p, "200", 3) == 0 ? p : nullptr;
}

// The request as the debug log may show it: the session's credentials and
// the client cookie by their length alone.
std::string MaskedForLog(const char *request)
{
    std::string text = request;
    for (const char *key : {KEY_AUTHSESSIONID, KEY_AUTHSECRET, KEY_ZUV_CLIENT_COOKIE}) {
        // The leading line end and the colon make the match exact: the label for AUTHSESSIONID
        // does not match the AUTHSESSIONIDLEN line. Only this copy is altered, not the request
        // that is sent.
        const std::string label = std::string(LINE_END) + key + ": ";
        size_t start = text.find(label);
        if (start == std::string::npos) continue;
        start += label.size();
        size_t end = text.find(LINE_END, start);
        if (end == std::string::npos) end = text.size();
        text.replace(start, end - start, SecretForLog(end - start));
    }
    return text;
}

}  // namespace

char *FormatTextLine(const char *key, const char *text)
{
    char *line = AllocateText();
    if (!line) return nullptr;
    // "key: text", cut to the line's 1023 characters.
    size_t length = 0;
    // A text that fills the line to the limit is never sent cut: with the blank line's four
    // characters it exceeds the request's limit, so AppendFitting refuses it and the builder
    // returns null.
    for (const char *piece : {key, ": ", text}) {
        for (const char *p = piece; *p && length < TEXT_LIMIT; ++p) line[length++] = *p;
    }
    line[length] = '\0';
    return line;
}

char *FormatNumberLine(const char *key, int32_t number)
{
    char *line = AllocateText();
    if (line) std::snprintf(line, MESSAGE_TEXT_SIZE, "%s: %d", key, static_cast<int>(number));
    return line;
}

void ReleaseMessageText(char *text) { delete[] text; }

char *BuildStandardRequest()
{
    HeaderLines lines;
    StandardLines(&lines, true);
    const char *const opening[] = {CONFIGURE_REQUEST_LINE, CONFIGURE_FIRST_HEADER};
    return Assemble(opening, 2, &lines);
}

char *BuildSetHostRequest()
{
    HeaderLines lines;
    StandardLines(&lines, false);
    const char *const opening[] = {SET_HOST_REQUEST_PREFIX, probeHostName, SET_HOST_REQUEST_SUFFIX,
                                   SET_HOST_USER_AGENT_LINE, CONFIGURE_FIRST_HEADER};
    return Assemble(opening, 5, &lines);
}

// Every line is added here whatever its value: a port of -1 is written out, and a missing parent
// address becomes an empty text. The ports come from the session's own fields, not from the
// settings that StandardLines reads.
char *BuildSessionRequest()
{
    const WorkerState &w = Worker();
    HeaderLines lines;
    lines.Add(FormatNumberLine(KEY_AUTHSEQUENCENO, w.authSequenceNo));
    lines.Add(FormatTextLine(KEY_PARENTIP, w.parentIp ? w.parentIp : ""));
    lines.Add(FormatNumberLine(KEY_PARENTUNCOMPRESSEDPORT, w.sessionParentUncompressedPort));
    lines.Add(FormatNumberLine(KEY_AUTHSSLPARENTPORT, w.authSslParentPort));
    lines.Add(FormatNumberLine(KEY_PARENTCOMPRESSEDPORT, w.sessionParentCompressedPort));
    lines.Add(FormatNumberLine(KEY_AUTHSESSIONIDLEN, w.authSessionIdLen));
    lines.Add(FormatTextLine(KEY_AUTHSESSIONID, w.authSessionId));
    lines.Add(FormatNumberLine(KEY_AUTHSECRETLEN, w.authSecretLen));
    lines.Add(FormatTextLine(KEY_AUTHSECRET, w.authSecret));
    const char *const opening[] = {CONFIGURE_REQUEST_LINE, CONFIGURE_FIRST_HEADER};
    return Assemble(opening, 2, &lines);
}

// Returns 0 or a negated result code. After the status check, a value beginning with '0' means
// rejected and one with '2' a failed parent; another value counts as success only if the blank
// line ending the head follows, so an answer cut short is a bad response.
int32_t ParseConfigureResponse(const char *text, int32_t count)
{
    const char *status = StatusOk(text, count);
    if (!status) return -PXR_BAD_RESPONSE;
    if (const char *pp = std::strstr(status, ANSWER_PP_TAG)) {
        // This happens before the configure header is examined, so the flag is cleared even when
        // the answer then turns out to be a rejection. Nothing here sets it again.
        if (*SkipWhiteSpace(pp + sizeof ANSWER_PP_TAG - 1) == '0') Worker().ppFlag = 0;
    }
    const char *tag = std::strstr(status, ANSWER_CONFIGURE_TAG);
    if (!tag) return -PXR_BAD_RESPONSE;
    const char *value = SkipWhiteSpace(tag + sizeof ANSWER_CONFIGURE_TAG - 1);
    if (*value == '0') return -PXR_REJECTED;
    if (*value == '2') return -PXR_PARENT_FAILED;
    return std::strstr(value, HEAD_END) ? 0 : -PXR_BAD_RESPONSE;
}

int32_t ParseHeartbeatResponse(const char *text, int32_t count)
{
    const char *status = StatusOk(text, count);
    if (!status) return -1;
    const char *tag = std::strstr(status, HEADER_HEARTBEAT);
    return tag && std::strstr(tag, HEAD_END) ? 0 : -1;
}

// The transport and the parser report errors as negative codes, and this method turns the sign:
// -PXR_REJECTED from the parser comes back as PXR_REJECTED, and 0 stays 0.
ResultCode SendConfigureMessage(int32_t kind)
{
    OsSocket socket = OS_INVALID_SOCKET;
    char answer[CONFIGURE_ANSWER_SIZE] = {};
    char *request = kind == CFG_SESSION    ? BuildSessionRequest()
                    : kind == CFG_SET_HOST ? BuildSetHostRequest()
                                           : BuildStandardRequest();
    // Stays the result when no request could be built, whether memory ran out or a line did not
    // fit.
    ResultCode result = PXR_NO_MESSAGE;
    if (request) {
        DebugLog(("SendConfigureMessage: Request = " + MaskedForLog(request)).c_str());
        int32_t rc = SendControlRequest(request, static_cast<int32_t>(std::strlen(request)), &socket);
        if (rc >= 0) {
            rc = ReceiveControlResponse(answer, CONFIGURE_CAPACITY, socket,
                                        kind == CFG_SET_HOST ? WAIT_KIND_SET_HOST : 0);
        }
        if (rc < 0) {
            result = -rc;
        } else {
            DebugLog((std::string("SendConfigureMessage: Response = ") + answer).c_str());
            result = -ParseConfigureResponse(answer, rc);
        }
    }
    // Every path ends here, so the request and the socket are given up once. The socket is still
    // OS_INVALID_SOCKET when nothing was sent.
    ReleaseMessageText(request);
    CloseControlSocket(socket);
    return result;
}

int32_t SendHeartbeat()
{
    OsSocket socket = OS_INVALID_SOCKET;
    char answer[HEARTBEAT_ANSWER_SIZE];
    int32_t result = -1;
    if (SendControlRequest(HEARTBEAT_REQUEST, static_cast<int32_t>(sizeof HEARTBEAT_REQUEST - 1), &socket) == 0) {
        int32_t n = ReceiveControlResponse(answer, HEARTBEAT_CAPACITY, socket, 0);
        if (n >= 0) {
            // Unlike the configure answer, this buffer is not zeroed beforehand, so the text must
            // be ended at the received count before it is parsed.
            answer[n] = '\0';
            result = ParseHeartbeatResponse(answer, n) == 0 ? 0 : -1;
        }
    }
    CloseControlSocket(socket);
    return result;
}
