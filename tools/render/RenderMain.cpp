// quenvara2-render: runs audio through the built Quenvara2.vst3 bundle, loaded
// through JUCE's VST3 hosting like a DAW loads it, and writes a 24-bit WAV.

#include "PluginHost.h"

#include <iostream>

namespace
{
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
            else if (arg == "--rate")                  sampleRate = next().getDoubleValue();
            else if (arg == "--block")                 blockSize = next().getIntValue();
            else if (arg == "--set")
            {
                const auto pair = next();
                settings.set (pair.upToFirstOccurrenceOf ("=", false, false).trim(),
                              pair.fromFirstOccurrenceOf ("=", false, false).trim());
            }
            else { std::cerr << "unknown argument: " << arg << "\n"; printUsage(); return 2; }
        }

        juce::AudioBuffer<float> audio;

        if (input != juce::File())
        {
            double fileRate = 0.0;

            if (! PluginHost::readAudioFile (input, audio, fileRate))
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
        {
            if (! PluginHost::setParameterFromText (*instance, key, settings[key]))
            {
                std::cerr << "no parameter with ID " << key << "\n";
                return 2;
            }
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

        if (! PluginHost::writeWav24 (output, audio, sampleRate))
        {
            std::cerr << "cannot write " << output.getFullPathName() << "\n";
            return 1;
        }

        const auto seconds = audio.getNumSamples() / sampleRate;
        const auto peak = audio.getMagnitude (0, audio.getNumSamples());
        std::cout << "wrote " << output.getFullPathName() << " (" << juce::String (seconds, 2) << " s, "
                  << audio.getNumChannels() << " ch, " << (int) sampleRate << " Hz, peak "
                  << juce::String (juce::Decibels::gainToDecibels (peak), 1) << " dBFS)\n";
        return 0;
    }
}

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI juce;
    return run (juce::StringArray (argv, argc));
}
