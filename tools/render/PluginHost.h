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

    /** How a WAV file holds its samples: as 24-bit integers, which stop at full
        scale, or as 32-bit floats, which keep every value, above full scale too. */
    enum class WavFormat { int24, float32 };

    /** What a WAV file of a given format keeps of a buffer. */
    struct FullScaleCheck
    {
        juce::int64 samplesCut = 0; /**< Over all channels; a float file cuts none. */
        float peakWritten = 0.0f;   /**< The largest magnitude in the file, where a cut sample lies at full scale. */
    };

    /** Which samples a WAV file of this format cuts to full scale, and the peak
        that the file holds then. */
    FullScaleCheck checkFullScale (const juce::AudioBuffer<float>& audio, WavFormat format);

    bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, WavFormat format);

    /** Reads a whole WAV or AIFF file. The format is the WAV format that keeps
        its samples as they are: float32 for floating-point samples, int24 for
        integers of any depth. */
    bool readAudioFile (const juce::File& file, juce::AudioBuffer<float>& audio, double& sampleRate, WavFormat& format);
}
