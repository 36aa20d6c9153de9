// Sending a page's subresources ahead (push.cpp). A parent started with -Y
// reads the HTML it forwards to a child that accepts pushes, fetches the
// cacheable subresources it names itself, and sends them down the same
// connection after the HTML, so the child has them in its cache before the
// browser asks. Both ends are pxproxy; the wire form is plain HTTP/1.1:
//
//   child  -> parent: the page's GET carries "X-PX-Push: accept"
//   parent -> child:  the HTML answer carries "X-PX-Push: follows"; after its
//                     body come answers with "X-PX-Push: list" (the URLs that
//                     will follow, one a line), "X-PX-Push: answer" with
//                     "X-PX-Push-URL" (a 200 framed by Content-Length, as any
//                     answer to a child), "X-PX-Push: skip" with its URL (a
//                     URL that will not come), and "X-PX-Push: end".
//
// Only then does the connection go back to the child's pool. A browser
// request for a URL announced and not yet come waits while the pushes move.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net.h"

inline constexpr const char *PX_PUSH_FIELD = "X-PX-Push";
inline constexpr const char *PX_PUSH_URL_FIELD = "X-PX-Push-URL";
// How many subresources one page may push, style sheets' links included.
const size_t PX_PUSH_OBJECTS = 64;
// How long an idle origin connection is kept.
inline constexpr std::chrono::milliseconds PX_ORIGIN_IDLE{2000};

struct PxPushState;  // the server's: the budget, what children wait for, counts
struct PxPushOut;    // a page a parent pushes for
struct PxPushIn;     // a page whose pushes a child reads

// Request head: the offer on a GET to the parent; any such field a client
// sent stays out.
void PxPushOffer(bool toParent, const std::string &method, std::vector<PxHeader> *fields);
// Answer head: whether the next hop announced pushes; the fields of ours
// leave the answer either way, so no origin can start a push stream.
bool PxPushTakeAnnouncement(std::vector<PxHeader> *answerFields);

// Parent: a request a child asked for itself (peer: its address; the
// session it proved tells children behind one address apart), which is
// not pushed to it for a while: it has it, or has it coming.
void PxPushAsked(PxServer *server, uint32_t peer, const PxRequest &request);
// Parent: a page to push for, or null. Announces it on the child's head.
// pageAddress is where the page came from (network order). framed: the
// answer goes with a length or chunked on a connection that stays open.
std::shared_ptr<PxPushOut> PxPushPlan(PxServer *server, const PxRequest &request, uint32_t peer, bool viaParent,
                                      uint32_t pageAddress, int status, const std::vector<PxHeader> &answerFields,
                                      bool framed, std::vector<PxHeader> *childHead);
// A piece of the page's body as the origin sent it.
void PxPushCollect(PxPushOut &out, std::string_view piece);
// After the page's last byte went: the pushes on the child's connection.
// False when the connection must close.
px::Task<bool> PxPushSend(PxServer *server, std::shared_ptr<PxPushOut> out, px::Peer &child);

// Child: the pushes announced on a page's head; until its list comes,
// requests for the page's origin wait for it.
std::shared_ptr<PxPushIn> PxPushExpect(PxServer *server, const PxTarget &page, const std::vector<PxHeader> &request,
                                       bool fromLink);
// After the page went to the browser: reads the pushes off the parent's
// connection in a coroutine of their own and then keeps the connection
// for keepFor under key.
void PxPushReceive(PxServer *server, std::shared_ptr<PxPushIn> in, std::unique_ptr<px::Peer> up, const std::string &key,
                   px::Clock::duration keepFor);
// A request for url waits while it is announced and its pushes move (or
// while a page of its origin has not listed its pushes yet); true when it
// waited, so the cache is worth a second look.
px::Task<bool> PxPushAwait(PxServer *server, const std::string &url, const PxTarget &target);

// From the exchange (forward.cpp): the store decision of any answer, and
// keeping one as a relayed answer is kept.
PxStoreDecision PxDecideKeep(const std::vector<PxHeader> &request, const PxAnswerHead &answer);
// The parent's kept answer for url that fits request (its Vary), head (with
// its Age now) and body as kept, and whether it is fresh; false when none.
px::Task<bool> PxFindKept(PxServer *server, const std::string &url, const std::vector<PxHeader> &request,
                          PxAnswerHead *head, std::string *body, bool *fresh);
// received: the FILETIME the answer came.
px::Task<bool> PxKeepAnswer(PxServer *server, const std::string &url, const std::vector<PxHeader> &request,
                            const PxAnswerHead &head, const std::string &body, uint64_t received);
// Decodes bytes only to count what they hold (added to *decoded), a
// bounded step at a time and taking turns with the loop between steps: a
// small piece may decode to gigabytes. False once the stream ended or broke.
px::Task<bool> PxCountDecoded(PxCodec &decoder, std::string_view bytes, uint64_t *decoded);
// The coding of the link for a text answer to this request (IDENTITY for
// a request that is no child's), and whether an answer is text.
PxCoding PxLinkCodingFor(const PxServer *server, const std::vector<PxHeader> &request, int *level);
bool PxCompressible(const std::vector<PxHeader> &fields);
// The coding an answer's body is in, when this build can undo it.
bool PxKnownCoding(const std::vector<PxHeader> &fields, PxCoding *coding);
