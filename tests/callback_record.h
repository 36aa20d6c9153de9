// A completion callback that remembers how, with what and on which thread
// it was called.
#pragma once

#include <cstdint>
#include <thread>

#include "razova/razova.h"

namespace test {

struct CallbackRecord {
    int calls = 0;
    int32_t result = -1;
    int32_t value = -1;
    std::thread::id thread;
};

inline CallbackRecord g_record;

inline void RAZOVA_CALL RecordCallback(int32_t result, int32_t value)
{
    ++g_record.calls;
    g_record.result = result;
    g_record.value = value;
    g_record.thread = std::this_thread::get_id();
}

}  // namespace test
