// The disk cache in "cache.db" (cache.cpp): the file's layout, its index in
// memory and the operations on both. Not thread-safe: the server holds the
// one PxCache under its cache lock, and every field is the cache's own;
// only PxCacheReadRecord and PxCacheWriteRecord run without that lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

const uint64_t PX_MIB = 1048576;
const uint32_t PX_DEFAULT_CACHE_MB = 32;  // when no -S is given

struct PxCacheSlot {
    uint64_t sequence = 0;  // 0: free
    uint64_t offset = 0;
    uint32_t keyLength = 0;
    uint32_t dataLength = 0;
    uint64_t stored = 0;   // FILETIME the answer came: its age counts from there
    uint64_t expires = 0;  // FILETIME
    uint64_t keyHash = 0;
};

// What a reader made of a record, kept in memory beside its slot while the
// slot holds that record, so that the next reads of a hot entry neither
// read the file nor decode it again. The reader derives its own kind.
struct PxCacheMemo {
    virtual ~PxCacheMemo() = default;
    std::string key;
    std::string data;  // the record's data, as PxCacheFind gives it
};
// The memory all memos together may hold, and one of them.
const uint64_t PX_CACHE_MEMO_BYTES = 8 * PX_MIB;
const uint64_t PX_CACHE_MEMO_MOST = PX_MIB;

struct PxCache {
    OsHandle file = nullptr;  // held, shared for reading only, while open
    uint64_t limit = 0;       // the size the file is kept at
    uint64_t fileSize = 0;    // its size now: below limit until grown
    uint64_t writePosition = 0;
    uint64_t nextSequence = 1;
    std::vector<PxCacheSlot> slots;
    std::unordered_multimap<uint64_t, uint32_t> byHash;  // key hash -> slot
    // Live slots by record offset and by sequence, and the free ones, so
    // that a store finds what it overwrites, the oldest entry and a free
    // slot without going through every slot under the cache lock.
    std::map<uint64_t, uint32_t> byOffset;
    std::map<uint64_t, uint32_t> bySequence;
    std::vector<uint32_t> freeSlots;
    bool resetAtOpen = false;  // the file was cleared or re-created at open
    std::string resetReason;
    // Reads and stores begun and not ended (PxCacheBeginRead,
    // PxCacheBeginStore). The file they use stays open until the last one
    // ends, even once the cache is closed.
    uint32_t readers = 0;
    // The records being written without the lock: offset -> end. No other
    // store covers them meanwhile, and no slot points at them yet.
    std::map<uint64_t, uint64_t> writing;
    OsHandle retired = nullptr;  // closed, but still being read
    // Memos by slot, and their slots least recently used first; a slot
    // that goes free drops its memo.
    struct Memo {
        std::shared_ptr<const PxCacheMemo> memo;
        std::list<uint32_t>::iterator at;
    };
    std::unordered_map<uint32_t, Memo> memos;
    std::list<uint32_t> memoOrder;
    uint64_t memoBytes = 0;
};

// Opens (creating when missing) and holds the cache file at path, for a
// size of sizeMB (0: PX_DEFAULT_CACHE_MB); a larger file is emptied and cut.
// clear empties it. A file that cannot be read or whose head is not ours is
// an empty cache. False when the file cannot be opened or written at all;
// the proxy then runs without a cache.
bool PxCacheOpen(PxCache *cache, const char *path, uint32_t sizeMB, bool clear);
// The two pieces of the file's head, decoded from their bytes: the header
// (PX_CACHE_HEADER_BYTES at offset 0) of a file of fileSize bytes, false
// with the reason when it is not an intact header of ours that matches the
// file; and one index slot (PX_CACHE_SLOT_BYTES), free when it is damaged
// or points outside the records.
enum : uint32_t { PX_CACHE_HEADER_BYTES = 56, PX_CACHE_SLOT_BYTES = 64 };
bool PxCacheDecodeHeader(const uint8_t *header, uint64_t fileSize, PxCache *cache, std::string *reason);
PxCacheSlot PxCacheDecodeSlot(const uint8_t *slot, uint64_t fileSize, uint64_t nextSequence);
// Grows the file to its size. False (and the cache closed) when it cannot.
bool PxCacheGrow(PxCache *cache);
void PxCacheClose(PxCache *cache);
bool PxCacheIsOpen(const PxCache &cache);
// Stores data under key until expires (FILETIME); false when it does not
// fit or the file failed (the cache is then closed).
bool PxCacheStore(PxCache *cache, const std::string &key, const std::string &data, uint64_t expires);

// PxCacheStore in three steps, so that a large record is written without
// the lock that guards the cache. Without the lock, PxCacheStartRecord
// makes the record's head, and the caller appends the data to it; under
// the lock, PxCacheBeginStore finds it a place in the ring, which the
// entries there leave; without it, PxCacheWriteRecord writes it; under the
// lock again, PxCacheEndStore enters it in the index, which replaces an
// older entry of the key. Until then, look-ups of the key find the older
// entry, and no slot in the file points at the place: a record cut off
// by a crash is no entry. stored is when the record's answer came
// (FILETIME): its age counts on from there, also once the ring moves the
// record. False from PxCacheBeginStore when the record
// does not fit, or its place is still being written by another store;
// every store begun must be ended.
struct PxCacheWrite {
    OsHandle file = nullptr;  // kept open until the store ends
    PxCacheSlot slot;         // what its index slot will hold
    std::string record;
    bool written = false;
};
void PxCacheStartRecord(const std::string &key, std::string *record);
bool PxCacheBeginStore(PxCache *cache, const std::string &key, std::string record, uint64_t stored, uint64_t expires,
                       PxCacheWrite *write);
void PxCacheWriteRecord(PxCacheWrite *write);
bool PxCacheEndStore(PxCache *cache, PxCacheWrite *write);
// The entry for key, fresh or not (*fresh tells), for revalidation. A hit
// keeps the entry from being the next one the ring overwrites.
bool PxCacheFind(PxCache *cache, const std::string &key, uint64_t now, std::string *data, bool *fresh);

// PxCacheFind in three steps, so that the record is read without the lock
// that guards the cache and a large one holds no other request up. Under
// the lock, PxCacheBeginRead finds the entry; without it,
// PxCacheReadRecord reads the record; under the lock again,
// PxCacheEndRead gives the data only when the entry's slot still holds
// that record: a store meanwhile may have overwritten it and reused the
// slot. Every read begun must be ended.
struct PxCacheRead {
    OsHandle file = nullptr;  // kept open until the read ends
    uint32_t index = 0;       // the slot, and what it held at the start
    PxCacheSlot slot;
    bool intact = false;  // the record read is the slot's, key included
    std::string data;
};
bool PxCacheBeginRead(PxCache *cache, const std::string &key, PxCacheRead *read);
void PxCacheReadRecord(PxCacheRead *read, const std::string &key);
bool PxCacheEndRead(PxCache *cache, const std::string &key, uint64_t now, PxCacheRead *read, std::string *data,
                    bool *fresh);
// The memo kept for key's entry, null when there is none (then read it:
// PxCacheBeginRead). *fresh tells as PxCacheFind does, and the hit keeps
// the entry from being overwritten next, as there.
std::shared_ptr<const PxCacheMemo> PxCacheFindMemo(PxCache *cache, const std::string &key, uint64_t now, bool *fresh);
// Keeps memo beside the slot of a read that was ended, while the slot still
// holds the record read and the memo fits the budget; the least recently
// used ones go to make room.
void PxCacheKeepMemo(PxCache *cache, const PxCacheRead &read, std::shared_ptr<const PxCacheMemo> memo);
bool PxCacheRemove(PxCache *cache, const std::string &key);
uint32_t PxCacheEntryCount(const PxCache &cache);
uint64_t PxCacheBytesUsed(const PxCache &cache);
