// The session proof on the link to a parent: what a child adds to each
// request it sends its parent, and what a parent started with -C asks of
// every proxy request it gets (web/link_auth.h has the proof itself).
#include <random>

#include "server.h"
#include "web/web.h"

bool PxFromChild(const std::vector<PxHeader> &fields)
{
    for (const PxHeader &f : fields)
        if (PxSameName(f.name, "Via") && f.value.find("pxproxy") != std::string::npos) return true;
    return false;
}

bool PxLinkStart(PxServer *server, std::string *error)
{
    std::random_device random;
    server->signer.run = static_cast<uint64_t>(random()) << 32 | random();
    if (!server->switches.credentialsFile.set) return true;
    auto *admission = new PxAdmission;
    if (!PxLoadCredentials(server->switches.credentialsFile.value.c_str(), &admission->sessions, error)) {
        delete admission;
        return false;
    }
    server->admission = admission;
    return true;
}

void PxLinkEnd(PxServer *server)
{
    delete server->admission;
    server->admission = nullptr;
}

void PxSignForParent(PxServer *server, const std::string &method, const std::string &target,
                     std::vector<PxHeader> *fields)
{
    std::string session, secret;
    {
        std::lock_guard<std::mutex> held(server->lock);
        const PxSettings &s = server->settings;
        if (!s.sessionSet || s.authSessionId.empty() || s.authSecret.empty()) return;
        session = s.authSessionId;
        secret = s.authSecret;
    }
    const uint64_t seq = ++server->signer.seq;
    PxSetField(fields, "Proxy-Authorization",
               PxSignLinkRequest(secret, method, target, session, server->signer.run, seq, PxUnixNow()));
}

int PxAdmitRequest(PxServer *server, const PxRequest &request)
{
    if (!server->admission) return PX_ADMIT_OK;
    int found = 0;
    const PxHeader *proof = nullptr;
    for (const PxHeader &h : request.headers)
        if (PxEqualsNoCase(h.name, "Proxy-Authorization")) {
            proof = &h;
            ++found;
        }
    // Two proofs could make two readers differ: neither counts.
    if (found > 1) proof = nullptr;
    return PxAdmit(server->admission, request.method, request.target, proof ? &proof->value : nullptr, PxUnixNow());
}
