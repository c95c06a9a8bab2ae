// quenvara2-render: runs audio through the built Quenvara2.vst3 bundle, loaded
// through JUCE's VST3 hosting like a DAW loads it, and writes a WAV: 32-bit
// float for a floating-point input, 24-bit otherwise.

#include "PluginHost.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace
{
    /** The whole text as a finite number, or nothing: "abc", "1x", "", "nan"
        and "inf" are not values the renderer guesses at. */
    std::optional<double> parseNumber (const juce::String& text)
    {
        const auto trimmed = text.trim().toStdString();

        if (trimmed.empty())
            return std::nullopt;

        char* end = nullptr;
        errno = 0;
        const auto value = std::strtod (trimmed.c_str(), &end);

        if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE || ! std::isfinite (value))
            return std::nullopt;

        return value;
    }

    /** A parameter's range in its own units, read from the texts the plug-in
        gives its two ends; a switch (texts that are not numbers) counts as 0 to 1. */
    juce::Range<double> rangeOf (const juce::AudioProcessorParameter& parameter)
    {
        const auto low = parseNumber (parameter.getText (0.0f, 64));
        const auto high = parseNumber (parameter.getText (1.0f, 64));

        if (low && high)
            return { juce::jmin (*low, *high), juce::jmax (*low, *high) };

        return { 0.0, 1.0 };
    }

    /** Sets one --set value: a number within the parameter's range, clamped
        with a warning when it lies outside. False (with the message) when the
        ID or the number cannot be used. */
    bool applySetting (juce::AudioPluginInstance& instance, const juce::String& id, const juce::String& text)
    {
        auto* parameter = PluginHost::findParameter (instance, id);

        if (parameter == nullptr)
        {
            std::cerr << "no parameter with ID " << id << "\n";
            return false;
        }

        const auto number = parseNumber (text);

        if (! number)
        {
            std::cerr << "--set " << id << ": \"" << text << "\" is not a number\n";
            return false;
        }

        const auto range = rangeOf (*parameter);
        const auto value = range.clipValue (*number);

        if (value != *number)
            std::cerr << "warning: " << id << "=" << text << " is outside its range " << range.getStart()
                      << " to " << range.getEnd() << "; using " << value << "\n";

        return PluginHost::setParameterFromText (instance, id, juce::String (value, 6, false));
    }

    juce::String decibelsText (float gain)
    {
        return juce::String (juce::Decibels::gainToDecibels (gain), 1);
    }

    /** What a 24-bit file lost: the samples cut to full scale, the peak the
        plug-in made and how far to turn the output trim down (in its 0.1 dB
        steps) for every sample to fit, full scale itself being too much. */
    juce::String cutWarning (juce::int64 samplesCut, float peak)
    {
        const auto peakDecibels = juce::Decibels::gainToDecibels ((double) peak);
        const auto tenthsToLower = (int) std::floor (peakDecibels * 10.0) + 1;

        return juce::String (samplesCut) + " samples went past full scale (peak " + decibelsText (peak)
             + " dBFS) and were cut in the 24-bit file; lower outtrimKnob by " + juce::String (tenthsToLower / 10.0, 1)
             + " dB, or give a 32-bit float input to keep them";
    }

    void printUsage()
    {
        std::cout << "usage: quenvara2-render [--plugin Quenvara2.vst3] [--in input.wav] [--out output.wav]\n"
                     "                        [--rate 48000] [--block 512] [--set id=value ...]\n"
                     "Without --in, a built-in phrase of plucked strings is rendered.\n"
                     "Parameter values are in the parameter's own units, e.g. --set lpKnob=5000 --set typeP1button=1\n";
    }

    int run (const juce::StringArray& args)
    {
        auto bundle = PluginHost::defaultBundle();
        juce::File input, output (juce::File::getCurrentWorkingDirectory().getChildFile ("quenvara2-render.wav"));
        double sampleRate = 48000.0;
        int blockSize = 512;
        juce::StringPairArray settings;

        for (int i = 1; i < args.size(); ++i)
        {
            const auto& arg = args[i];
            const auto next = [&] { return i + 1 < args.size() ? args[++i] : juce::String(); };

            if (arg == "--help" || arg == "-h")        { printUsage(); return 0; }
            else if (arg == "--plugin")                bundle = juce::File::getCurrentWorkingDirectory().getChildFile (next());
            else if (arg == "--in")                    input = juce::File::getCurrentWorkingDirectory().getChildFile (next());
            else if (arg == "--out")                   output = juce::File::getCurrentWorkingDirectory().getChildFile (next());
            else if (arg == "--rate" || arg == "--block")
            {
                const auto text = next();
                const auto number = parseNumber (text);

                if (! number)
                {
                    std::cerr << arg << ": \"" << text << "\" is not a number\n";
                    return 2;
                }

                if (arg == "--rate")
                    sampleRate = *number;
                else
                    blockSize = (int) juce::jlimit (0.0, 1.0e6, *number);
            }
            else if (arg == "--set")
            {
                const auto pair = next();
                settings.set (pair.upToFirstOccurrenceOf ("=", false, false).trim(),
                              pair.fromFirstOccurrenceOf ("=", false, false).trim());
            }
            else { std::cerr << "unknown argument: " << arg << "\n"; printUsage(); return 2; }
        }

        juce::AudioBuffer<float> audio;
        auto format = PluginHost::WavFormat::int24;

        if (input != juce::File())
        {
            double fileRate = 0.0;

            if (! PluginHost::readAudioFile (input, audio, fileRate, format))
            {
                std::cerr << "cannot read " << input.getFullPathName() << "\n";
                return 1;
            }

            sampleRate = fileRate;
        }
        else
        {
            audio = PluginHost::makeDefaultPhrase (sampleRate);
        }

        if (sampleRate < 8000.0 || blockSize < 1)
        {
            std::cerr << "sample rate and block size must be positive\n";
            return 2;
        }

        juce::String error;
        auto instance = PluginHost::load (bundle, sampleRate, blockSize, error);

        if (instance == nullptr)
        {
            std::cerr << "cannot load " << bundle.getFullPathName() << ": " << error << "\n";
            return 1;
        }

        const auto channels = audio.getNumChannels() == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (channels);
        layout.outputBuses.add (channels);
        instance->setBusesLayout (layout);

        for (const auto& key : settings.getAllKeys())
            if (! applySetting (*instance, key, settings[key]))
                return 2;

        // The file appears under its name only when it is complete: an
        // interrupted or failed render leaves no half-written WAV there.
        if (output.isDirectory())
        {
            std::cerr << "cannot write " << output.getFullPathName() << ": it is a folder\n";
            return 1;
        }

        juce::TemporaryFile partial (output);

        if (const auto opened = juce::FileOutputStream (partial.getFile()).getStatus(); opened.failed())
        {
            std::cerr << "cannot write " << output.getFullPathName() << ": " << opened.getErrorMessage() << "\n";
            return 1;
        }

        instance->setNonRealtime (true);
        instance->prepareToPlay (sampleRate, blockSize);

        int lastPercent = -1;
        const auto showProgress = audio.getNumSamples() > sampleRate * 10.0;

        PluginHost::render (*instance, audio, blockSize, [&] (double done)
        {
            const auto percent = (int) (done * 100.0);

            if (showProgress && percent != lastPercent)
            {
                lastPercent = percent;
                std::cerr << "\rrendering " << percent << "%" << std::flush;
            }
        });

        if (showProgress)
            std::cerr << "\n";

        instance->releaseResources();

        if (! PluginHost::writeWav (partial.getFile(), audio, sampleRate, format) || ! partial.overwriteTargetFileWithTemporary())
        {
            std::cerr << "cannot write " << output.getFullPathName() << "\n";
            return 1;
        }

        const auto written = PluginHost::checkFullScale (audio, format);

        if (written.samplesCut > 0)
            std::cerr << "warning: " << cutWarning (written.samplesCut, audio.getMagnitude (0, audio.getNumSamples())) << "\n";

        const auto seconds = audio.getNumSamples() / sampleRate;
        std::cout << "wrote " << output.getFullPathName() << " (" << juce::String (seconds, 2) << " s, "
                  << audio.getNumChannels() << " ch, " << (int) sampleRate << " Hz, peak "
                  << decibelsText (written.peakWritten) << " dBFS)\n";
        return 0;
    }
}

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI juce;
    return run (juce::StringArray (argv, argc));
}
