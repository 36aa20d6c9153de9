// The shipped library as a host meets it: loaded at run time and reached by
// ordinal only, with the exports' and callbacks' calling convention.
#include <gtest/gtest.h>

#include <thread>

#include "razova/razova.h"
#include "callback_record.h"
#include "test_support.h"

namespace {

using test::g_record;
using test::RecordCallback;

class ShippedLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = OsLoadLibrary(RAZOVA_LIBRARY_PATH);
        ASSERT_NE(nullptr, library) << RAZOVA_LIBRARY_PATH;
    }
    void TearDown() override { OsFreeLibrary(library); }

    template <typename Fn>
    Fn Export(int ordinal)
    {
        return reinterpret_cast<Fn>(OsGetLibraryExport(library, ordinal));
    }

    void *library = nullptr;
};

TEST_F(ShippedLibrary, HasExactlyOrdinalsOneToTwentyEight)
{
    for (int ordinal = 1; ordinal <= 28; ++ordinal)
        EXPECT_NE(nullptr, OsGetLibraryExport(library, ordinal)) << "ordinal " << ordinal;
    EXPECT_EQ(nullptr, OsGetLibraryExport(library, 0));
    EXPECT_EQ(nullptr, OsGetLibraryExport(library, 29));
}

TEST_F(ShippedLibrary, RunsItsLifecycleAndChecksThroughOrdinals)
{
    auto isInitialized = Export<PXIsInitializedFn>(PXORD_IS_INITIALIZED);
    auto initialize = Export<PXInitializeFn>(PXORD_INITIALIZE);
    auto uninitialize = Export<PXUninitializeFn>(PXORD_UNINITIALIZE);
    ASSERT_TRUE(isInitialized && initialize && uninitialize);
    g_record = {};

    EXPECT_EQ(PXR_NOT_INITIALIZED, isInitialized());
    ASSERT_EQ(PXR_OK, initialize(0));
    EXPECT_EQ(PXR_OK, isInitialized());

    // Exports whose first check answers differently, so that each ordinal is
    // seen to reach its own function with its own arguments.
    EXPECT_EQ(PXR_FAILED, Export<PXSetScreenNameFn>(PXORD_SET_SCREEN_NAME)(RecordCallback, ""));
    EXPECT_EQ(PXR_BAD_ARGUMENT, Export<PXSetHostFn>(PXORD_SET_HOST)(RecordCallback, "h", 1, 0));
    EXPECT_EQ(PXR_BAD_FREQUENCY, Export<PXSetStatDumpFreqFn>(PXORD_SET_STAT_DUMP_FREQ)(RecordCallback, 1441));
    EXPECT_EQ(PXR_BAD_CALLBACK, Export<PXMonitorStartFn>(PXORD_MONITOR_START)(RecordCallback, nullptr));
    EXPECT_EQ(PXR_BAD_ARGUMENT, Export<PXMonitorConfigFn>(PXORD_MONITOR_CONFIG)(RecordCallback, 0, 0, 0, -2, 0));
    EXPECT_EQ(0, g_record.calls) << "a refused call never calls back";

    // An immediate answer calls the host back across the library boundary,
    // on this thread, before the export returns.
    EXPECT_EQ(PXR_OK, Export<PXSetCompressionFn>(PXORD_SET_COMPRESSION)(RecordCallback, 1));
    EXPECT_EQ(1, g_record.calls);
    EXPECT_EQ(PXR_OK, g_record.result);
    EXPECT_EQ(0, g_record.value);
    EXPECT_EQ(std::this_thread::get_id(), g_record.thread);

    EXPECT_EQ(PXR_OK, uninitialize());
    EXPECT_EQ(PXR_NOT_INITIALIZED, isInitialized());
    EXPECT_EQ(PXR_NOT_INITIALIZED, Export<PXShutdownFn>(PXORD_SHUTDOWN)(RecordCallback));
}

}  // namespace
