// With the power switch set the plug-in leaves the audio alone, bit for bit,
// through the hosted bundle: only delayed by the latency it reports, so that
// the host's compensation keeps the track in time.

#include "PluginHost.h"
#include "../support/MessageLoop.h"

#include <gtest/gtest.h>

TEST (HostAudio, PowerSwitchPassesAudioThroughBitForBit)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::String error;
    auto plugin = PluginHost::load (PluginHost::defaultBundle(), 48000.0, 256, error);
    ASSERT_NE (plugin, nullptr) << error;

    ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "powerButton", "1"));
    ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "ultraButton", "1"));
    plugin->prepareToPlay (48000.0, 256);
    testsupport::pumpMessages (50);   // the latency reaches the host
    const auto input = PluginHost::makeDefaultPhrase (48000.0);
    auto output = input;
    PluginHost::render (*plugin, output, 256);
    plugin->releaseResources();

    const auto delay = plugin->getLatencySamples();
    ASSERT_GT (delay, 0);

    for (int channel = 0; channel < input.getNumChannels(); ++channel)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (channel, i), i < delay ? 0.0f : input.getSample (channel, i - delay)) << "channel " << channel << " sample " << i;
}
