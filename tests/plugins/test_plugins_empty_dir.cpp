// A core whose directory holds no plug-in file at all.
#include <gtest/gtest.h>

#include <vector>

#include "Core/kz_plugin_host.h"
#include "Core/kz_resource_allocator.h"

namespace {

TEST(PluginHostEmptyDirectory, NoDescriptorsAndNoHandles)
{
    KZ::LoadedPlugins handles;
    EXPECT_TRUE(KZ::loadPlugins(handles).empty());
    EXPECT_TRUE(handles.empty());
}

// Without plug-in types the built-in type moves down to index 0, and index 1 is already out of
// range; with plug-ins loaded it comes after their types.
TEST(PluginHostEmptyDirectory, AllocatorHoldsOnlyTheDummyType)
{
    const KZ::CoreResourceAllocator allocator;
    EXPECT_EQ(allocator.deviceTypeFromName("DUMMY", "DUMMY").m_index, 0u);
    EXPECT_FALSE(allocator.deviceTypeValid(KZ::DeviceTypeIndex{1}));
}

}  // namespace
