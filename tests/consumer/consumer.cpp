// A host as small as it gets: load the library by its usual name,
// initialise, ask the suggested cache size for a directory, uninitialise.
// Built through the CMake package it also checks the proxy it names.
//   consumer DIRECTORY
#include <cstdio>

#include "razova/razova_loader.h"

int main(int argc, char **argv)
{
    const char *directory = argc > 1 ? argv[1] : ".";
#ifdef RAZOVA_PXPROXY_PATH
    // The proxy the CMake package names: a host hands it to PXStartupSync.
    if (std::FILE *proxy = std::fopen(RAZOVA_PXPROXY_PATH, "rb")) {
        std::fclose(proxy);
        std::printf("consumer: pxproxy %s\n", RAZOVA_PXPROXY_PATH);
    } else {
        std::fprintf(stderr, "consumer: no pxproxy at %s\n", RAZOVA_PXPROXY_PATH);
        return 1;
    }
#endif
    RAZovaLibrary razova;
    if (RAZovaLoad(&razova, nullptr) != PXR_OK) {
        std::fprintf(stderr, "consumer: %s\n", razova.error);
        return 1;
    }
    int rc = 1;
    PXResult r = razova.PXInitialize(0);
    if (r != PXR_OK) {
        std::fprintf(stderr, "consumer: PXInitialize answered %d\n", r);
    } else {
        const uint32_t unset = 0xFFFFFFFFu;  // 0 is an answer: too little free space
        uint32_t sizeMB = unset;
        r = razova.PXGetDefaultCacheSizeSync(directory, &sizeMB);
        if (r == PXR_OK && sizeMB != unset) {
            std::printf("consumer: suggested cache size for %s: %u MB\n", directory, static_cast<unsigned>(sizeMB));
            rc = 0;
        } else {
            std::fprintf(stderr, "consumer: PXGetDefaultCacheSizeSync answered %d for %s\n", r, directory);
        }
        r = razova.PXUninitialize();
        if (r != PXR_OK) {
            std::fprintf(stderr, "consumer: PXUninitialize answered %d\n", r);
            rc = 1;
        }
    }
    RAZovaUnload(&razova);
    return rc;
}
