// The processor's signal chain, preparation and model-switch fade, driven the
// way a host drives it.

#include "TarnwickAudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>

namespace
{
    using ModelBank = TarnwickAudioProcessor::ModelBank;

    // Builds a buffer of summed sines; each channel is shifted by 0.3 rad per channel index, and
    // `offset` moves the time index so that consecutive calls can continue one tone without a
    // phase jump. With two frequencies the peak can reach twice `amplitude`.
    juce::AudioBuffer<float> makeTones (int numChannels, int numSamples, double sampleRate, std::initializer_list<double> frequencies, float amplitude, int offset = 0)
    {
        juce::AudioBuffer<float> buffer (numChannels, numSamples);

        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < numSamples; ++i)
            {
                double value = 0.0;
                for (auto frequency : frequencies)
                    value += std::sin (juce::MathConstants<double>::twoPi * frequency * (double) (i + offset) / sampleRate + 0.3 * channel);
                buffer.setSample (channel, i, amplitude * (float) value);
            }

        return buffer;
    }

    // Uniform noise from a fixed seed, so two calls with the same arguments give identical buffers
    // and two chains in one test can be fed the same input.
    juce::AudioBuffer<float> makeNoise (int numChannels, int numSamples, float amplitude, unsigned seed = 1)
    {
        std::mt19937 random (seed);
        std::uniform_real_distribution<float> distribution (-amplitude, amplitude);
        juce::AudioBuffer<float> buffer (numChannels, numSamples);

        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (channel, i, distribution (random));

        return buffer;
    }

    // Compares bit patterns with memcmp, so it demands exact equality with no tolerance. Buffers
    // of different shape count as different.
    bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
            return false;

        for (int channel = 0; channel < a.getNumChannels(); ++channel)
            if (std::memcmp (a.getReadPointer (channel), b.getReadPointer (channel), sizeof (float) * (size_t) a.getNumSamples()) != 0)
                return false;

        return true;
    }

    // Accumulates in double; a zero-length range gives 0 rather than a division by zero.
    float rms (const float* samples, int numSamples)
    {
        double sum = 0.0;
        for (int i = 0; i < numSamples; ++i)
            sum += (double) samples[i] * samples[i];
        return numSamples > 0 ? (float) std::sqrt (sum / numSamples) : 0.0f;
    }

    /** One processor as a host holds it. */
    struct Chain
    {
        // The mono layout is requested only for one channel; any other count keeps the processor's
        // own layout. A refused layout fails the test but the chain is still built.
        explicit Chain (ModelBank bank = ModelBank::empty, int numChannels = 2)
            : processor (std::make_unique<TarnwickAudioProcessor> (bank)), channels (numChannels)
        {
            if (numChannels == 1)
            {
                juce::AudioProcessor::BusesLayout layout;
                layout.inputBuses.add (juce::AudioChannelSet::mono());
                layout.outputBuses.add (juce::AudioChannelSet::mono());
                EXPECT_TRUE (processor->setBusesLayout (layout));
            }
        }

        // Takes the value in the parameter's own units (dB, Hz, percent or switch 0/1) and
        // converts it to the normalized range the host API expects. The ASSERT returns only from
        // this helper on an unknown id, so the calling test carries on.
        void set (const char* id, float value)
        {
            auto* parameter = processor->getValueTreeState().getParameter (id);
            ASSERT_NE (parameter, nullptr) << id;
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        // The rate is kept for settle's tones, and it is passed to setRateAndBufferSizeDetails
        // before prepareToPlay, as a host does, so that the processor's own sample rate matches
        // during preparation.
        void prepare (double rate, int blockSize)
        {
            sampleRate = rate;
            processor->setRateAndBufferSizeDetails (rate, blockSize);
            processor->prepareToPlay (rate, blockSize);
        }

        // Every block gets an empty MIDI buffer.
        void process (juce::AudioBuffer<float>& buffer)
        {
            juce::MidiBuffer midi;
            processor->processBlock (buffer, midi);
        }

        /** Runs `audio` through in blocks of blockSize, in place. */
        void render (juce::AudioBuffer<float>& audio, int blockSize)
        {
            // The last piece is shorter when the length is not a multiple: for 1000 samples in
            // blocks of 256 the processor sees 256, 256, 256 and 232.
            for (int start = 0; start < audio.getNumSamples(); start += blockSize)
            {
                const auto length = juce::jmin (blockSize, audio.getNumSamples() - start);
                // The piece wraps the audio's own channel pointers at an offset, so processing
                // writes straight back into `audio`.
                juce::AudioBuffer<float> piece (audio.getArrayOfWritePointers(), audio.getNumChannels(), start, length);
                process (piece);
            }
        }

        /** Runs `numBlocks` blocks of quiet tone to let gains and fades settle. */
        void settle (int numBlocks, int blockSize)
        {
            // The offset `b * blockSize` keeps the 440 Hz tone continuous across the blocks of one
            // call; each new call starts again at phase zero.
            for (int b = 0; b < numBlocks; ++b)
            {
                auto buffer = makeTones (channels, blockSize, sampleRate, { 440.0 }, 0.05f, b * blockSize);
                process (buffer);
            }
        }

        // Reads the processor's atomic fade counter, which the fade tests trace block by block.
        int counter() const { return processor->fadeCounter.load(); }

        std::unique_ptr<TarnwickAudioProcessor> processor;
        int channels;
        double sampleRate = 48000.0;
    };

    /** The whole-sample latency of the Ultra path's oversampler at an order. */
    int referenceLatency (int order)
    {
        // Two channels, a factor of 2^order, half-band polyphase IIR filters, maximum quality and
        // whole-sample latency. Order 0 means no oversampling at all, which is why its latency is
        // asserted to be 0 further down.
        juce::dsp::Oversampling<float> reference (2, (size_t) order, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
        reference.initProcessing (512);
        return (int) std::lround (reference.getLatencyInSamples());
    }
}

//==============================================================================
TEST (Chain, LeavesAudioUntouchedWhenUnpreparedReleasedOrPowerSet)
{
    // Unprepared or released: the audio as it came. Power set, or the host's
    // own bypass: the audio as it came, delayed by the reported latency.
    enum class Situation { unprepared, released, powerSet, hostBypass };

    // Four situations at three rates make twelve separate chains.
    for (const auto situation : { Situation::unprepared, Situation::released, Situation::powerSet, Situation::hostBypass })
    {
        for (const auto rate : { 48000.0, 96000.0, 192000.0 })
        {
            // The embedded bank is used so the check covers real models, not only empty slots.
            Chain chain (ModelBank::embedded);

            // Power is set before preparation, so the chain is in its powered state from the first
            // block.
            if (situation == Situation::powerSet)
                chain.set ("powerButton", 1.0f);
            if (situation != Situation::unprepared)
                chain.prepare (rate, 256);
            if (situation == Situation::released)
                chain.processor->releaseResources();

            // The expected delay is taken only for power set and host bypass; unprepared and
            // released chains must pass audio with no delay at all.
            const auto delay = situation == Situation::powerSet || situation == Situation::hostBypass
                                   ? chain.processor->getLatencySamples() : 0;
            // Eight blocks of 256 samples, each processed in place through `output`.
            const auto input = makeNoise (2, 256 * 8, 0.5f);
            auto output = input;

            for (int start = 0; start < output.getNumSamples(); start += 256)
            {
                juce::AudioBuffer<float> piece (output.getArrayOfWritePointers(), 2, start, 256);
                juce::MidiBuffer midi;

                if (situation == Situation::hostBypass)
                    chain.processor->processBlockBypassed (piece, midi);
                else
                    chain.process (piece);
            }

            // The expected output is the input shifted right by `delay` with zeros in front; with
            // a delay of 0 it is a plain copy.
            juce::AudioBuffer<float> expected (2, input.getNumSamples());
            expected.clear();
            for (int channel = 0; channel < 2; ++channel)
                expected.copyFrom (channel, delay, input, channel, 0, input.getNumSamples() - delay);

            // Exact equality means these paths may only delay the audio, with no gain, filtering
            // or rounding.
            EXPECT_TRUE (sameSamples (expected, output)) << (int) situation << " at " << rate << " delay " << delay;
        }
    }
}

TEST (Chain, PowerSwitchLetsTheValveLevelFallTwiceAsFast)
{
    Chain chain;
    chain.prepare (48000.0, 480);
    // With the knob at 0 the mix is fully dry, yet the valve level must still have built up during
    // settling, as the following ASSERT checks.
    chain.set ("drymixKnob", 0.0f);
    // 60 blocks of 480 samples at 48 kHz is 0.6 s of tone.
    chain.settle (60, 480);

    const auto before = chain.processor->valveLevel.load();
    ASSERT_GT (before, 0.0f);

    chain.set ("powerButton", 1.0f);
    const auto counterBefore = chain.counter();
    juce::AudioBuffer<float> silence (2, 480);
    for (int b = 0; b < 5; ++b)   // 2400 samples: 0.05 s
    {
        silence.clear();
        chain.process (silence);
    }

    // After 2400 samples with power set the level must have fallen by a factor of e, so the test
    // expects a time constant of 0.05 s, within 1 %.
    EXPECT_NEAR (chain.processor->valveLevel.load(), before * std::exp (-1.0f), before * 0.01f);
    // Switching power must not start a model-switch fade.
    EXPECT_EQ (chain.counter(), counterBefore);
}

//==============================================================================
TEST (Preparation, LatencyFollowsTheOversamplingOrderOfTheRate)
{
    // Rates are prepared one after another and only the last decides the expected order.
    struct Case { std::vector<double> rates; int order; };

    // 44.1 and 48 kHz expect order 2, 88.2 and 96 kHz order 1, 176.4 and 192 kHz order 0, and 32
    // kHz order 2. 384 kHz after 48 kHz expects 0, and 48000.5 Hz after 192 kHz expects 2.
    const std::vector<Case> cases = {
        { { 44100.0 }, 2 }, { { 48000.0 }, 2 },
        { { 88200.0 }, 1 }, { { 96000.0 }, 1 },
        { { 176400.0 }, 0 }, { { 192000.0 }, 0 },
        { { 32000.0 }, 2 },
        { { 48000.0, 384000.0 }, 0 },       // an unlisted rate has its own order, not the previous one
        { { 192000.0, 48000.5 }, 2 },
    };

    for (const auto& c : cases)
    {
        // Both Ultra settings must report the same latency, that of the oversampler the rate's
        // order implies.
        for (const auto ultra : { false, true })
        {
            Chain chain;
            chain.set ("ultraButton", ultra ? 1.0f : 0.0f);

            for (const auto rate : c.rates)
                chain.prepare (rate, 512);

            EXPECT_EQ (chain.processor->getLatencySamples(), referenceLatency (c.order)) << c.rates.back() << " ultra " << ultra;
        }
    }

    // These checks keep the table meaningful: order 0 has no delay, and orders 1 and 2 differ, so
    // a wrong order would show.
    EXPECT_EQ (referenceLatency (0), 0);
    EXPECT_GT (referenceLatency (1), 0);
    EXPECT_NE (referenceLatency (1), referenceLatency (2));

    // The same figure through Ultra changes: hosts need not compensate anew.
    Chain chain;
    chain.prepare (48000.0, 256);
    const auto reported = chain.processor->getLatencySamples();
    // Each toggle is followed by 20 blocks, more than the twelve a fade takes, so the pair has
    // been swapped before the latency is read.
    for (const auto ultra : { 1.0f, 0.0f, 1.0f })
    {
        chain.set ("ultraButton", ultra);
        chain.settle (20, 256);
        EXPECT_EQ (chain.processor->getLatencySamples(), reported);
    }
}

TEST (Preparation, MakesTheSelectedPairActiveAndTheFirstBlockFades)
{
    Chain chain;
    chain.prepare (48000.0, 256);
    // Default parameters select pair 0, and preparation makes it both active and pending.
    EXPECT_EQ (chain.processor->getActiveBankIndex(), 0);
    EXPECT_EQ (chain.processor->getPendingBankIndex(), 0);
    // The counter is 0 until the first block runs.
    EXPECT_EQ (chain.counter(), 0);

    chain.settle (1, 256);
    EXPECT_EQ (chain.counter(), 11);   // picked at 12, one step run

    // A second preparation starts no fade of its own and keeps the pair.
    chain.settle (11, 256);
    EXPECT_EQ (chain.counter(), 0);
    // Re-preparing at another rate and block size must keep pair 0 and start no new fade; the
    // counter stays 0 after a block.
    chain.prepare (96000.0, 128);
    chain.settle (1, 128);
    EXPECT_EQ (chain.counter(), 0);
    EXPECT_EQ (chain.processor->getActiveBankIndex(), 0);
    chain.prepare (96000.0, 512);
    chain.settle (1, 512);
    EXPECT_EQ (chain.counter(), 0);
    EXPECT_EQ (chain.processor->getActiveBankIndex(), 0);
}

// With T off and the other type switches left at their defaults, no pair is selected and the
// active index is -1.
TEST (Preparation, NoTypeSwitchSelectsNoPair)
{
    Chain chain;
    chain.set ("typeTbutton", 0.0f);
    chain.prepare (48000.0, 256);
    EXPECT_EQ (chain.processor->getActiveBankIndex(), -1);

    // Twenty blocks later still nothing runs and no fade has started.
    chain.settle (20, 256);
    EXPECT_EQ (chain.processor->getActiveBankIndex(), -1);
    EXPECT_EQ (chain.counter(), 0);
}

//==============================================================================
TEST (ModelSwitchFade, TwelveBlocksWithTheSwapAtEightAndSilenceFromEightToFive)
{
    // 80 blocks of settling let the first fade, which starts at 12, run out, as the ASSERT below
    // confirms.
    constexpr int blockSize = 256;
    Chain chain;
    chain.prepare (48000.0, blockSize);
    chain.settle (80, blockSize);
    ASSERT_EQ (chain.counter(), 0);

    // Turning overdrive off selects pair 3, which the pending index then shows.
    chain.set ("overDriveButton", 0.0f);

    // Thirteen blocks cover the whole fade: the counter reads 11, 10, … down to 0 after block 11,
    // and stays 0 after block 12.
    for (int block = 0; block < 13; ++block)
    {
        // Each block's tone restarts at phase zero; only the levels inside each block are checked,
        // so the phase jump at block boundaries does not matter.
        auto buffer = makeTones (2, blockSize, 48000.0, { 440.0 }, 0.05f);
        chain.process (buffer);
        SCOPED_TRACE (block);

        EXPECT_EQ (chain.counter(), juce::jmax (0, 11 - block));
        // Block 4 starts with the counter at 8 and is the first to end with pair 3 active.
        EXPECT_EQ (chain.processor->getActiveBankIndex(), block < 4 ? 0 : 3);
        EXPECT_EQ (chain.processor->getPendingBankIndex(), 3);

        // Blocks 4 to 7 are silent but for the low-pass's memory of the block before.
        const auto level = rms (buffer.getReadPointer (0) + 16, blockSize - 16);
        // Blocks 4 to 7 start with the counter at 8, 7, 6 and 5 and must be silent.
        if (block >= 4 && block <= 7)
        {
            EXPECT_LT (level, 1.0e-6f);
        }
        else if (block != 8)
        {
            EXPECT_GT (level, 1.0e-3f);
        }
    }
}

TEST (ModelSwitchFade, PickWhileFadingRestartsAtTwelve)
{
    Chain chain;
    chain.prepare (48000.0, 256);
    chain.settle (20, 256);

    // T stays on, so the pick resolves to pair 0 again; the test expects a fade anyway, at 6 after
    // six blocks.
    chain.set ("typeP1button", 1.0f);    // T stays on: fades into the same pair
    chain.settle (6, 256);
    EXPECT_EQ (chain.counter(), 6);
    EXPECT_EQ (chain.processor->getPendingBankIndex(), 0);

    // A new pick during the fade restarts the counter at 12, so one block later it reads 11 and
    // pair 6 is pending.
    chain.set ("ultraButton", 1.0f);
    chain.settle (1, 256);
    EXPECT_EQ (chain.counter(), 11);
    EXPECT_EQ (chain.processor->getPendingBankIndex(), 6);

    // Eleven more blocks finish the restarted fade with pair 6 running.
    chain.settle (11, 256);
    EXPECT_EQ (chain.counter(), 0);
    EXPECT_EQ (chain.processor->getActiveBankIndex(), 6);

    // Every type switch off: nothing is picked, the last pair keeps running.
    chain.set ("typeTbutton", 0.0f);
    chain.set ("typeP1button", 0.0f);
    chain.settle (2, 256);
    EXPECT_EQ (chain.counter(), 0);
    EXPECT_EQ (chain.processor->getActiveBankIndex(), 6);
}

TEST (ModelSwitchFade, BlockOfZeroSamplesStillStepsAndSwaps)
{
    Chain chain;
    chain.prepare (48000.0, 128);
    chain.settle (20, 128);
    // P2 on and T off selects pair 2.
    chain.set ("typeP2button", 1.0f);
    chain.set ("typeTbutton", 0.0f);

    // A zero-sample block still steps the fade. The first block picks at 12 and steps to 11, the
    // next four take it to 7, and the swap has happened by then.
    juce::AudioBuffer<float> empty (2, 0);
    for (int i = 0; i < 5; ++i)
        chain.process (empty);

    EXPECT_EQ (chain.counter(), 7);
    EXPECT_EQ (chain.processor->getActiveBankIndex(), 2);
}

//==============================================================================
TEST (FadeInRequest, LowersOnlyBelowTheSwap)
{
    // Any counter below 8, including 0 and -1, becomes 3; 8 and above are left alone, so a swap
    // still to come is never skipped.
    struct Case { int before, after; };
    const Case cases[] = { { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 3 }, { 5, 3 }, { 7, 3 }, { 8, 8 }, { 9, 9 }, { 12, 12 }, { -1, 3 } };

    // One unprepared chain serves every case, because each case writes the counter directly before
    // the request.
    Chain chain;
    for (const auto& c : cases)
    {
        chain.processor->fadeCounter.store (c.before);
        chain.processor->requestFadeIn();
        EXPECT_EQ (chain.counter(), c.after) << c.before;
    }
}

TEST (FadeInRequest, NeverCancelsAPendingSwap)
{
    // Each scenario: switch changes and fade-in requests between blocks; in
    // the end the pair the switches select must be running.
    enum Event { toP2, toT, ultraOn, ultraOff, powerOn, powerOff, fadeIn, block };

    // Each scenario mixes type, Ultra and power changes with fade-in requests placed before, after
    // and between the blocks that pick a new pair.
    const std::vector<std::vector<Event>> scenarios = {
        { toP2, block, fadeIn },                           // the editor's store right after the pick
        { toP2, fadeIn, block },                           // ... or just before the block that picks
        { ultraOn, fadeIn, block, fadeIn, block },         // Ultra click: handler and pick race
        { toP2, block, block, powerOn, fadeIn, block, powerOff, fadeIn, block },
        { toP2, block, block, block, block, fadeIn, block, toT, block, fadeIn },
        { ultraOn, block, ultraOff, fadeIn, block, block, fadeIn },
    };

    for (size_t s = 0; s < scenarios.size(); ++s)
    {
        Chain chain;
        chain.prepare (48000.0, 256);
        // Twenty blocks finish the initial fade before the events start.
        chain.settle (20, 256);

        for (const auto event : scenarios[s])
        {
            switch (event)
            {
                case toP2:     chain.set ("typeP2button", 1.0f); chain.set ("typeTbutton", 0.0f); break;
                case toT:      chain.set ("typeTbutton", 1.0f); chain.set ("typeP2button", 0.0f); break;
                case ultraOn:  chain.set ("ultraButton", 1.0f); break;
                case ultraOff: chain.set ("ultraButton", 0.0f); break;
                case powerOn:  chain.set ("powerButton", 1.0f); break;
                case powerOff: chain.set ("powerButton", 0.0f); break;
                case fadeIn:   chain.processor->requestFadeIn(); break;
                case block:    chain.settle (1, 256); break;
            }
        }

        // Fourteen blocks are more than a full twelve-block fade, so any fade restarted by the
        // last events has finished.
        chain.settle (14, 256);

        // The expected pair is read back from the switches as they stand after the events.
        const bool p2 = chain.processor->getValueTreeState().getRawParameterValue ("typeP2button")->load() != 0.0f;
        const bool ultra = chain.processor->getValueTreeState().getRawParameterValue ("ultraButton")->load() != 0.0f;
        // Ultra adds 6 and P2 adds 2 to the index; T with Ultra off is pair 0.
        EXPECT_EQ (chain.processor->getActiveBankIndex(), (ultra ? 6 : 0) + (p2 ? 2 : 0)) << "scenario " << s;
        EXPECT_EQ (chain.counter(), 0) << "scenario " << s;
    }
}

//==============================================================================
TEST (LongHostBlocks, ProcessedInPiecesOfThePreparedSize)
{
    // Every host block is longer than the prepared size; 65 against 64 forces a one-sample
    // remainder in every block.
    struct Case { int channels; bool ultra; int prepared; int hostBlock; };
    const Case cases[] = { { 2, false, 128, 1000 }, { 2, true, 128, 512 }, { 1, true, 100, 1000 }, { 1, false, 64, 65 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, ultra " + juce::String ((int) c.ultra) + ", host block " + juce::String (c.hostBlock));
        // Two identically set chains, so any difference comes only from how the blocks are cut.
        Chain longBlocks (ModelBank::embedded, c.channels), pieces (ModelBank::embedded, c.channels);

        for (auto* chain : { &longBlocks, &pieces })
        {
            chain->set ("ultraButton", c.ultra ? 1.0f : 0.0f);
            chain->prepare (48000.0, c.prepared);
        }

        // The length is a whole number of host blocks: 1000 gives 48000 samples, 512 gives 47616
        // and 65 gives 47970.
        const auto input = makeTones (c.channels, c.hostBlock * (48000 / c.hostBlock), 48000.0, { 220.0, 1900.0 }, 0.2f);
        auto fromLong = input;
        auto fromPieces = input;
        longBlocks.render (fromLong, c.hostBlock);

        // The same audio in the pieces the processor cuts a long block into.
        for (int start = 0; start < input.getNumSamples(); start += c.hostBlock)
        {
            const auto hostLength = juce::jmin (c.hostBlock, input.getNumSamples() - start);
            juce::AudioBuffer<float> hostBlock (fromPieces.getArrayOfWritePointers(), c.channels, start, hostLength);
            pieces.render (hostBlock, c.prepared);
        }

        // Bitwise equality shows that the cutting inside the processor matches this outside
        // cutting exactly, filter and oversampler state included.
        EXPECT_TRUE (sameSamples (fromLong, fromPieces));
        // The output must be audible, so the equality is not just two silent buffers matching.
        EXPECT_GT (rms (fromLong.getReadPointer (0), fromLong.getNumSamples()), 1.0e-3f);
    }
}

//==============================================================================
TEST (NonFiniteInput, OneSilentBlockThenTheChainPlaysAgain)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();

    for (const auto ultra : { false, true })
    {
        for (const auto bad : { nan, inf, -inf })
        {
            SCOPED_TRACE (juce::String (bad) + " ultra " + juce::String ((int) ultra));
            constexpr int blockSize = 256;
            Chain chain (ModelBank::embedded);
            chain.set ("ultraButton", ultra ? 1.0f : 0.0f);
            // A 70 % knob setting mixes dry and processed signals, so both paths must be cleared
            // after the bad sample.
            chain.set ("drymixKnob", 70.0f);
            chain.prepare (48000.0, blockSize);
            chain.settle (100, blockSize);

            auto poisoned = makeTones (2, blockSize, 48000.0, { 440.0 }, 0.05f);
            // A single bad sample on channel 1 at index 100.
            poisoned.setSample (1, 100, bad);
            chain.process (poisoned);

            // Both channels of the whole block must be exactly zero, including channel 0, which
            // had no bad sample.
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < blockSize; ++i)
                    ASSERT_EQ (poisoned.getSample (channel, i), 0.0f);

            // Forty clean blocks follow; the last ten must be audible again and every sample
            // finite.
            auto after = makeTones (2, blockSize * 40, 48000.0, { 440.0 }, 0.05f);
            chain.render (after, blockSize);

            for (int channel = 0; channel < 2; ++channel)
            {
                EXPECT_TRUE (quenvara2::isFinite (after.getReadPointer (channel), after.getNumSamples()));
                EXPECT_GT (rms (after.getReadPointer (channel, blockSize * 30), blockSize * 10), 1.0e-3f);
            }

            // The valve level must not have been poisoned by the bad sample.
            EXPECT_TRUE (std::isfinite (chain.processor->valveLevel.load()));
        }
    }
}

//==============================================================================
namespace
{
    /** Residual energy, relative to y, after fitting y = g * x delayed by `delay`. */
    double misfit (const juce::AudioBuffer<float>& x, const juce::AudioBuffer<float>& y, int delay, int start)
    {
        // Fits the least-squares gain g = Σxy / Σx² over samples from `start` on, then returns the
        // residual energy divided by y's energy. 0 means a perfect fit; with g at 0 it is 1.
        double cross = 0.0, energy = 0.0;
        for (int i = start; i < y.getNumSamples(); ++i)
        {
            cross += (double) x.getSample (0, i - delay) * y.getSample (0, i);
            energy += (double) x.getSample (0, i - delay) * x.getSample (0, i - delay);
        }

        const auto gain = cross / energy;
        double residual = 0.0, total = 0.0;
        for (int i = start; i < y.getNumSamples(); ++i)
        {
            const double error = y.getSample (0, i) - gain * x.getSample (0, i - delay);
            residual += error * error;
            total += (double) y.getSample (0, i) * y.getSample (0, i);
        }
        return residual / total;
    }

    int bestDelay (const juce::AudioBuffer<float>& x, const juce::AudioBuffer<float>& y, int maxDelay, int start)
    {
        // Scans every delay from -maxDelay to maxDelay and keeps the one with the smallest misfit;
        // ties keep the earlier delay.
        int best = -maxDelay;
        for (int delay = -maxDelay; delay <= maxDelay; ++delay)
            if (misfit (x, y, delay, start) < misfit (x, y, best, start))
                best = delay;
        return best;
    }
}

TEST (UltraPath, DryAndProcessedSignalsStayAligned)
{
    // With slots that nothing was loaded into, the processed path is the input
    // through filters and gains; in Ultra mode it comes back delayed by the
    // oversampler, and so must the dry copy, or a dry/wet mix would comb.
    for (const auto rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        constexpr int blockSize = 512;
        // Three tones, starting 12345 samples into their phase, so the signal is not periodic
        // within a short window.
        const auto input = makeTones (2, blockSize * 40, rate, { 400.0, 900.0, 1700.0 }, 0.05f, 12345);

        // Renders the whole input with one dry-mix setting in a fresh chain; `latency` is
        // overwritten on each call, which is harmless at one rate.
        const auto renderWithDryMix = [&] (float dryMix, int& latency)
        {
            Chain chain;
            chain.set ("ultraButton", 1.0f);
            chain.set ("drymixKnob", dryMix);
            chain.prepare (rate, blockSize);
            // About one second of settling plus 20 blocks: at 48 kHz, 93 + 20 = 113 blocks of 512.
            chain.settle ((int) (rate / blockSize) + 20, blockSize);
            latency = chain.processor->getLatencySamples();
            auto output = input;
            chain.render (output, blockSize);
            return output;
        };

        int latency = 0;
        const auto wetOnly = renderWithDryMix (100.0f, latency);
        const auto dryOnly = renderWithDryMix (0.0f, latency);
        const auto half = renderWithDryMix (50.0f, latency);
        ASSERT_GT (latency, 0);

        // Starting at 4096 skips the opening transient and keeps `i - delay` inside the buffer for
        // positive delays.
        constexpr int start = 4096;
        // Both the dry-only and the wet-only output must lag the input by the reported latency,
        // within one sample.
        EXPECT_NEAR (bestDelay (input, dryOnly, 100, start), latency, 1);
        EXPECT_NEAR (bestDelay (input, wetOnly, 100, start), latency, 1);
        // What is left over is the wet path's own filters (20 Hz high-passes and the
        // 20 kHz low-pass); a dry copy that missed the oversampler's delay would
        // leave most of the signal over.
        EXPECT_NEAR (bestDelay (dryOnly, wetOnly, 100, start), 0, 1);
        // The wet path must be the dry one scaled, with under 2 % of its energy left unexplained.
        EXPECT_LT (misfit (dryOnly, wetOnly, 0, start), 0.02);
        // The half mix must sit within 1 % of a scaled dry copy, which it could not do if the two
        // paths combed.
        EXPECT_LT (misfit (dryOnly, half, 0, start), 0.01);
    }
}

TEST (UltraPath, FollowsTheRunningPairNotTheSwitch)
{
    // Ultra switched on while audio runs: once the fade has swapped in the
    // Ultra pair, the processed signal runs oversampled, exactly as in a
    // session prepared with Ultra on; switched off again, it runs as one
    // prepared with Ultra off. With no valve type on at all, the switch alone
    // decides. Slots that pass audio through show the path itself.
    constexpr int blockSize = 256;
    // 400 blocks of seeded noise, identical for every render.
    const auto input = makeNoise (2, blockSize * 400, 0.2f, 5);

    // Ultra changes are applied at blocks 50, 150 and 250, one per change in the list.
    const auto render = [&] (bool preparedUltra, std::initializer_list<float> ultraChanges, bool anyType)
    {
        Chain chain;
        chain.set ("typeTbutton", anyType ? 1.0f : 0.0f);
        chain.set ("ultraButton", preparedUltra ? 1.0f : 0.0f);
        chain.prepare (48000.0, blockSize);

        auto output = input;
        auto changes = ultraChanges.begin();

        for (int block = 0; block < 400; ++block)
        {
            if (block % 100 == 50 && changes != ultraChanges.end())
                chain.set ("ultraButton", *changes++);

            juce::AudioBuffer<float> piece (output.getArrayOfWritePointers(), 2, block * blockSize, blockSize);
            chain.process (piece);
        }

        return output;
    };

    // Largest sample difference on channel 0 over the last 40 blocks, well after the last change
    // at block 250.
    const auto difference = [] (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        const auto start = a.getNumSamples() - 40 * blockSize;
        float largest = 0.0f;
        for (int i = start; i < a.getNumSamples(); ++i)
            largest = juce::jmax (largest, std::abs (a.getSample (0, i) - b.getSample (0, i)));
        return largest;
    };

    for (const auto anyType : { true, false })
    {
        SCOPED_TRACE (anyType ? "a valve type on" : "no valve type on");
        const auto ultraAllAlong = render (true, {}, anyType);
        const auto normalAllAlong = render (false, {}, anyType);
        const auto pathsApart = difference (ultraAllAlong, normalAllAlong);
        // The two paths must differ measurably, or the comparisons below would prove nothing.
        ASSERT_GT (pathsApart, 1.0e-3f);

        // What is left is the single-precision DC blocker's rounding, which
        // differs with the history.
        EXPECT_LT (difference (render (false, { 1.0f }, anyType), ultraAllAlong), 0.05f * pathsApart);
        EXPECT_LT (difference (render (false, { 1.0f, 0.0f }, anyType), normalAllAlong), 0.05f * pathsApart);
        // Turned off, on and off again, the chain must end on the normal path.
        EXPECT_LT (difference (render (true, { 0.0f, 1.0f, 0.0f }, anyType), normalAllAlong), 0.05f * pathsApart);
    }

    // Ultra changed while no valve type is on, with a pair running from
    // before: the pair keeps running on its path.
    Chain chain;
    chain.prepare (48000.0, blockSize);
    chain.settle (100, blockSize);
    chain.set ("typeTbutton", 0.0f);
    chain.settle (5, blockSize);
    chain.set ("ultraButton", 1.0f);
    chain.settle (20, blockSize);
    EXPECT_EQ (chain.processor->getActiveBankIndex(), 0);
    EXPECT_EQ (chain.counter(), 0);
}

TEST (GainTargets, CompensationOutputAndTrims)
{
    // Slots that pass audio through, Ultra off: a 1 kHz tone comes out scaled
    // by drive x output x compensation x trims (the filters are flat there).
    struct Case { bool overDrive, t, p1, p2; float drive, output, inTrim, outTrim; float expectedGain; };

    // Converts dB to an amplitude ratio: -6 dB gives about 0.501.
    const auto dB = [] (float decibels) { return std::pow (10.0f, decibels / 20.0f); };
    // Expected gain = drive × (output + 0.2111) × the per-type compensation × the in-trim and
    // out-trim added in dB. Output 0.7889 gives a factor of 1.0 and output 0 gives 0.2111; trims
    // of +12 and -12 cancel, and -12 with +6 give -6 dB.
    const Case cases[] = {
        { true,  true,  false, false, 0.5f,    0.7889f, 0.0f,   0.0f,  0.5f * 1.0f * dB (12.470579f) },
        { true,  false, true,  false, 0.5f,    0.7889f, 0.0f,   0.0f,  0.5f * dB (8.37828f) },
        { true,  false, false, true,  0.5f,    0.7889f, 0.0f,   0.0f,  0.5f * dB (4.56158f) },
        { false, true,  false, false, 0.5f,    0.7889f, 0.0f,   0.0f,  0.5f * dB (1.13358f) },
        { false, false, true,  false, 0.5f,    0.7889f, 0.0f,   0.0f,  0.5f * dB (0.33958f) },
        { false, false, false, true,  0.5f,    0.7889f, 0.0f,   0.0f,  0.5f * dB (-1.66042f) },
        { false, false, false, true,  0.7889f, 0.0f,    0.0f,   0.0f,  0.7889f * 0.2111f * dB (-1.66042f) },
        { false, false, false, true,  0.5f,    0.7889f, 12.0f,  -12.0f, 0.5f * dB (-1.66042f) },
        { false, false, false, true,  0.5f,    0.7889f, -12.0f, 6.0f,  0.5f * dB (-1.66042f - 6.0f) },
    };

    for (const auto& c : cases)
    {
        Chain chain;
        chain.set ("overDriveButton", c.overDrive ? 1.0f : 0.0f);
        chain.set ("typeTbutton", c.t ? 1.0f : 0.0f);
        chain.set ("typeP1button", c.p1 ? 1.0f : 0.0f);
        chain.set ("typeP2button", c.p2 ? 1.0f : 0.0f);
        chain.set ("driveKnob", c.drive);
        chain.set ("outputKnob", c.output);
        chain.set ("intrimKnob", c.inTrim);
        chain.set ("outtrimKnob", c.outTrim);
        chain.prepare (48000.0, 480);

        // Two seconds of 1 kHz tone at 0.01; only the second second is measured, after the gains
        // have settled.
        auto audio = makeTones (2, 48000 * 2, 48000.0, { 1000.0 }, 0.01f);
        chain.render (audio, 480);

        // A sine's RMS is its amplitude over √2.
        const auto inputLevel = 0.01f / std::sqrt (2.0f);
        const auto gain = rms (audio.getReadPointer (0, 48000), 48000) / inputLevel;
        // The measured gain must match within 0.3 %.
        EXPECT_NEAR (gain / c.expectedGain, 1.0f, 0.003f) << c.overDrive << c.t << c.p1 << c.p2 << " drive " << c.drive << " output " << c.output;
    }
}

TEST (GainTargets, FullyDryGivesTheInputBackDelayedByTheLatencyWithoutUltra)
{
    Chain chain (ModelBank::embedded);
    chain.set ("drymixKnob", 0.0f);
    // The out-trim is expected to scale the dry signal as well.
    chain.set ("outtrimKnob", -6.0f);
    chain.prepare (48000.0, 480);
    chain.settle (60, 480);

    const auto delay = chain.processor->getLatencySamples();
    ASSERT_GT (delay, 0);

    auto input = makeNoise (2, 4800, 0.3f);
    for (int channel = 0; channel < 2; ++channel)   // the settling tone ends in silence
        for (int i = 0; i < delay; ++i)
            input.setSample (channel, i, 0.0f);

    auto output = input;
    chain.render (output, 480);

    // The output must be the input delayed by exactly the reported latency, times 10^(-6/20) ≈
    // 0.501, within 1e-6 per sample.
    const auto trim = std::pow (10.0f, -6.0f / 20.0f);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = delay; i < input.getNumSamples(); ++i)
            ASSERT_NEAR (output.getSample (channel, i), input.getSample (channel, i - delay) * trim, 1.0e-6f) << i;
}

// At 22.05 kHz and 32 kHz, Nyquist is 11025 Hz and 16 kHz, below the knob's 20 kHz top.
TEST (GainTargets, LowPassStaysStableBelowFortyKilohertz)
{
    // The low-pass knob reaches 20 kHz, above Nyquist at these rates; the
    // filter's corner is held below it so the filter cannot run away.
    for (const auto rate : { 22050.0, 32000.0 })
    {
        Chain chain;
        chain.set ("typeTbutton", 0.0f);   // no model: only the filters and gains
        chain.prepare (rate, 256);

        auto audio = makeTones (2, (int) rate * 2, rate, { 1000.0 }, 0.1f);
        chain.render (audio, 256);

        // Input RMS is about 0.0707; the level must be neither near silence nor grown past 0.1.
        const auto level = rms (audio.getReadPointer (0, (int) rate), (int) rate);
        EXPECT_GT (level, 0.001f) << rate;
        EXPECT_LT (level, 0.1f) << rate;
    }
}

//==============================================================================
TEST (FirstOrderFilters, AtRestTheResponsesAreTheAnalyticFirstOrderOnes)
{
    // No valve type, so the processed path is linear: an impulse response
    // against the product of the analytic responses (bilinear first-order
    // high-pass and low-pass with pre-warped corners, the DC blocker's
    // Butterworth high-pass), the gains and the reported delay.
    using Complex = std::complex<double>;

    for (const auto rate : { 44100.0, 96000.0 })
    {
        // Three corner pairs, including equal high-pass and low-pass corners at 2 kHz.
        for (const auto& corners : { std::pair<float, float> { 500.0f, 3000.0f }, std::pair<float, float> { 20.0f, 20000.0f }, std::pair<float, float> { 2000.0f, 2000.0f } })
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, high-pass " + juce::String (corners.first) + ", low-pass " + juce::String (corners.second));
            Chain chain;
            chain.set ("typeTbutton", 0.0f);
            chain.set ("hpKnob", corners.first);
            chain.set ("lpKnob", corners.second);
            chain.prepare (rate, 512);

            // One second of silence lets the chain come to rest before the impulse.
            juce::AudioBuffer<float> silence (2, (int) rate);
            silence.clear();
            chain.render (silence, 512);

            // Half a second of impulse response, with the unit impulse on channel 0 at sample 0.
            juce::AudioBuffer<float> audio (2, (int) rate / 2);
            audio.clear();
            audio.setSample (0, 0, 1.0f);
            chain.render (audio, 512);

            auto& state = chain.processor->getValueTreeState();
            const auto raw = [&state] (const char* id) { return (double) state.getRawParameterValue (id)->load(); };
            // The same drive, output-offset and -1.66042 dB compensation figures that the gain
            // table uses.
            const auto gain = raw ("driveKnob") * (raw ("outputKnob") + 0.2111) * std::pow (10.0, -1.66042 / 20.0);
            const auto latency = chain.processor->getLatencySamples();

            for (const auto frequency : { 300.0, 1000.0, 3000.0, 10000.0 })
            {
                const auto omega = juce::MathConstants<double>::twoPi * frequency / rate;
                // z1 is e^(-jω), the one-sample delay at this frequency; z2 is two samples.
                const auto z1 = std::polar (1.0, -omega);
                const auto z2 = z1 * z1;
                // Pre-warps a corner for the bilinear transform as tan(π·fc/fs).
                const auto warp = [rate] (double corner) { return std::tan (juce::MathConstants<double>::pi * corner / rate); };

                const auto nh = warp (raw ("hpKnob"));
                // Bilinear first-order high-pass: at DC (z1 = 1) it is 0, and at Nyquist (z1 = -1)
                // it is 2/2 = 1.
                const auto highPass = (1.0 - z1) / ((nh + 1.0) + (nh - 1.0) * z1);
                const auto nl = warp (raw ("lpKnob"));
                // Bilinear first-order low-pass: at DC 2K/2K = 1, and at Nyquist 0.
                const auto lowPass = nl * (1.0 + z1) / ((nl + 1.0) + (nl - 1.0) * z1);

                // JUCE's 20 Hz high-pass with its default Q; the raw array holds b0, b1, b2, a1
                // and a2 with a0 normalized to 1.
                const auto dc = juce::dsp::IIR::Coefficients<float>::makeHighPass (rate, 20.0f);
                const auto* c = dc->getRawCoefficients();
                const auto dcBlocker = ((double) c[0] + (double) c[1] * z1 + (double) c[2] * z2) / (1.0 + (double) c[3] * z1 + (double) c[4] * z2);

                // The reported latency adds a pure phase term e^(-jω·latency).
                const auto expected = gain * highPass * lowPass * dcBlocker * std::polar (1.0, -omega * latency);

                Complex measured;
                // A single-bin DFT of the impulse response at this frequency.
                for (int n = 0; n < audio.getNumSamples(); ++n)
                    measured += (double) audio.getSample (0, n) * std::polar (1.0, -omega * n);

                // The measured response must match in both magnitude and phase within 0.5 %.
                EXPECT_LT (std::abs (measured / expected - 1.0), 5.0e-3) << frequency << " Hz: " << std::abs (measured) << " against " << std::abs (expected);
            }
        }
    }
}
