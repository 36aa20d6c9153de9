// The library's judgement of a configure answer, on whatever the proxy (or
// anything listening on its port) sends back.
#include <cstring>

#include "control/messages.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The receiver takes at most the answer buffer's capacity and ends it
    // with a NUL; bytes after an embedded NUL are there but unseen.
    if (size > CONFIGURE_ANSWER_SIZE - 1) size = CONFIGURE_ANSWER_SIZE - 1;
    char text[CONFIGURE_ANSWER_SIZE];
    std::memcpy(text, data, size);
    text[size] = '\0';
    Worker().ppFlag = 1;
    int32_t r = ParseConfigureResponse(text, static_cast<int32_t>(size));
    FUZZ_CHECK(r == 0 || r == -PXR_REJECTED || r == -PXR_BAD_RESPONSE || r == -PXR_PARENT_FAILED);
    // Only a status line can change the flag, and only to 0.
    FUZZ_CHECK(Worker().ppFlag == 1 || (Worker().ppFlag == 0 && std::strncmp(text, "HTTP/", 5) == 0));
    // Accepted answers carry the tag and end their head.
    if (r == 0) FUZZ_CHECK(std::strstr(text, "X-CONFIGURE:") && std::strstr(text, "\r\n\r\n"));
    return 0;
}
