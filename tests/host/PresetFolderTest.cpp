// The preset folder as a user meets it: loading the plug-in into a host with a
// fresh home folder leaves the default preset in Documents, holding exactly
// the state that the plug-in hands the host.

#include "PluginHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace
{
    /** The plug-in's own state bytes inside the host's VST3 state: the
        component's chunk without the private block that the framework's VST3
        client appends (8 zero bytes, the block, its size, "JUCEPrivateData"). */
    juce::MemoryBlock pluginStateFromHostState (const juce::MemoryBlock& hostState)
    {
        const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());

        if (xml == nullptr || xml->getChildByName ("IComponent") == nullptr)
            return {};

        juce::MemoryBlock chunk;
        chunk.fromBase64Encoding (xml->getChildByName ("IComponent")->getAllSubText());

        const juce::String magic ("JUCEPrivateData");
        const auto magicSize = (size_t) magic.getNumBytesAsUTF8();
        auto size = chunk.getSize();

        if (size >= magicSize + 2 * sizeof (juce::int64)
            && std::memcmp (static_cast<const char*> (chunk.getData()) + size - magicSize, magic.toRawUTF8(), magicSize) == 0)
        {
            juce::int64 privateSize = 0;
            std::memcpy (&privateSize, static_cast<const char*> (chunk.getData()) + size - magicSize - sizeof (juce::int64), sizeof (privateSize));
            privateSize = (juce::int64) juce::ByteOrder::swapIfBigEndian ((juce::uint64) privateSize);

            const auto trailer = (size_t) privateSize + magicSize + 2 * sizeof (juce::int64);

            if (privateSize < 0 || trailer > size)
                return {};

            size -= trailer;
        }

        return { chunk.getData(), size };
    }

    class PresetFolderTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()    { juceInitialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
        static void TearDownTestSuite() { juceInitialiser.reset(); }

        void SetUp() override
        {
            const auto testHome = juce::SystemStats::getEnvironmentVariable ("QUENVARA2_TEST_HOME", {});
            ASSERT_TRUE (testHome.isNotEmpty()) << "refusing to run without the test program's temporary home";

            previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
            freshHome = juce::File (testHome).getChildFile ("homes").getNonexistentChildFile ("home", {}, false);
            ASSERT_TRUE (freshHome.createDirectory().wasOk());
            setenv ("HOME", freshHome.getFullPathName().toRawUTF8(), 1);
        }

        void TearDown() override
        {
            if (previousHome.isNotEmpty())
                setenv ("HOME", previousHome.toRawUTF8(), 1);
        }

        static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInitialiser;
        juce::String previousHome;
        juce::File freshHome;
    };
}

TEST_F (PresetFolderTest, AFreshHomeGetsTheDefaultPresetOfAFreshInstance)
{
    const auto defaultPreset = freshHome.getChildFile ("Documents/Harlowen/Presets/Quenvara2/Default.rcp");
    ASSERT_FALSE (defaultPreset.exists());

    juce::String error;
    auto plugin = PluginHost::load (PluginHost::defaultBundle(), 48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;

    ASSERT_TRUE (defaultPreset.existsAsFile());

    juce::MemoryBlock hostState;
    plugin->getStateInformation (hostState);
    const auto pluginState = pluginStateFromHostState (hostState);
    ASSERT_GT (pluginState.getSize(), 0u);

    juce::MemoryBlock fileBytes;
    ASSERT_TRUE (defaultPreset.loadFileAsData (fileBytes));
    EXPECT_EQ (fileBytes, pluginState);

    // Nothing but the default preset: no temporary files left behind.
    EXPECT_EQ (defaultPreset.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}
