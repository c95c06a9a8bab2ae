// Every change a musician or a host makes while audio runs, stepped through on
// a steady tone: no change may make the output jump. The measure is the
// largest sample-to-sample step in the output while the change takes effect,
// divided by the largest step of the steady output before or after it.

#include "TarnwickAudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // Frequency of the test tone, in Hz, fed to both channels; at 48 kHz one cycle lasts about 436
    // samples, so a steady output's largest step is small and a jump stands out against it.
    constexpr double toneFrequency = 110.0;
    constexpr float toneAmplitude = 0.25f;
    // Length of the steady stretch measured after each change; its largest step becomes the steady
    // reference for that change and the "before" value for the next one.
    constexpr double steadySeconds = 0.08;
    // Time over which a knob sweep moves from its start value to its target; the knob's settle
    // time is run on top of it.
    constexpr double sweepSeconds = 0.1;

    /** A processor fed with a steady tone, block by block, as a host would. */
    class Stream
    {
    public:
        // Takes ownership of the processor; `prepare` must be called before the first `run`, since
        // `processOneBlock` calls `processBlock` directly.
        Stream (std::unique_ptr<TarnwickAudioProcessor> p, double rate, int size)
            : processor (std::move (p)), sampleRate (rate), blockSize (size)
        {
        }

        // Goes through the parameter's normalised value and `setValueNotifyingHost`, the same path
        // host automation takes, so listeners and smoothing see a real parameter change.
        void set (const char* id, float value)
        {
            auto* parameter = processor->getValueTreeState().getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        float get (const char* id) const
        {
            // Reads the parameter's current plain value, in its own units, as the processor sees
            // it; `makeChanges` uses it to remember where a knob started.
            return processor->getValueTreeState().getRawParameterValue (id)->load();
        }

        // Mirrors a host's re-prepare: rate and buffer size are recorded first, then
        // `prepareToPlay`. `position` and `last` are kept, so the tone carries on and the first
        // step after the re-prepare is measured.
        void prepare (int size)
        {
            blockSize = size;
            processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
            processor->prepareToPlay (sampleRate, blockSize);
        }

        /** Runs whole blocks for about `seconds`; `beforeBlock` sees the time
            since the start of the run. Returns the largest output step. */
        float run (double seconds, const std::function<void (double)>& beforeBlock = {})
        {
            float largest = 0.0f;
            // Rounds up to whole blocks, with at least one. For example, 0.08 s at 44.1 kHz with
            // 1024-sample blocks is 3528 samples, which rounds up to 4 blocks (4096 samples).
            const auto numBlocks = juce::jmax (1, (int) std::ceil (seconds * sampleRate / blockSize));

            for (int b = 0; b < numBlocks; ++b)
            {
                // Block `b` starts `b * blockSize` samples into the run, so a parameter change
                // lands on a block boundary, as it does from a host.
                if (beforeBlock)
                    beforeBlock ((double) b * blockSize / sampleRate);

                largest = juce::jmax (largest, processOneBlock (false));
            }

            return largest;
        }

        /** One block with a NaN in its input; the block itself is the guard's
            to silence, the step out of it into the next block counts. */
        float runPoisonedBlock()
        {
            processOneBlock (true);
            return 0.0f;
        }

    private:
        float processOneBlock (bool poison)
        {
            juce::AudioBuffer<float> buffer (2, blockSize);

            for (int i = 0; i < blockSize; ++i)
            {
                // Phase comes from the absolute sample count, so the input stays continuous across
                // blocks, across runs and across a change of block size; any discontinuity in the
                // output comes from the processor.
                const auto phase = juce::MathConstants<double>::twoPi * toneFrequency * (double) (position + i) / sampleRate;
                buffer.setSample (0, i, toneAmplitude * (float) std::sin (phase));
                // The right channel is offset by 1.9 radians, so the two channels never carry the
                // same signal.
                buffer.setSample (1, i, toneAmplitude * (float) std::sin (phase + 1.9));
            }

            if (poison)
                buffer.setSample (0, blockSize / 2, std::numeric_limits<float>::quiet_NaN());

            juce::MidiBuffer midi;
            processor->processBlock (buffer, midi);
            position += blockSize;

            float largest = 0.0f;

            for (int channel = 0; channel < 2; ++channel)
            {
                for (int i = 0; i < blockSize; ++i)
                {
                    const auto sample = buffer.getSample (channel, i);

                    // In a poisoned block no step is counted, but `last` is still updated, so the
                    // step from that block's final output into the next block is measured.
                    if (! poison)
                        largest = juce::jmax (largest, std::abs (sample - last[channel]));

                    last[channel] = sample;
                }
            }

            // A non-finite step becomes the largest float, which makes the ratio fail the 1.5
            // limit instead of comparing as NaN.
            return std::isfinite (largest) ? largest : std::numeric_limits<float>::max();
        }

        std::unique_ptr<TarnwickAudioProcessor> processor;
        double sampleRate;
        int blockSize;
        // Absolute sample position of the next block's first sample; it keeps growing for the
        // whole life of the stream.
        juce::int64 position = 0;
        // Last output sample of each channel, starting at zero, so the first block's step from
        // silence is counted. That falls in the one-second warm-up, whose result the test ignores.
        float last[2] {};
    };

    //==============================================================================
    /** One change: what it does to the stream, and how long it takes to settle. */
    struct Change
    {
        std::string name;
        std::function<float (Stream&)> makeChange;   // runs the blocks of the change, gives their largest step
    };

    // Sets the value once and runs blocks for the settle time. The largest step over those blocks
    // is the "during" value of the change.
    float switchTo (Stream& stream, const char* id, float value, double settleSeconds)
    {
        stream.set (id, value);
        return stream.run (settleSeconds);
    }

    std::vector<Change> makeChanges (int blockSize, double sampleRate)
    {
        // A model switch takes twelve blocks; the gains glide for half a second.
        const auto fadeSeconds = 12.0 * blockSize / sampleRate + 0.06;
        const auto glideSeconds = 0.56;
        std::vector<Change> changes;

        // `id` is copied as a pointer to a string literal, and `value` and `settle` are copied by
        // value, so the lambda needs nothing from this scope after `makeChanges` returns.
        const auto addSwitch = [&] (std::string name, const char* id, float value, double settle)
        {
            changes.push_back ({ name, [=] (Stream& s) { return switchTo (s, id, value, settle); } });
        };

        // The changes run in this order on one stream, so each starts from the state the previous
        // one left. The settle time is the fade, the glide, or both, as the change's name and the
        // note above imply.
        addSwitch ("Ultra on",            "ultraButton",     1.0f, fadeSeconds + glideSeconds);
        addSwitch ("Ultra off",           "ultraButton",     0.0f, fadeSeconds + glideSeconds);
        addSwitch ("OverDrive off",       "overDriveButton", 0.0f, fadeSeconds + glideSeconds);
        addSwitch ("OverDrive on",        "overDriveButton", 1.0f, fadeSeconds + glideSeconds);
        addSwitch ("P1 on (T still on)",  "typeP1button",    1.0f, fadeSeconds);
        addSwitch ("T off (P1 runs)",     "typeTbutton",     0.0f, fadeSeconds + glideSeconds);
        addSwitch ("P2 on (P1 still on)", "typeP2button",    1.0f, fadeSeconds);
        addSwitch ("P1 off (P2 runs)",    "typeP1button",    0.0f, fadeSeconds + glideSeconds);
        addSwitch ("T on (T runs)",       "typeTbutton",     1.0f, fadeSeconds + glideSeconds);
        addSwitch ("P2 off",              "typeP2button",    0.0f, fadeSeconds);
        addSwitch ("Ultra on again",      "ultraButton",     1.0f, fadeSeconds + glideSeconds);
        addSwitch ("Ultra off again",     "ultraButton",     0.0f, fadeSeconds + glideSeconds);
        addSwitch ("T off (no type on)",  "typeTbutton",     0.0f, glideSeconds);
        addSwitch ("Ultra on, no type on", "ultraButton",    1.0f, fadeSeconds);
        addSwitch ("Ultra off, no type on", "ultraButton",   0.0f, fadeSeconds);
        addSwitch ("T on again",          "typeTbutton",     1.0f, fadeSeconds + glideSeconds);
        addSwitch ("power on",            "powerButton",     1.0f, 0.06);
        addSwitch ("power off",           "powerButton",     0.0f, 0.06);

        // `start` and `end` are plain values in the parameter's own units, passed through
        // `Stream::set`.
        struct Knob { const char* id; const char* name; float start, end; double settle; };
        const Knob knobs[] = {
            { "driveKnob",   "drive",      0.0f,     0.7889f,  glideSeconds },
            { "outputKnob",  "output",     0.0f,     0.7889f,  glideSeconds },
            { "intrimKnob",  "input trim", -12.0f,   12.0f,    glideSeconds },
            { "outtrimKnob", "output trim", -12.0f,  12.0f,    glideSeconds },
            { "drymixKnob",  "dry mix",    0.0f,     100.0f,   glideSeconds },
            { "lpKnob",      "low-pass",   2000.0f,  20000.0f, 0.1 },
            { "hpKnob",      "high-pass",  20.0f,    2000.0f,  0.1 },
        };

        for (const auto& knob : knobs)
        {
            // The value is set before every block: it rises linearly, then stays at `to` once `t`
            // passes `sweepSeconds`. At 48 kHz with 256-sample blocks, block 9 starts at t = 0.048
            // s, which puts the knob at 48% of the way.
            const auto sweep = [knob] (Stream& s, float from, float to)
            {
                return s.run (sweepSeconds + knob.settle, [&s, knob, from, to] (double t)
                {
                    s.set (knob.id, from + (float) juce::jmin (1.0, t / sweepSeconds) * (to - from));
                });
            };

            const std::string name (knob.name);
            // Remembered before the first change: where the knob goes back to.
            auto home = std::make_shared<float> (0.0f);

            changes.push_back ({ name + " swept to its start", [=] (Stream& s) { *home = s.get (knob.id); return sweep (s, *home, knob.start); } });
            changes.push_back ({ name + " jumped to its end", [=] (Stream& s) { return switchTo (s, knob.id, knob.end, knob.settle); } });
            changes.push_back ({ name + " jumped to its start", [=] (Stream& s) { return switchTo (s, knob.id, knob.start, knob.settle); } });
            changes.push_back ({ name + " swept to its end", [=] (Stream& s) { return sweep (s, knob.start, knob.end); } });
            changes.push_back ({ name + " swept back", [=] (Stream& s) { return sweep (s, knob.end, *home); } });
        }

        // Doubles the block size mid-stream. The next change prepares again with the original
        // size, so the changes after it run at the run's own block size.
        changes.push_back ({ "prepared again, longer blocks", [=] (Stream& s)
        {
            s.prepare (blockSize * 2);
            return s.run (0.1);
        } });

        changes.push_back ({ "prepared again, shorter blocks", [=] (Stream& s)
        {
            s.prepare (blockSize);
            return s.run (0.1);
        } });

        changes.push_back ({ "non-finite input", [=] (Stream& s)
        {
            s.runPoisonedBlock();
            return s.run (0.1);
        } });

        return changes;
    }

    // Largest ratio one change reached over all 27 runs, and the rate, block size and dry mix
    // where it happened.
    struct Worst
    {
        float ratio = 0.0f;
        std::string where;
    };

    /** Runs every change on one stream; returns each change's ratio. */
    std::vector<float> stepThrough (Stream& stream, const std::vector<Change>& changes)
    {
        std::vector<float> ratios;
        // Measured once before the first change. After that, each change's "after" serves as the
        // next change's "before".
        auto before = stream.run (steadySeconds);

        for (const auto& change : changes)
        {
            const auto during = change.makeChange (stream);
            const auto after = stream.run (steadySeconds);
            // The 1e-5 floor keeps the division finite when the output is silent.
            const auto steady = juce::jmax (before, after, 1.0e-5f);
            // For example, with before 0.01, during 0.02 and after 0.011, the ratio is 0.02 /
            // 0.011 = 1.82, which fails. A settled output that is rougher than before also raises
            // the ratio, because `after` is in the numerator too.
            ratios.push_back (juce::jmax (during, after) / steady);
            before = after;
        }

        return ratios;
    }
}

//==============================================================================
TEST (Transitions, NoChangeMakesTheOutputJump)
{
    // 3 rates × 3 block sizes × 3 dry mixes gives 27 independent streams.
    const double rates[] = { 44100.0, 48000.0, 96000.0 };
    const int blockSizes[] = { 32, 256, 1024 };
    const float dryMixes[] = { 0.0f, 50.0f, 100.0f };

    struct Run
    {
        double rate;
        int blockSize;
        float dryMix;
        std::unique_ptr<Stream> stream;
        std::vector<Change> changes;
        std::vector<float> ratios;
    };

    // Processors are made here, one after another; the streams then run side by side.
    std::vector<Run> runs;

    for (const auto rate : rates)
        for (const auto blockSize : blockSizes)
            for (const auto dryMix : dryMixes)
            {
                // Each run gets its own list, because the fade time in `makeChanges` depends on
                // the run's block size and rate.
                Run run { rate, blockSize, dryMix, nullptr, makeChanges (blockSize, rate), {} };
                run.stream = std::make_unique<Stream> (std::make_unique<TarnwickAudioProcessor>(), rate, blockSize);
                // Dry mix is set before `prepare`, so it is already in place when processing
                // starts.
                run.stream->set ("drymixKnob", dryMix);
                run.stream->prepare (blockSize);
                runs.push_back (std::move (run));
            }

    // `hardware_concurrency` may return 0; clamping it gives between 1 and 4 threads.
    const auto numThreads = (size_t) juce::jlimit (1, 4, (int) std::thread::hardware_concurrency());
    std::vector<std::thread> threads;

    for (size_t t = 0; t < numThreads; ++t)
        threads.emplace_back ([&runs, t, numThreads]
        {
            // Thread `t` takes runs t, t+n, t+2n and so on, so each run, with its stream and
            // ratios, is touched by exactly one thread. `runs` is not resized while the threads
            // work.
            for (size_t r = t; r < runs.size(); r += numThreads)
            {
                auto& run = runs[r];
                run.stream->run (1.0);   // past the start-up fade and the gains' first glide
                run.ratios = stepThrough (*run.stream, run.changes);
            }
        });

    for (auto& thread : threads)
        thread.join();

    std::map<std::string, Worst> worst;
    // The map sorts by name; `order` keeps the names in the order the changes ran, for printing.
    std::vector<std::string> order;

    for (const auto& run : runs)
    {
        for (size_t c = 0; c < run.changes.size(); ++c)
        {
            const auto& name = run.changes[c].name;

            if (worst.find (name) == worst.end())
                order.push_back (name);

            auto& w = worst[name];

            // The comparison is strict, so a tie keeps the first run found.
            if (run.ratios[c] > w.ratio)
            {
                w.ratio = run.ratios[c];
                w.where = juce::String (run.rate / 1000.0).toStdString() + " kHz, blocks of " + std::to_string (run.blockSize)
                          + ", dry mix " + juce::String (run.dryMix).toStdString();
            }
        }
    }

    std::printf ("change                               worst step / steady step   (where)\n");

    for (const auto& name : order)
    {
        const auto& w = worst[name];
        std::printf ("%-36s %8.2fx   (%s)\n", name.c_str(), (double) w.ratio, w.where.c_str());
        // A change passes only if its worst step, over all 27 runs, is at most 1.5 times the
        // steady step.
        EXPECT_LE (w.ratio, 1.5f) << name << " at " << w.where;
    }

    std::fflush (stdout);
}
