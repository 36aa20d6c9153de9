/* A library that answers for every ordinal but 17, so that a host's loader
 * can be seen to name the one it misses. The Windows build exports the one
 * function below under each of those ordinals (its module-definition file is
 * written by the build). */
#if defined(_WIN32)
void FixtureExport(void) {}
#else
static int present;

__attribute__((visibility("default"))) void *RAZovaExportByOrdinal(int ordinal)
{
    return ordinal >= 1 && ordinal <= 28 && ordinal != 17 ? &present : 0;
}
#endif
