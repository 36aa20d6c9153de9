// The library's judgement of a heartbeat answer.
#include <cstring>

#include "control/messages.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One byte is kept back for the NUL, so an input of exactly HEARTBEAT_ANSWER_SIZE bytes loses
    // its last one and the text searches below still find an end.
    if (size > HEARTBEAT_ANSWER_SIZE - 1) size = HEARTBEAT_ANSWER_SIZE - 1;
    char text[HEARTBEAT_ANSWER_SIZE];
    std::memcpy(text, data, size);
    text[size] = '\0';
    int32_t r = ParseHeartbeatResponse(text, static_cast<int32_t>(size));
    FUZZ_CHECK(r == 0 || r == -1);
    if (r == 0) FUZZ_CHECK(std::strncmp(text, "HTTP/", 5) == 0 && std::strstr(text, "X-HEARTBEAT"));
    return 0;
}
