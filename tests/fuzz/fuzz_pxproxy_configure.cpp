// pxproxy's configure headers: a request is applied whole or not at all,
// and only the ports it names are probed.
#include <cstring>

#include "fuzz_support.h"
#include "control.h"

namespace {

uint32_t g_probes = 0;
bool g_probeAnswer = true;

bool FakeProbe(uint32_t, uint16_t port, uint32_t)
{
    FUZZ_CHECK(port != 0);
    ++g_probes;
    return g_probeAnswer;
}

// An unset text and one set to the same value count as different.
bool Same(const PxText &a, const PxText &b) { return a.set == b.set && a.value == b.value; }

// Compares member by member, so a member added to PxSettings must be added here too; otherwise a
// refused request that altered it would still pass as unchanged.
bool Same(const PxSettings &a, const PxSettings &b)
{
    return Same(a.screenName, b.screenName) && Same(a.clientIp, b.clientIp) && Same(a.clientCookie, b.clientCookie) &&
           Same(a.parentIp, b.parentIp) && a.parentCompressedPort == b.parentCompressedPort &&
           a.parentUncompressedPort == b.parentUncompressedPort && a.sslParentPort == b.sslParentPort &&
           a.compression == b.compression && a.sessionSet == b.sessionSet && a.authSequenceNo == b.authSequenceNo &&
           a.authSslParentPort == b.authSslParentPort && a.authSessionIdLen == b.authSessionIdLen &&
           a.authSessionId == b.authSessionId && a.authSecretLen == b.authSecretLen && a.authSecret == b.authSecret;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    // First byte: the request line and the probe's answer; the rest are the
    // header lines.
    const uint8_t choice = data[0];
    const char *line =
        choice & 1 ? "HEAD http://www.example.test HTTP/1.1\r\n" : "GET http://127.0.0.1/configure HTTP/1.1\r\n";
    // Bit 0 picks the request line and bit 1 the probe's answer: 2 gives the GET line with a probe
    // that succeeds, 1 the HEAD line with one that fails.
    g_probeAnswer = choice & 2;
    const std::string head = line + std::string(reinterpret_cast<const char *>(data + 1), size - 1) + "\r\n\r\n";
    PxRequest request;
    if (!PxParseRequestHead(head, &request)) return 0;

    // Starting from values already filled in lets a refusal that clears or half-writes them show
    // up in the comparison with the copy.
    PxSettings settings;
    settings.screenName = {true, "before"};
    settings.parentIp = {true, "127.0.0.2"};
    settings.parentCompressedPort = 8080;
    const PxSettings before = settings;
    const char *form = "unset";
    int r = PxApplyConfigure(request, &settings, &form);
    FUZZ_CHECK(r == PX_CONFIGURE_REFUSED || r == PX_CONFIGURE_ACCEPTED);
    if (r == PX_CONFIGURE_REFUSED) {
        FUZZ_CHECK(Same(settings, before));
    } else {
        FUZZ_CHECK(!std::strcmp(form, "standard") || !std::strcmp(form, "session") || !std::strcmp(form, "set-host"));
        FUZZ_CHECK(settings.compression == 0 || settings.compression == 1);
    }
    (void)PxParentChanged(before, settings);

    // The counter is global and outlives one input, so it starts again here; otherwise the checks
    // below would include earlier probes.
    g_probes = 0;
    int p = PxProbeNamedParent(request, FakeProbe, 60000);
    FUZZ_CHECK(p == PX_CONFIGURE_ACCEPTED || p == PX_CONFIGURE_PARENT_FAILED);
    // A failure must come from exactly one probe that answered false, so probing may not go on
    // after the first failure.
    FUZZ_CHECK(p == PX_CONFIGURE_ACCEPTED || (!g_probeAnswer && g_probes == 1));
    FUZZ_CHECK(g_probes <= request.headers.size());
    return 0;
}
