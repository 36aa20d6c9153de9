// pxproxy's cache file on its own: a record read outside the cache lock,
// with a store or a close made between the look-up and the read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../pxproxy/cache.h"
#include "test_support.h"

namespace {

const uint64_t NEVER = ~0ull;  // expires: fresh for good

struct OpenCache {
    std::string path;
    PxCache cache;
    explicit OpenCache(const char *name) : path(test::JoinPath(test::NewDir(name), "cache.db"))
    {
        // 2 MiB: the 1 MiB head and a ring of 1 MiB, so that a few stores
        // go round it.
        EXPECT_TRUE(PxCacheOpen(&cache, path.c_str(), 2, true));
        EXPECT_TRUE(PxCacheGrow(&cache));
    }
    ~OpenCache() { PxCacheClose(&cache); }
};

// A record as the file lays it out: "PXRC", key length, data length, a
// spare word, the sequence, then key and data.
std::string RecordBytes(uint64_t sequence, const std::string &key, const std::string &data)
{
    std::string r(24, '\0');
    const auto put = [&r](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) r[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(0, 0x43525850u, 4);
    put(4, key.size(), 4);
    put(8, data.size(), 4);
    put(16, sequence, 8);
    return r + key + data;
}

TEST(PxCacheRead, ReadOutsideTheLockKeepsOnlyWhatItsSlotStillHolds)
{
    OpenCache c("cache-read");
    const std::string victim = "http://victim/", body(100, 'v');
    ASSERT_TRUE(PxCacheStore(&c.cache, "http://first/", std::string(2000, 'f'), NEVER));
    ASSERT_TRUE(PxCacheStore(&c.cache, victim, body, NEVER));

    // Undisturbed, the three steps find what was stored.
    std::string data;
    bool fresh = false;
    PxCacheRead read;
    ASSERT_TRUE(PxCacheBeginRead(&c.cache, victim, &read));
    PxCacheReadRecord(&read, victim);
    ASSERT_TRUE(PxCacheEndRead(&c.cache, victim, 0, &read, &data, &fresh));
    EXPECT_EQ(body, data);
    EXPECT_TRUE(fresh);

    // Between the look-up and the read, other requests store enough to go
    // round the ring: the last store starts over at the first record and
    // covers the victim's, and its body (an origin's bytes) holds, just
    // where the victim's record was, a record that looks like it with the
    // same sequence and key. Read without the check of the slot afterwards,
    // the forged body would be served as the victim's.
    ASSERT_TRUE(PxCacheBeginRead(&c.cache, victim, &read));
    const uint64_t victimAt = read.slot.offset, ringStart = PX_MIB;
    ASSERT_TRUE(PxCacheStore(&c.cache, "http://m1/", std::string(400000, 'm'), NEVER));
    ASSERT_TRUE(PxCacheStore(&c.cache, "http://m2/", std::string(400000, 'm'), NEVER));
    const std::string last = "http://last/";
    std::string lastBody(300000, 'l');
    const size_t forgedAt = static_cast<size_t>(victimAt - ringStart) - 24 - last.size();
    const std::string forged = RecordBytes(read.slot.sequence, victim, std::string(body.size(), 'X'));
    lastBody.replace(forgedAt, forged.size(), forged);
    ASSERT_TRUE(PxCacheStore(&c.cache, last, lastBody, NEVER));
    ASSERT_EQ(ringStart, c.cache.writePosition - (24 + last.size() + lastBody.size())) << "the ring went round";

    PxCacheReadRecord(&read, victim);
    data.clear();
    EXPECT_FALSE(PxCacheEndRead(&c.cache, victim, 0, &read, &data, &fresh));
    EXPECT_EQ("", data);
    EXPECT_FALSE(PxCacheFind(&c.cache, victim, 0, &data, &fresh)) << "the victim's entry was overwritten";
    ASSERT_TRUE(PxCacheFind(&c.cache, last, 0, &data, &fresh));
    EXPECT_EQ(lastBody, data);
}

TEST(PxCacheRead, CloseWhileAReadIsOutKeepsTheFileUntilItEnds)
{
    OpenCache c("cache-close");
    ASSERT_TRUE(PxCacheStore(&c.cache, "http://a/", "body", NEVER));
    PxCacheRead read;
    ASSERT_TRUE(PxCacheBeginRead(&c.cache, "http://a/", &read));
    // A store whose write failed closes the cache while the read is out.
    PxCacheClose(&c.cache);
    EXPECT_FALSE(PxCacheIsOpen(c.cache));
    const auto exclusiveOpen = [&c] {
        OsHandle f = OsCreateFile(c.path.c_str(), OS_GENERIC_READ, 0, OS_OPEN_EXISTING, 0);
        OsCloseHandle(f);
        return f != nullptr;
    };
    EXPECT_FALSE(exclusiveOpen()) << "the file closed under the read";
    PxCacheReadRecord(&read, "http://a/");
    EXPECT_TRUE(read.intact);
    std::string data;
    bool fresh = false;
    EXPECT_FALSE(PxCacheEndRead(&c.cache, "http://a/", 0, &read, &data, &fresh)) << "a closed cache has no entry";
    EXPECT_TRUE(exclusiveOpen()) << "the last read closes the file";
}

}  // namespace
