// pxproxy's cache file on its own: a record read outside the cache lock,
// with a store or a close made between the look-up and the read, and one
// written outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../pxproxy/cache.h"
#include "test_support.h"

namespace {

const uint64_t NEVER = ~0ull;  // expires: fresh for good

struct OpenCache {
    std::string path;
    PxCache cache;
    // 2 MiB by default: the 1 MiB head and a ring of 1 MiB, so that a few
    // stores go round it.
    explicit OpenCache(const char *name, uint32_t sizeMB = 2) : path(test::JoinPath(test::NewDir(name), "cache.db"))
    {
        EXPECT_TRUE(PxCacheOpen(&cache, path.c_str(), sizeMB, true));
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

// What of keys the cache gives back as stored, as "key=data" lines for
// the ones it has, so that a failure names them.
std::string Present(PxCache *cache, const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string out;
    for (const auto &[key, body] : entries) {
        std::string data;
        bool fresh = false;
        if (PxCacheFind(cache, key, 0, &data, &fresh)) out += key + "=" + (data == body ? "ok" : "WRONG") + "\n";
    }
    return out;
}

TEST(PxCacheStore, EveryIndexSlotHoldsItsOwnEntryAndAFullIndexDropsTheOldest)
{
    // Small entries, so that the index runs out long before the ring: a
    // ring of 3 MiB holds them all, and none is in its older half, so
    // that finding one does not write it again.
    OpenCache c("cache-slots", 4);
    const uint32_t slotCount = static_cast<uint32_t>((PX_MIB - 4096) / PX_CACHE_SLOT_BYTES);
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;
    for (uint32_t i = 0; i < slotCount; ++i) {
        entries.emplace_back("http://e/" + std::to_string(i), "d" + std::to_string(i * 7));
        ASSERT_TRUE(PxCacheStore(&c.cache, entries.back().first, entries.back().second, NEVER));
        expected += entries.back().first + "=ok\n";
    }
    EXPECT_EQ(slotCount, PxCacheEntryCount(c.cache));
    EXPECT_EQ(expected, Present(&c.cache, entries)) << "a store took a slot that held a live entry";

    // A freed slot is taken before the oldest entry is dropped, and with
    // none free the oldest goes, only it.
    ASSERT_TRUE(PxCacheRemove(&c.cache, entries[5000].first));
    entries.emplace_back("http://e/after-remove", "r");
    ASSERT_TRUE(PxCacheStore(&c.cache, entries.back().first, entries.back().second, NEVER));
    entries.emplace_back("http://e/full", "f");
    ASSERT_TRUE(PxCacheStore(&c.cache, entries.back().first, entries.back().second, NEVER));
    // Stored again under the same key: the older one is dropped, not kept
    // beside it.
    entries[7].second = "seven again";
    ASSERT_TRUE(PxCacheStore(&c.cache, entries[7].first, entries[7].second, NEVER));
    EXPECT_EQ(slotCount, PxCacheEntryCount(c.cache));
    std::string now;
    for (size_t i = 0; i < entries.size(); ++i)
        if (i != 0 && i != 5000) now += entries[i].first + "=ok\n";
    EXPECT_EQ(now, Present(&c.cache, entries));
}

TEST(PxCacheStore, GoingRoundTheRingDropsOnlyWhatTheRecordCovers)
{
    std::string path;
    const std::vector<std::pair<std::string, std::string>> entries = {{"http://a/", std::string(300000, 'a')},
                                                                      {"http://b/", std::string(300000, 'b')},
                                                                      {"http://c/", std::string(300000, 'c')},
                                                                      {"http://d/", std::string(300000, 'd')},
                                                                      {"http://e/", std::string(100, 'e')}};
    {
        OpenCache c("cache-ring");
        path = c.path;
        for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(PxCacheStore(&c.cache, entries[i].first, entries[i].second, NEVER));
        // d went round to the start over a, ending just where b starts.
        EXPECT_EQ("http://b/=ok\nhttp://c/=ok\nhttp://d/=ok\n", Present(&c.cache, entries));
        // Finding them wrote them again where they were, d last, and e
        // then lands on b.
        ASSERT_TRUE(PxCacheStore(&c.cache, entries[4].first, entries[4].second, NEVER));
        EXPECT_EQ("http://c/=ok\nhttp://d/=ok\nhttp://e/=ok\n", Present(&c.cache, entries));
        EXPECT_EQ(3u, PxCacheEntryCount(c.cache));
    }
    // Opened again, the file gives the same entries, and a store after that
    // finds what it covers from the index read back: finding them wrote
    // them again one after the other from the start, and f goes round
    // over c and d.
    PxCache cache;
    ASSERT_TRUE(PxCacheOpen(&cache, path.c_str(), 2, false));
    EXPECT_FALSE(cache.resetAtOpen) << cache.resetReason;
    EXPECT_EQ("http://c/=ok\nhttp://d/=ok\nhttp://e/=ok\n", Present(&cache, entries));
    const std::pair<std::string, std::string> f = {"http://f/", std::string(500000, 'f')};
    ASSERT_TRUE(PxCacheStore(&cache, f.first, f.second, NEVER));
    EXPECT_EQ("http://e/=ok\nhttp://f/=ok\n",
              Present(&cache, {entries[0], entries[1], entries[2], entries[3], entries[4], f}));
    EXPECT_EQ(2u, PxCacheEntryCount(cache));
    PxCacheClose(&cache);
}

}  // namespace

// Reads key's entry as a hit does the first time and leaves a memo of it.
bool ReadAndRemember(PxCache *cache, const std::string &key)
{
    PxCacheRead read;
    auto memo = std::make_shared<PxCacheMemo>();
    bool fresh = false;
    if (!PxCacheBeginRead(cache, key, &read)) return false;
    PxCacheReadRecord(&read, key);
    if (!PxCacheEndRead(cache, key, 0, &read, &memo->data, &fresh)) return false;
    memo->key = key;
    PxCacheKeepMemo(cache, read, memo);
    return true;
}

std::string MemoData(PxCache *cache, const std::string &key)
{
    bool fresh = false;
    auto memo = PxCacheFindMemo(cache, key, 0, &fresh);
    return memo ? memo->data : "(none)";
}

TEST(PxCacheMemo, AMemoNeverOutlivesTheRecordItWasMadeOf)
{
    const std::string key = "http://hot/";
    struct Case {
        const char *change;
        void (*apply)(OpenCache &, const std::string &key);
    } cases[] = {
        {"stored again", [](OpenCache &c, const std::string &k) { PxCacheStore(&c.cache, k, "new", NEVER); }},
        {"removed", [](OpenCache &c, const std::string &k) { PxCacheRemove(&c.cache, k); }},
        {"overwritten by the ring",
         [](OpenCache &c, const std::string &) {
             for (int i = 0; i < 4; ++i)
                 PxCacheStore(&c.cache, "http://big" + std::to_string(i), std::string(300000, 'b'), NEVER);
         }},
        {"closed and opened empty",
         [](OpenCache &c, const std::string &) {
             PxCacheClose(&c.cache);
             EXPECT_TRUE(PxCacheOpen(&c.cache, c.path.c_str(), 2, true));
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.change);
        OpenCache c("cache-memo");
        ASSERT_TRUE(PxCacheStore(&c.cache, key, "old", NEVER));
        EXPECT_EQ("(none)", MemoData(&c.cache, key)) << "no memo before a read";
        ASSERT_TRUE(ReadAndRemember(&c.cache, key));
        ASSERT_EQ("old", MemoData(&c.cache, key));
        k.apply(c, key);
        const std::string after = MemoData(&c.cache, key);
        EXPECT_EQ("(none)", after);
        std::string data;
        bool fresh = false;
        if (PxCacheFind(&c.cache, key, 0, &data, &fresh)) {
            EXPECT_EQ("new", data);
        }
    }
}

TEST(PxCacheMemo, MemosStayWithinTheirBudgetLeastRecentlyUsedFirst)
{
    OpenCache c("cache-memo-budget", 64);
    const std::string body(PX_CACHE_MEMO_MOST - 64, 'm');
    const int fit = static_cast<int>(PX_CACHE_MEMO_BYTES / PX_CACHE_MEMO_MOST);
    for (int i = 0; i <= fit; ++i) {
        const std::string key = "http://m/" + std::to_string(i);
        ASSERT_TRUE(PxCacheStore(&c.cache, key, body, NEVER));
        ASSERT_TRUE(ReadAndRemember(&c.cache, key));
        if (i == 0) continue;
        // The first one stays in use: the second is the least recently used.
        EXPECT_EQ(body, MemoData(&c.cache, "http://m/0"));
    }
    EXPECT_LE(c.cache.memoBytes, PX_CACHE_MEMO_BYTES);
    EXPECT_EQ(body, MemoData(&c.cache, "http://m/0"));
    EXPECT_EQ("(none)", MemoData(&c.cache, "http://m/1"));
    EXPECT_EQ(body, MemoData(&c.cache, "http://m/" + std::to_string(fit)));

    // One larger than a memo may be is read from the file every time.
    ASSERT_TRUE(PxCacheStore(&c.cache, "http://large/", std::string(PX_CACHE_MEMO_MOST + 1, 'l'), NEVER));
    ASSERT_TRUE(ReadAndRemember(&c.cache, "http://large/"));
    EXPECT_EQ("(none)", MemoData(&c.cache, "http://large/"));
}

// A store made in its three steps, the record given whole or cut short.
bool BeginStore(PxCache *cache, const std::string &key, const std::string &data, PxCacheWrite *write)
{
    std::string record;
    PxCacheStartRecord(key, &record);
    return PxCacheBeginStore(cache, key, record + data, OsGetSystemTimeAsFileTime(), NEVER, write);
}

std::string Found(PxCache *cache, const std::string &key)
{
    std::string data;
    bool fresh = false;
    return PxCacheFind(cache, key, 0, &data, &fresh) ? data : "(miss)";
}

TEST(PxCacheWrite, ARecordBeingWrittenIsNoEntryUntilItsStoreEnds)
{
    OpenCache c("cache-write");
    const std::string key = "http://hot/";
    ASSERT_TRUE(PxCacheStore(&c.cache, key, "old", NEVER));
    ASSERT_TRUE(ReadAndRemember(&c.cache, key));

    // While the new record is written, look-ups of the key find the old
    // entry and its memo; once the store ends, only the new one.
    PxCacheWrite write;
    ASSERT_TRUE(BeginStore(&c.cache, key, "new", &write));
    EXPECT_EQ("old", Found(&c.cache, key));
    PxCacheWriteRecord(&write);
    EXPECT_EQ("old", MemoData(&c.cache, key));
    EXPECT_EQ("old", Found(&c.cache, key));
    ASSERT_TRUE(PxCacheEndStore(&c.cache, &write));
    EXPECT_EQ("(none)", MemoData(&c.cache, key));
    EXPECT_EQ("new", Found(&c.cache, key));
    EXPECT_EQ(1u, PxCacheEntryCount(c.cache));

    // Stores going round the ring while others are still being written
    // never take their places: a ring of 1 MiB has room for two records of
    // 400 KB, and the third, which would start over the first, is not kept.
    PxCacheWrite first, second, third;
    ASSERT_TRUE(BeginStore(&c.cache, "http://1/", std::string(400000, '1'), &first));
    ASSERT_TRUE(BeginStore(&c.cache, "http://2/", std::string(400000, '2'), &second));
    EXPECT_FALSE(BeginStore(&c.cache, "http://3/", std::string(400000, '3'), &third));
    PxCacheWriteRecord(&second);
    PxCacheWriteRecord(&first);
    ASSERT_TRUE(PxCacheEndStore(&c.cache, &second));
    ASSERT_TRUE(PxCacheEndStore(&c.cache, &first));
    EXPECT_EQ(std::string(400000, '1'), Found(&c.cache, "http://1/"));
    EXPECT_EQ(std::string(400000, '2'), Found(&c.cache, "http://2/"));
    // With both ended, the place is free to be written over.
    ASSERT_TRUE(PxCacheStore(&c.cache, "http://3/", std::string(400000, '3'), NEVER));
    EXPECT_EQ(std::string(400000, '3'), Found(&c.cache, "http://3/"));
    EXPECT_EQ("(miss)", Found(&c.cache, "http://1/"));
}

// A record that is used while old in the ring is written again at its
// head: it keeps the time its answer came, or its age would start over.
TEST(PxCacheWrite, ARecordMovedForItsUseKeepsItsTimeOfStoring)
{
    OpenCache c("cache-moved");
    const std::string key = "http://used/";
    const uint64_t cameAt = OsGetSystemTimeAsFileTime() - 3600 * 10000000ull;
    PxCacheWrite write;
    std::string record;
    PxCacheStartRecord(key, &record);
    ASSERT_TRUE(PxCacheBeginStore(&c.cache, key, record + "body", cameAt, NEVER, &write));
    PxCacheWriteRecord(&write);
    ASSERT_TRUE(PxCacheEndStore(&c.cache, &write));
    ASSERT_TRUE(PxCacheStore(&c.cache, "http://a/", std::string(300000, 'a'), NEVER));
    ASSERT_TRUE(PxCacheStore(&c.cache, "http://b/", std::string(300000, 'b'), NEVER));

    PxCacheRead before, after;
    ASSERT_TRUE(PxCacheBeginRead(&c.cache, key, &before));
    PxCacheReadRecord(&before, key);
    std::string data;
    bool fresh = false;
    ASSERT_TRUE(PxCacheEndRead(&c.cache, key, 0, &before, &data, &fresh));
    ASSERT_TRUE(PxCacheBeginRead(&c.cache, key, &after));
    PxCacheReadRecord(&after, key);
    ASSERT_TRUE(PxCacheEndRead(&c.cache, key, 0, &after, &data, &fresh));
    EXPECT_NE(before.slot.offset, after.slot.offset) << "the use moved it";
    EXPECT_EQ(cameAt, after.slot.stored);
    EXPECT_EQ("body", data);
}

TEST(PxCacheWrite, AStoreCutOffByACrashLeavesNoEntryAndTheOldOneIntact)
{
    // A crash after the record was written in part, in whole, or not at
    // all: the file opened again has the entries stored before, the key's
    // older one included, and nothing of the new record.
    for (const size_t kept : {size_t(0), size_t(5000), std::string::npos}) {
        SCOPED_TRACE(kept);
        OpenCache c("cache-crash");
        ASSERT_TRUE(PxCacheStore(&c.cache, "http://other/", "other", NEVER));
        ASSERT_TRUE(PxCacheStore(&c.cache, "http://key/", "old", NEVER));
        PxCacheWrite writes[2];
        ASSERT_TRUE(BeginStore(&c.cache, "http://key/", std::string(10000, 'n'), &writes[0]));
        ASSERT_TRUE(BeginStore(&c.cache, "http://new/", std::string(10000, 'n'), &writes[1]));
        for (PxCacheWrite &w : writes)
            if (kept != 0) {
                w.record.resize(std::min(kept, w.record.size()));
                PxCacheWriteRecord(&w);
                ASSERT_TRUE(w.written);
            }
        // The process ends here: what it left is the file as it is now.
        // (Closed first, so that the stores' ends only let the file go.)
        PxCacheClose(&c.cache);
        for (PxCacheWrite &w : writes) EXPECT_FALSE(PxCacheEndStore(&c.cache, &w));
        PxCache after;
        ASSERT_TRUE(PxCacheOpen(&after, c.path.c_str(), 2, false));
        EXPECT_FALSE(after.resetAtOpen) << after.resetReason;
        EXPECT_EQ("old", Found(&after, "http://key/"));
        EXPECT_EQ("other", Found(&after, "http://other/"));
        EXPECT_EQ("(miss)", Found(&after, "http://new/"));
        EXPECT_EQ(2u, PxCacheEntryCount(after));
        PxCacheClose(&after);
    }
}

TEST(PxCacheWrite, LookUpsBesideStoresOfTheSameKeyNeverSeeATornRecord)
{
    // As the proxy's threads do: each step under the lock but the reads and
    // writes of records. Every store of the key is of one byte repeated,
    // and fillers go round the ring, so a look-up that got part of one
    // record and part of another, or of a filler, shows it.
    OpenCache c("cache-torn");
    std::mutex lock;
    const std::string key = "http://hot/";
    const size_t size = 60000;
    std::atomic<bool> done{false};
    std::atomic<int> hits{0};
    std::atomic<bool> torn{false};
    std::string bad;  // the reader's, until it ends
    std::thread reader([&] {
        while (!done.load()) {
            PxCacheRead read;
            bool begun = false, found = false, fresh = false;
            std::string data;
            {
                std::lock_guard<std::mutex> held(lock);
                begun = PxCacheBeginRead(&c.cache, key, &read);
            }
            if (!begun) continue;
            PxCacheReadRecord(&read, key);
            {
                std::lock_guard<std::mutex> held(lock);
                found = PxCacheEndRead(&c.cache, key, 0, &read, &data, &fresh);
            }
            if (!found) continue;
            ++hits;
            if (data.size() != size || data.find_first_not_of(data[0]) != std::string::npos) {
                bad = data.substr(0, 64);
                torn = true;
                return;
            }
        }
    });
    // Until the reader has seen some of them, however slowly it runs.
    for (int i = 0; (i < 400 || hits.load() == 0) && i < 1000000 && !torn.load(); ++i) {
        for (const std::string &k : {key, "http://filler/" + std::to_string(i)}) {
            PxCacheWrite write;
            bool begun = false;
            {
                std::lock_guard<std::mutex> held(lock);
                begun = BeginStore(&c.cache, k, std::string(size, static_cast<char>('a' + i % 26)), &write);
            }
            ASSERT_TRUE(begun);
            PxCacheWriteRecord(&write);
            std::lock_guard<std::mutex> held(lock);
            ASSERT_TRUE(PxCacheEndStore(&c.cache, &write));
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ("", bad);
    EXPECT_GT(hits.load(), 0);
}
