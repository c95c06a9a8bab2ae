#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

/** Loads a VST3 bundle through JUCE's own hosting, the way a DAW does. */
namespace PluginHost
{
    /** The bundle that this build produced. */
    juce::File defaultBundle();

    /** Loads the first plug-in in the bundle; null with a message on failure. */
    std::unique_ptr<juce::AudioPluginInstance> load (const juce::File& bundle,
                                                     double sampleRate,
                                                     int blockSize,
                                                     juce::String& error);

    /** Finds a parameter by the ID its plug-in gave it. Our plug-in shows each
        ID as the parameter's unit label; the host-side parameter ID is the
        VST3 hash of the ID string, which is tried too. */
    juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance,
                                                  const juce::String& id);

    /** Sets a parameter from text in its own units ("0.5", "5000", "1"). */
    bool setParameterFromText (juce::AudioPluginInstance& instance,
                               const juce::String& id,
                               const juce::String& valueText);

    /** A few seconds of plucked-string phrases, synthesized here (stereo). */
    juce::AudioBuffer<float> makeDefaultPhrase (double sampleRate);

    /** Runs the whole buffer through the instance in blocks of blockSize,
        in place. The optional callback sees the progress from 0 to 1. */
    void render (juce::AudioPluginInstance& instance,
                 juce::AudioBuffer<float>& audio,
                 int blockSize,
                 const std::function<void (double)>& progress = {});

    bool writeWav24 (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate);
    bool readAudioFile (const juce::File& file, juce::AudioBuffer<float>& audio, double& sampleRate);
}
