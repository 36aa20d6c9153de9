// "cache.db": a fixed head (header and index) in the first MiB, then a
// ring of records up to the size limit. The file is kept exactly at the
// limit, since the library takes an existing file's size as the cache size
// to pass at the next start; it grows once the proxy is ready, since
// growing can mean writing zeros up to the limit. Everything that decides whether an entry
// exists lives in the first MiB, so the library's wipe, which zeroes at
// least that much, empties the cache; any head that is not ours, or that
// cannot be read, is an empty cache.
//
// Layout (little-endian):
//   0       header: magic "PXCACHE1", u32 version, u32 slot count,
//           u64 file size, u64 write position, u64 next sequence,
//           u64 spare, u64 checksum of the 48 bytes before it; the rest of
//           the first 4 KiB unused
//   4096    slot[i], 64 bytes each up to 1 MiB: u64 sequence (0: free),
//           u64 record offset, u32 key length, u32 data length,
//           u64 stored (FILETIME the answer came, its age counting on
//           from there), u64 expires (FILETIME), u64 key hash, u64 spare,
//           u64 checksum of the 56 bytes before it
//   1 MiB   records: u32 magic "PXRC", u32 key length, u32 data length,
//           u32 spare, u64 sequence, key, data
#include <algorithm>
#include <cstring>
#include <utility>

#include "cache.h"

namespace {

const char HEADER_MAGIC[8] = {'P', 'X', 'C', 'A', 'C', 'H', 'E', '1'};
const uint32_t VERSION = 1;
const uint32_t HEADER_BYTES = 48;  // what the header checksum covers
const uint64_t INDEX_OFFSET = 4096;
const uint32_t SLOT_BYTES = 64;
const uint64_t DATA_START = PX_MIB;
const uint32_t SLOT_COUNT = static_cast<uint32_t>((DATA_START - INDEX_OFFSET) / SLOT_BYTES);
const uint32_t RECORD_MAGIC = 0x43525850u;  // "PXRC"
const uint32_t RECORD_HEADER_BYTES = 24;
static_assert(SLOT_BYTES == PX_CACHE_SLOT_BYTES && HEADER_BYTES + 8 == PX_CACHE_HEADER_BYTES);

void Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t Get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t Fnv1a(const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Reads or writes size bytes at offset, in pieces the layer takes. Only
// at offsets: records are read outside the cache lock while a store
// writes, and neither may move where the other goes.
bool Transfer(OsHandle file, uint64_t offset, char *p, size_t size, bool write)
{
    while (size > 0) {
        uint32_t piece = size > 0x100000 ? 0x100000 : static_cast<uint32_t>(size);
        uint32_t done = 0;
        bool ok = write ? OsWriteFileAt(file, offset, p, piece, &done) : OsReadFileAt(file, offset, p, piece, &done);
        if (!ok || done == 0) return false;
        p += done;
        offset += done;
        size -= done;
    }
    return true;
}

bool WriteAt(OsHandle file, uint64_t offset, const void *data, size_t size)
{
    return Transfer(file, offset, const_cast<char *>(static_cast<const char *>(data)), size, true);
}

bool ReadAt(OsHandle file, uint64_t offset, void *data, size_t size)
{
    return Transfer(file, offset, static_cast<char *>(data), size, false);
}

uint64_t RecordBytes(uint32_t keyLength, uint32_t dataLength)
{
    return RECORD_HEADER_BYTES + static_cast<uint64_t>(keyLength) + dataLength;
}

void EncodeSlot(const PxCacheSlot &s, uint8_t *p)
{
    std::memset(p, 0, SLOT_BYTES);
    if (s.sequence == 0) return;
    Put64(p, s.sequence);
    Put64(p + 8, s.offset);
    Put32(p + 16, s.keyLength);
    Put32(p + 20, s.dataLength);
    Put64(p + 24, s.stored);
    Put64(p + 32, s.expires);
    Put64(p + 40, s.keyHash);
    Put64(p + 56, Fnv1a(p, 56));
}

// A slot that is free, damaged or points outside the records is free.
PxCacheSlot DecodeSlot(const uint8_t *p, uint64_t fileSize, uint64_t nextSequence)
{
    PxCacheSlot s;
    if (Get64(p + 56) != Fnv1a(p, 56)) return s;
    s.sequence = Get64(p);
    s.offset = Get64(p + 8);
    s.keyLength = Get32(p + 16);
    s.dataLength = Get32(p + 20);
    s.stored = Get64(p + 24);
    s.expires = Get64(p + 32);
    s.keyHash = Get64(p + 40);
    bool inside =
        s.offset >= DATA_START && s.offset <= fileSize && RecordBytes(s.keyLength, s.dataLength) <= fileSize - s.offset;
    if (s.sequence == 0 || s.sequence >= nextSequence || !inside) return PxCacheSlot();
    return s;
}

bool WriteHeader(PxCache *cache)
{
    uint8_t h[56] = {};
    std::memcpy(h, HEADER_MAGIC, 8);
    Put32(h + 8, VERSION);
    Put32(h + 12, SLOT_COUNT);
    Put64(h + 16, cache->fileSize);
    Put64(h + 24, cache->writePosition);
    Put64(h + 32, cache->nextSequence);
    Put64(h + 40, 0);
    Put64(h + HEADER_BYTES, Fnv1a(h, HEADER_BYTES));
    return WriteAt(cache->file, 0, h, sizeof h);
}

bool WriteSlot(PxCache *cache, uint32_t index)
{
    uint8_t p[SLOT_BYTES];
    EncodeSlot(cache->slots[index], p);
    return WriteAt(cache->file, INDEX_OFFSET + static_cast<uint64_t>(index) * SLOT_BYTES, p, SLOT_BYTES);
}

// The indexes of the live slots: by key hash, so that a lookup reads only
// its own slots, and by offset and sequence for the store.
void Unindex(PxCache *cache, uint32_t index)
{
    const PxCacheSlot &s = cache->slots[index];
    auto range = cache->byHash.equal_range(s.keyHash);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == index) {
            cache->byHash.erase(it);
            break;
        }
    cache->byOffset.erase(s.offset);
    cache->bySequence.erase(s.sequence);
    cache->freeSlots.push_back(index);
}

void Index(PxCache *cache, uint32_t index)
{
    const PxCacheSlot &s = cache->slots[index];
    cache->byHash.emplace(s.keyHash, index);
    cache->byOffset.emplace(s.offset, index);
    cache->bySequence.emplace(s.sequence, index);
}

uint64_t MemoBytes(const PxCacheMemo &m) { return m.data.size() + m.key.size(); }

void DropMemo(PxCache *cache, uint32_t index)
{
    auto it = cache->memos.find(index);
    if (it == cache->memos.end()) return;
    cache->memoBytes -= MemoBytes(*it->second.memo);
    cache->memoOrder.erase(it->second.at);
    cache->memos.erase(it);
}

void ClearIndex(PxCache *cache)
{
    cache->memos.clear();
    cache->memoOrder.clear();
    cache->memoBytes = 0;
    cache->byHash.clear();
    cache->byOffset.clear();
    cache->bySequence.clear();
    cache->freeSlots.clear();
    cache->writing.clear();
}

bool FreeSlot(PxCache *cache, uint32_t index);

// Builds the indexes from the slots. Live records never overlap, since a
// store frees what it writes over; in a file where two do anyway, the
// older one was written over and is dropped.
bool Reindex(PxCache *cache)
{
    ClearIndex(cache);
    for (uint32_t i = static_cast<uint32_t>(cache->slots.size()); i-- > 0;)
        if (cache->slots[i].sequence == 0) cache->freeSlots.push_back(i);
    std::vector<uint32_t> live;
    for (uint32_t i = 0; i < cache->slots.size(); ++i)
        if (cache->slots[i].sequence != 0) live.push_back(i);
    std::sort(live.begin(), live.end(),
              [cache](uint32_t a, uint32_t b) { return cache->slots[a].offset < cache->slots[b].offset; });
    uint32_t kept = SLOT_COUNT;  // the live slot with the highest offset so far
    for (uint32_t i : live) {
        const PxCacheSlot &s = cache->slots[i];
        if (cache->bySequence.count(s.sequence) != 0) {  // sequences are never used twice
            if (!FreeSlot(cache, i)) return false;
            continue;
        }
        if (kept != SLOT_COUNT) {
            const PxCacheSlot &k = cache->slots[kept];
            if (k.offset + RecordBytes(k.keyLength, k.dataLength) > s.offset) {
                const bool keepNew = s.sequence > k.sequence;
                if (!FreeSlot(cache, keepNew ? kept : i)) return false;
                if (!keepNew) continue;
            }
        }
        Index(cache, i);
        kept = i;
    }
    return true;
}

// The slots whose key has the hash, as a list taken now: a lookup may free
// or store slots while it goes through them.
std::vector<uint32_t> SlotsOf(const PxCache *cache, uint64_t hash)
{
    std::vector<uint32_t> out;
    auto range = cache->byHash.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

bool FreeSlot(PxCache *cache, uint32_t index)
{
    // A slot not yet indexed (while the indexes are built) only goes free.
    DropMemo(cache, index);
    const PxCacheSlot &s = cache->slots[index];
    auto it = cache->byOffset.find(s.offset);
    if (s.sequence != 0 && it != cache->byOffset.end() && it->second == index) Unindex(cache, index);
    else if (s.sequence != 0) cache->freeSlots.push_back(index);
    cache->slots[index] = PxCacheSlot();
    return WriteSlot(cache, index);
}

// Makes the file exactly `size` bytes long, when it is shorter.
bool Extend(OsHandle file, uint64_t currentSize, uint64_t size)
{
    if (currentSize >= size) return true;
    const char zero = 0;
    return WriteAt(file, size - 1, &zero, 1);
}

// Takes over an existing file when its head is ours and intact. False,
// with the reason, when it must start empty.
bool LoadExisting(PxCache *cache, uint64_t limit, std::string *reason)
{
    uint64_t size = 0;
    if (!OsGetFileSize(cache->file, &size)) {
        *reason = "its size cannot be read";
        return false;
    }
    if (size == 0) {
        *reason = "it is new";
        return false;
    }
    if (size > limit) {
        *reason = "it is larger than the size limit";
        return false;
    }
    uint8_t h[PX_CACHE_HEADER_BYTES];
    if (size < DATA_START || !ReadAt(cache->file, 0, h, sizeof h)) {
        *reason = "its head cannot be read";
        return false;
    }
    if (!PxCacheDecodeHeader(h, size, cache, reason)) return false;
    std::vector<uint8_t> index(static_cast<size_t>(SLOT_COUNT) * SLOT_BYTES);
    if (!ReadAt(cache->file, INDEX_OFFSET, index.data(), index.size())) {
        *reason = "its index cannot be read";
        return false;
    }
    cache->slots.assign(SLOT_COUNT, PxCacheSlot());
    for (uint32_t i = 0; i < SLOT_COUNT; ++i)
        cache->slots[i] = DecodeSlot(&index[static_cast<size_t>(i) * SLOT_BYTES], size, cache->nextSequence);
    if (!Reindex(cache)) {
        *reason = "its index cannot be written";
        return false;
    }
    return true;
}

bool WriteFresh(PxCache *cache)
{
    cache->slots.assign(SLOT_COUNT, PxCacheSlot());
    Reindex(cache);  // every slot free
    cache->writePosition = DATA_START;
    cache->nextSequence = 1;
    // The header goes last, so that an interrupted reset leaves no head.
    std::vector<char> zeros(64 * 1024, 0);
    if (!WriteAt(cache->file, 0, zeros.data(), 56)) return false;
    for (uint64_t at = INDEX_OFFSET; at < DATA_START; at += zeros.size())
        if (!WriteAt(cache->file, at, zeros.data(), zeros.size())) return false;
    return OsGetFileSize(cache->file, &cache->fileSize) && WriteHeader(cache);
}

OsHandle OpenFile(const char *path, uint32_t disposition)
{
    // Shared for reading only: the library's exclusive open (share mode 0)
    // fails while the proxy runs, and so does a second proxy's open for
    // writing in the same directory. Never through a link: it would have us
    // grow and overwrite whatever it points at.
    return OsCreateFile(path, OS_GENERIC_READ | OS_GENERIC_WRITE, OS_FILE_SHARE_READ, disposition,
                        OS_FILE_FLAG_NO_LINK);
}

}  // namespace

bool PxCacheDecodeHeader(const uint8_t *h, uint64_t fileSize, PxCache *cache, std::string *reason)
{
    if (std::memcmp(h, HEADER_MAGIC, 8) != 0 || Get32(h + 8) != VERSION || Get32(h + 12) != SLOT_COUNT ||
        Get64(h + HEADER_BYTES) != Fnv1a(h, HEADER_BYTES)) {
        *reason = "its head is not a cache head";
        return false;
    }
    cache->fileSize = Get64(h + 16);
    cache->writePosition = Get64(h + 24);
    cache->nextSequence = Get64(h + 32);
    if (cache->fileSize != fileSize || cache->writePosition < DATA_START || cache->writePosition > fileSize ||
        cache->nextSequence == 0) {
        *reason = "its head does not match the file";
        return false;
    }
    return true;
}

PxCacheSlot PxCacheDecodeSlot(const uint8_t *slot, uint64_t fileSize, uint64_t nextSequence)
{
    return DecodeSlot(slot, fileSize, nextSequence);
}

bool PxCacheOpen(PxCache *cache, const char *path, uint32_t sizeMB, bool clear)
{
    *cache = PxCache();
    const uint64_t limit = static_cast<uint64_t>(sizeMB != 0 ? sizeMB : PX_DEFAULT_CACHE_MB) * PX_MIB;
    cache->limit = limit;
    cache->file = OpenFile(path, OS_OPEN_ALWAYS);
    if (!cache->file) return false;
    std::string reason = "clearing was asked for";
    if (!clear && LoadExisting(cache, limit, &reason)) return true;

    // Start empty, with the file cut to nothing first so that it is never
    // larger than the limit.
    OsCloseHandle(cache->file);
    cache->file = OpenFile(path, OS_CREATE_ALWAYS);
    if (!cache->file) cache->file = OpenFile(path, OS_OPEN_ALWAYS);
    if (!cache->file || !WriteFresh(cache)) {
        PxCacheClose(cache);
        return false;
    }
    cache->resetAtOpen = true;
    cache->resetReason = reason;
    return true;
}

bool PxCacheGrow(PxCache *cache)
{
    if (!cache->file || cache->fileSize >= cache->limit) return cache->file != nullptr;
    if (!Extend(cache->file, cache->fileSize, cache->limit)) {
        PxCacheClose(cache);
        return false;
    }
    cache->fileSize = cache->limit;
    if (!WriteHeader(cache)) PxCacheClose(cache);
    return cache->file != nullptr;
}

void PxCacheClose(PxCache *cache)
{
    if (cache->file) {
        OsFlushFileBuffers(cache->file);
        // A read still out holds the handle: the last one to end closes it.
        if (cache->readers > 0) cache->retired = cache->file;
        else OsCloseHandle(cache->file);
    }
    cache->file = nullptr;
    cache->slots.clear();
    ClearIndex(cache);
}

bool PxCacheIsOpen(const PxCache &cache) { return cache.file != nullptr; }

void PxCacheStartRecord(const std::string &key, std::string *record)
{
    record->assign(RECORD_HEADER_BYTES, '\0');
    *record += key;
}

namespace {

// Whether [at, end) meets a record that another store is writing.
bool MeetsWriting(const PxCache *cache, uint64_t at, uint64_t end)
{
    auto it = cache->writing.lower_bound(at);
    if (it != cache->writing.end() && it->first < end) return true;
    return it != cache->writing.begin() && std::prev(it)->second > at;
}

// Frees the entries whose records meet [at, at + bytes).
bool FreeCovered(PxCache *cache, uint64_t at, uint64_t bytes)
{
    auto it = cache->byOffset.lower_bound(at);
    if (it != cache->byOffset.begin()) {
        const PxCacheSlot &before = cache->slots[std::prev(it)->second];
        if (before.offset + RecordBytes(before.keyLength, before.dataLength) > at &&
            !FreeSlot(cache, std::prev(it)->second))
            return false;
    }
    while ((it = cache->byOffset.lower_bound(at)) != cache->byOffset.end() && it->first < at + bytes)
        if (!FreeSlot(cache, it->second)) return false;
    return true;
}

// A read or store that was begun ends: the last one closes a retired file.
void EndUse(PxCache *cache)
{
    if (--cache->readers == 0 && cache->retired) {
        OsCloseHandle(cache->retired);
        cache->retired = nullptr;
    }
}

}  // namespace

bool PxCacheBeginStore(PxCache *cache, const std::string &key, std::string record, uint64_t stored, uint64_t expires,
                       PxCacheWrite *write)
{
    *write = PxCacheWrite();
    const uint64_t headBytes = RECORD_HEADER_BYTES + key.size();
    if (!cache->file || key.size() > UINT32_MAX || record.size() < headBytes ||
        record.size() - headBytes > UINT32_MAX || record.compare(RECORD_HEADER_BYTES, key.size(), key) != 0)
        return false;
    const uint32_t keyLength = static_cast<uint32_t>(key.size());
    const uint32_t dataLength = static_cast<uint32_t>(record.size() - headBytes);
    const uint64_t bytes = record.size();
    // At most half the ring per entry, so that one entry never evicts all.
    if (bytes > (cache->fileSize - DATA_START) / 2) return false;
    uint64_t at = cache->writePosition;
    if (at + bytes > cache->fileSize) at = DATA_START;
    // A place still being written waits for no one: this answer goes unkept.
    if (MeetsWriting(cache, at, at + bytes)) return false;
    // The entries the record covers leave the index, and the file's, before
    // a byte of it is written.
    if (!FreeCovered(cache, at, bytes)) {
        PxCacheClose(cache);
        return false;
    }
    PxCacheSlot &slot = write->slot;
    slot.sequence = cache->nextSequence++;
    slot.offset = at;
    slot.keyLength = keyLength;
    slot.dataLength = dataLength;
    slot.stored = stored;
    slot.expires = expires;
    slot.keyHash = Fnv1a(key.data(), key.size());
    uint8_t *r = reinterpret_cast<uint8_t *>(&record[0]);
    Put32(r, RECORD_MAGIC);
    Put32(r + 4, keyLength);
    Put32(r + 8, dataLength);
    Put64(r + 16, slot.sequence);
    write->record = std::move(record);
    write->file = cache->file;
    cache->writePosition = at + bytes;
    cache->writing.emplace(at, at + bytes);
    ++cache->readers;
    return true;
}

void PxCacheWriteRecord(PxCacheWrite *write)
{
    write->written = WriteAt(write->file, write->slot.offset, write->record.data(), write->record.size());
    write->record = std::string();
}

bool PxCacheEndStore(PxCache *cache, PxCacheWrite *write)
{
    EndUse(cache);
    // A cache closed meanwhile has forgotten the place, and keeps nothing.
    if (cache->file != write->file) return false;
    cache->writing.erase(write->slot.offset);
    bool ok = write->written;
    // An older entry of the key goes only now: until the new one is
    // complete, look-ups find that one.
    const PxCacheSlot &slot = write->slot;
    for (uint32_t i : SlotsOf(cache, slot.keyHash))
        if (ok && cache->slots[i].keyLength == slot.keyLength) ok = FreeSlot(cache, i);
    if (ok && cache->freeSlots.empty()) ok = FreeSlot(cache, cache->bySequence.begin()->second);
    if (ok) {
        const uint32_t index = cache->freeSlots.back();
        cache->freeSlots.pop_back();
        cache->slots[index] = slot;
        Index(cache, index);
        ok = WriteSlot(cache, index) && WriteHeader(cache);
    }
    if (!ok) PxCacheClose(cache);  // a file that fails to write is given up
    return ok;
}

namespace {

bool StoreAt(PxCache *cache, const std::string &key, const std::string &data, uint64_t stored, uint64_t expires)
{
    std::string record;
    PxCacheStartRecord(key, &record);
    record += data;
    PxCacheWrite write;
    if (!PxCacheBeginStore(cache, key, std::move(record), stored, expires, &write)) return false;
    PxCacheWriteRecord(&write);
    return PxCacheEndStore(cache, &write);
}

// The slot a lookup of key reads, SLOT_COUNT when there is none.
uint32_t SlotFor(const PxCache *cache, const std::string &key)
{
    if (!cache->file) return SLOT_COUNT;
    const uint64_t hash = Fnv1a(key.data(), key.size());
    auto range = cache->byHash.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        const PxCacheSlot &s = cache->slots[it->second];
        if (s.sequence != 0 && s.keyHash == hash && s.keyLength == key.size()) return it->second;
    }
    return SLOT_COUNT;
}

// The ring overwrites its oldest records first: a record that is used
// while in the older half is written again at the head, so that what is
// used stays and what is not goes (least recently used). It keeps its
// time of storing, from which its age counts on.
void KeepUsed(PxCache *cache, const std::string &key, const PxCacheSlot &s, const std::string &data)
{
    const uint64_t ring = cache->fileSize - DATA_START;
    if (ring > 0 && (s.offset + ring - cache->writePosition) % ring < ring / 2)
        StoreAt(cache, key, data, s.stored, s.expires);
}

}  // namespace

bool PxCacheStore(PxCache *cache, const std::string &key, const std::string &data, uint64_t expires)
{
    return StoreAt(cache, key, data, OsGetSystemTimeAsFileTime(), expires);
}

bool PxCacheBeginRead(PxCache *cache, const std::string &key, PxCacheRead *read)
{
    *read = PxCacheRead();
    const uint32_t i = SlotFor(cache, key);
    if (i == SLOT_COUNT) return false;
    read->file = cache->file;
    read->index = i;
    read->slot = cache->slots[i];
    ++cache->readers;
    return true;
}

std::shared_ptr<const PxCacheMemo> PxCacheFindMemo(PxCache *cache, const std::string &key, uint64_t now, bool *fresh)
{
    const uint32_t i = SlotFor(cache, key);
    auto it = i == SLOT_COUNT ? cache->memos.end() : cache->memos.find(i);
    if (it == cache->memos.end() || it->second.memo->key != key) return nullptr;
    std::shared_ptr<const PxCacheMemo> memo = it->second.memo;
    cache->memoOrder.splice(cache->memoOrder.end(), cache->memoOrder, it->second.at);
    const PxCacheSlot s = cache->slots[i];
    *fresh = s.expires > now;
    KeepUsed(cache, key, s, memo->data);
    return memo;
}

void PxCacheKeepMemo(PxCache *cache, const PxCacheRead &read, std::shared_ptr<const PxCacheMemo> memo)
{
    const uint64_t bytes = MemoBytes(*memo);
    const bool same = cache->file && cache->file == read.file && read.index < cache->slots.size() &&
                      cache->slots[read.index].sequence == read.slot.sequence;
    if (!same || bytes > PX_CACHE_MEMO_MOST || cache->memos.count(read.index) != 0) return;
    while (!cache->memoOrder.empty() && cache->memoBytes + bytes > PX_CACHE_MEMO_BYTES)
        DropMemo(cache, cache->memoOrder.front());
    cache->memoBytes += bytes;
    cache->memos[read.index] =
        PxCache::Memo{std::move(memo), cache->memoOrder.insert(cache->memoOrder.end(), read.index)};
}

void PxCacheReadRecord(PxCacheRead *read, const std::string &key)
{
    const PxCacheSlot &s = read->slot;
    std::string record(static_cast<size_t>(RecordBytes(s.keyLength, s.dataLength)), '\0');
    if (!ReadAt(read->file, s.offset, &record[0], record.size())) return;
    const uint8_t *r = reinterpret_cast<const uint8_t *>(record.data());
    read->intact = Get32(r) == RECORD_MAGIC && Get32(r + 4) == s.keyLength && Get32(r + 8) == s.dataLength &&
                   Get64(r + 16) == s.sequence && record.compare(RECORD_HEADER_BYTES, key.size(), key) == 0;
    if (!read->intact) return;
    // The data stays where it was read, without a second buffer.
    record.erase(0, RECORD_HEADER_BYTES + key.size());
    read->data = std::move(record);
}

bool PxCacheEndRead(PxCache *cache, const std::string &key, uint64_t now, PxCacheRead *read, std::string *data,
                    bool *fresh)
{
    EndUse(cache);
    const PxCacheSlot &s = read->slot;
    // Sequences are never used twice: the same one in the slot means that
    // no store freed it, so none wrote over the record while it was read.
    const bool same = cache->file == read->file && read->index < cache->slots.size() &&
                      cache->slots[read->index].sequence == s.sequence;
    if (!same) return false;
    if (!read->intact) {
        FreeSlot(cache, read->index);
        return false;
    }
    *data = std::move(read->data);
    *fresh = s.expires > now;
    KeepUsed(cache, key, s, *data);
    return true;
}

bool PxCacheFind(PxCache *cache, const std::string &key, uint64_t now, std::string *data, bool *fresh)
{
    PxCacheRead read;
    if (!PxCacheBeginRead(cache, key, &read)) return false;
    PxCacheReadRecord(&read, key);
    return PxCacheEndRead(cache, key, now, &read, data, fresh);
}

bool PxCacheRemove(PxCache *cache, const std::string &key)
{
    if (!cache->file) return false;
    const uint64_t hash = Fnv1a(key.data(), key.size());
    bool removed = false;
    for (uint32_t i : SlotsOf(cache, hash)) {
        const PxCacheSlot &s = cache->slots[i];
        if (s.sequence == 0 || s.keyHash != hash || s.keyLength != key.size()) continue;
        removed = FreeSlot(cache, i) || removed;
    }
    return removed;
}

uint32_t PxCacheEntryCount(const PxCache &cache) { return static_cast<uint32_t>(cache.byOffset.size()); }

uint64_t PxCacheBytesUsed(const PxCache &cache)
{
    uint64_t n = 0;
    for (const PxCacheSlot &s : cache.slots)
        if (s.sequence != 0) n += RecordBytes(s.keyLength, s.dataLength);
    return n;
}
