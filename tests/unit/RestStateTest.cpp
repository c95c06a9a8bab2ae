// Silence in, silence out: whenever the chain starts again (a preparation, a
// preparation after release or at a new rate, the block the non-finite guard
// silenced) the models start from where silence leaves them, so no thump
// follows, in any of the twelve valve settings.

#include "TarnwickAudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
    // One valve setting: which type switch is on, plus the OverDrive and Ultra switches; the table
    // holds three types for each of the four OverDrive and Ultra combinations, twelve in all.
    struct Setting { const char* type; bool overDrive, ultra; };

    const Setting settings[] = {
        { "typeTbutton", true, false },  { "typeP1button", true, false },  { "typeP2button", true, false },
        { "typeTbutton", false, false }, { "typeP1button", false, false }, { "typeP2button", false, false },
        { "typeTbutton", true, true },   { "typeP1button", true, true },   { "typeP2button", true, true },
        { "typeTbutton", false, true },  { "typeP1button", false, true },  { "typeP2button", false, true },
    };

    // play rounds each requested duration up to whole blocks of this size: 0.3 s at 48 kHz is
    // 14400 samples, ceil (14400 / 256) = 57 blocks.
    constexpr int blockSize = 256;
    constexpr float quietest = 0.001f;   // -60 dBFS

    struct Session
    {
        // All three type switches are set, the chosen one to 1 and the others to 0, so picking P1
        // or P2 also turns off TypeT, which is on by default.
        explicit Session (const Setting& setting)
        {
            for (const auto* type : { "typeTbutton", "typeP1button", "typeP2button" })
                set (type, juce::String (type) == setting.type ? 1.0f : 0.0f);

            set ("overDriveButton", setting.overDrive ? 1.0f : 0.0f);
            set ("ultraButton", setting.ultra ? 1.0f : 0.0f);
        }

        void set (const char* id, float value)
        {
            auto* parameter = processor.getValueTreeState().getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        // The rate is kept for play, where it sets both the tone's phase step and the number of
        // blocks; the processor's rate and block size are set before prepareToPlay so they match
        // the preparation.
        void prepare (double rate)
        {
            sampleRate = rate;
            processor.setRateAndBufferSizeDetails (rate, blockSize);
            processor.prepareToPlay (rate, blockSize);
        }

        /** Processes `seconds` of a tone (or of silence, at amplitude 0); gives the output's peak. */
        float play (double seconds, float amplitude, bool poisonFirstBlock = false)
        {
            float peak = 0.0f;
            const auto numBlocks = (int) std::ceil (seconds * sampleRate / blockSize);

            for (int b = 0; b < numBlocks; ++b)
            {
                juce::AudioBuffer<float> buffer (2, blockSize);

                // A 110 Hz sine, with the channel index added to the phase so left and right
                // differ; position carries over between calls, so the tone runs on without a jump.
                for (int i = 0; i < blockSize; ++i)
                    for (int channel = 0; channel < 2; ++channel)
                        buffer.setSample (channel, i, amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * 110.0 * (double) (position + i) / sampleRate + channel));

                // One NaN at sample 10 of the left channel in the first block only, which is meant
                // to trip the processor's non-finite guard; later blocks are clean.
                if (poisonFirstBlock && b == 0)
                    buffer.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());

                juce::MidiBuffer midi;
                processor.processBlock (buffer, midi);
                position += blockSize;

                // The peak is the largest absolute sample over both channels and every block of
                // the call.
                for (int channel = 0; channel < 2; ++channel)
                    peak = juce::jmax (peak, buffer.getMagnitude (channel, 0, blockSize));
            }

            return peak;
        }

        TarnwickAudioProcessor processor;
        double sampleRate = 48000.0;
        juce::int64 position = 0;
    };
}

// For each setting, a fresh Session is driven with a 0.25 tone for 0.6 s before each restart so
// the models hold energy; 0.3 s of silence after the restart must then stay below quietest.
TEST (RestState, SilenceStaysSilentAfterEveryRestart)
{
    for (const auto& setting : settings)
    {
        SCOPED_TRACE (juce::String (setting.type) + (setting.overDrive ? " OverDrive" : "") + (setting.ultra ? " Ultra" : ""));
        Session session (setting);

        session.prepare (48000.0);
        EXPECT_LT (session.play (0.3, 0.0f), quietest) << "after the first preparation";

        session.play (0.6, 0.25f);
        session.processor.releaseResources();
        session.prepare (48000.0);
        EXPECT_LT (session.play (0.3, 0.0f), quietest) << "after release and preparation";

        session.play (0.6, 0.25f);
        session.prepare (96000.0);
        EXPECT_LT (session.play (0.3, 0.0f), quietest) << "after a preparation at a new rate";

        session.play (0.6, 0.25f);
        // Here there is no preparation: the restart is the poisoned block itself, followed by
        // silence.
        EXPECT_LT (session.play (0.3, 0.0f, true), quietest) << "after the block the non-finite guard silenced";

        // A second preparation at 96 kHz, the rate already in use, must also leave no thump.
        session.prepare (96000.0);
        EXPECT_LT (session.play (0.3, 0.0f), quietest) << "after a second preparation at the same rate";
    }
}
