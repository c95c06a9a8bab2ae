// Audio through the hosted bundle while the plug-in has no signal chain yet.

#include "PluginHost.h"

#include <gtest/gtest.h>

TEST (HostAudio, PassesAudioThroughBitForBit)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::String error;
    auto plugin = PluginHost::load (PluginHost::defaultBundle(), 48000.0, 256, error);
    ASSERT_NE (plugin, nullptr) << error;

    plugin->prepareToPlay (48000.0, 256);
    const auto input = PluginHost::makeDefaultPhrase (48000.0);
    auto output = input;
    PluginHost::render (*plugin, output, 256);
    plugin->releaseResources();

    for (int channel = 0; channel < input.getNumChannels(); ++channel)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (channel, i), input.getSample (channel, i)) << "channel " << channel << " sample " << i;
}
