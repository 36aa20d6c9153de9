// The global record, text settings and the debug log sink.
#include "core/state.h"

#include <atomic>
#include <cstring>
#include <new>

LibraryState g_state;
std::mutex g_settingsLock;

namespace {
std::atomic<DebugLogHook> g_debugLogHook{nullptr};
}

void CopyText1023(char *destination, const char *text)
{
    size_t n = text ? std::strlen(text) : 0;
    if (n > STRING_SETTING_SIZE - 1) n = STRING_SETTING_SIZE - 1;
    if (n) std::memcpy(destination, text, n);
    destination[n] = '\0';
}

bool StoreStringSetting(StringSetting *setting, const char *text)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    if (!*setting) {
        *setting = new (std::nothrow) char[STRING_SETTING_SIZE];
        if (!*setting) return false;
    }
    CopyText1023(*setting, text);
    return true;
}

void ReleaseStringSetting(StringSetting *setting)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    delete[] *setting;
    *setting = nullptr;
}

void DebugLog(const char *text)
{
    // The sink itself discards the text; only a test may look at it.
    if (DebugLogHook hook = g_debugLogHook.load()) hook(text);
}

void SetDebugLogHook(DebugLogHook hook) { g_debugLogHook.store(hook); }
