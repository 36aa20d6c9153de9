// The head of pxproxy's "cache.db": its header and index slots, from
// arbitrary bytes. A slot that is taken must point at a record wholly
// inside the file's record area. The first byte may ask for the checksums
// to be made right, so that the fuzzer gets past them to the fields.
#include <cstring>

#include "fuzz_support.h"
#include "cache.h"

namespace {

uint64_t Fnv1a(const uint8_t *p, size_t size)
{
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

void Seal(uint8_t *p, size_t covered)
{
    uint64_t h = Fnv1a(p, covered);
    for (int i = 0; i < 8; ++i) p[covered + i] = static_cast<uint8_t>(h >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + 8 + PX_CACHE_HEADER_BYTES) return 0;
    const bool seal = data[0] & 1;
    uint64_t fileSize = 0;
    for (int i = 0; i < 8; ++i) fileSize |= static_cast<uint64_t>(data[1 + i]) << (8 * i);
    data += 9;
    size -= 9;
    uint8_t header[PX_CACHE_HEADER_BYTES];
    std::memcpy(header, data, sizeof header);
    if (seal) {
        std::memcpy(header, "PXCACHE1", 8);
        Seal(header, PX_CACHE_HEADER_BYTES - 8);
    }
    data += sizeof header;
    size -= sizeof header;

    PxCache cache;
    std::string reason;
    uint64_t nextSequence = 1;
    if (PxCacheDecodeHeader(header, fileSize, &cache, &reason)) {
        FUZZ_CHECK(cache.fileSize == fileSize && cache.nextSequence != 0);
        FUZZ_CHECK(cache.writePosition >= PX_MIB && cache.writePosition <= fileSize);
        nextSequence = cache.nextSequence;
    } else {
        FUZZ_CHECK(!reason.empty());
    }
    for (; size >= PX_CACHE_SLOT_BYTES; data += PX_CACHE_SLOT_BYTES, size -= PX_CACHE_SLOT_BYTES) {
        uint8_t raw[PX_CACHE_SLOT_BYTES];
        std::memcpy(raw, data, sizeof raw);
        if (seal) Seal(raw, PX_CACHE_SLOT_BYTES - 8);
        PxCacheSlot s = PxCacheDecodeSlot(raw, fileSize, nextSequence);
        if (s.sequence == 0) continue;
        FUZZ_CHECK(s.sequence < nextSequence);
        FUZZ_CHECK(s.offset >= PX_MIB && s.offset <= fileSize);
        FUZZ_CHECK(24 + static_cast<uint64_t>(s.keyLength) + s.dataLength <= fileSize - s.offset);
    }
    return 0;
}
