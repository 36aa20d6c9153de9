/* A complete small host: load the library, start the proxy in a folder,
 * read the statistics, end (PXUninitialize stops the proxy too).
 *   small_host PXPROXY DIRECTORY */
#include <stdio.h>
#include <stdlib.h>

#include <razova/razova_loader.h>
#include <razova/razova_names.h>

int main(int argc, char **argv)
{
    RAZovaLibrary px;
    uint16_t port = 0; /* 0: the first free port from 11523 */
    char *stats = NULL;
    int32_t length = 0;
    PXResult r;

    if (argc != 3) {
        fprintf(stderr, "usage: small_host PXPROXY DIRECTORY\n");
        return 2;
    }
    if (RAZovaLoad(&px, NULL) != PXR_OK) { /* librazova.so.1 or razova.dll */
        fprintf(stderr, "small_host: %s\n", px.error);
        return 1;
    }
    r = px.PXInitialize(1); /* the primary instance */
    if (r == PXR_OK) r = px.PXStartupSync("", argv[1], argv[2], &port);
    if (r == PXR_OK) {
        printf("small_host: proxy on 127.0.0.1:%u\n", (unsigned)port);
        r = px.PXGetStatsBufferSync(&stats, &length);
        printf("small_host: statistics \"%.*s\"\n", r == PXR_OK ? (int)length : 0, stats ? stats : "");
        free(stats); /* LocalFree on Windows */
    }
    if (r != PXR_OK) fprintf(stderr, "small_host: %s\n", RAZovaResultName(r) ? RAZovaResultName(r) : "failed");
    px.PXUninitialize();
    RAZovaUnload(&px);
    return r == PXR_OK ? 0 : 1;
}
