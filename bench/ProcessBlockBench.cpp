// Cost of one host block through the whole plug-in: stereo, 512 samples.
// The "rt_fraction" counter is CPU seconds spent per second of audio.
// The processor holds its model slots by value, so it is placed at a named
// distance from a 64-byte boundary ("at"; see Placed.h).

#include "Placed.h"
#include "TarnwickAudioProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
    void BM_ProcessBlock (benchmark::State& state)
    {
        const auto sampleRate = (double) state.range (0);
        const bool ultra = state.range (1) != 0;
        const bool withModels = state.range (2) != 0;
        const auto offset = (int) state.range (3);
        constexpr int blockSize = 512;

        const Placed<TarnwickAudioProcessor> placed (offset);
        auto& processor = *placed;
        const auto set = [&processor] (const char* id, float value)
        {
            processor.getValueTreeState().getParameter (id)->setValueNotifyingHost (value);
        };

        set ("ultraButton", ultra ? 1.0f : 0.0f);

        // Without a model: no valve type selected, so the chain runs without
        // its model step; this is everything around the models.
        if (! withModels)
            set ("typeTbutton", 0.0f);
        processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor.prepareToPlay (sampleRate, blockSize);

        juce::AudioBuffer<float> input (2, blockSize), buffer (2, blockSize);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSize; ++i)
                input.setSample (channel, i, 0.125f * std::sin (juce::MathConstants<float>::twoPi * 220.0f * (float) i / (float) sampleRate));

        juce::MidiBuffer midi;

        // Past the start-up fade and the gains' first glide.
        for (int i = 0; i < 100; ++i)
        {
            buffer.makeCopyOf (input);
            processor.processBlock (buffer, midi);
        }

        for (auto _ : state)
        {
            state.PauseTiming();
            buffer.makeCopyOf (input, true);
            state.ResumeTiming();
            processor.processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }

        const auto blockSeconds = (double) blockSize / sampleRate;
        state.counters["rt_fraction"] = benchmark::Counter (blockSeconds,
                                                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        state.SetLabel (juce::String (sampleRate / 1000.0) .toStdString() + " kHz, Ultra " + (ultra ? "on" : "off")
                        + (withModels ? ", with models" : ", no model step (the chain around the models)")
                        + ", processor at 64n + " + std::to_string (offset));
    }
}

BENCHMARK (BM_ProcessBlock)
    ->ArgNames ({ "rate", "ultra", "models", "at" })
    ->Args ({ 48000, 0, 1, 0 })
    ->Args ({ 48000, 0, 1, 16 })
    ->Args ({ 48000, 1, 1, 0 })
    ->Args ({ 48000, 1, 1, 16 })
    ->Args ({ 96000, 0, 1, 0 })
    ->Args ({ 96000, 0, 1, 16 })
    ->Args ({ 96000, 1, 1, 0 })
    ->Args ({ 96000, 1, 1, 16 })
    ->Args ({ 48000, 0, 0, 0 })
    ->Args ({ 48000, 1, 0, 0 })
    ->ComputeStatistics ("min", [] (const std::vector<double>& values) { return *std::min_element (values.begin(), values.end()); })
    ->Unit (benchmark::kMicrosecond);
