// The latency a host compensates is the delay the audio takes: an impulse
// through the hosted bundle, in both modes and at three rates, on the dry
// path, the processed path and through the host's own bypass.

#include "PluginHost.h"
#include "../support/MessageLoop.h"

#include <gtest/gtest.h>

#include <complex>
#include <cmath>

namespace
{
    using Complex = std::complex<double>;
    constexpr int blockSize = 512;
    constexpr double responseSeconds = 0.5;   // the 20 Hz filters' tails die away well within
    constexpr float impulseHeight = 0.5f;

    enum class Path { dry, processed, hostBypass };

    struct Measured
    {
        std::vector<float> response;   // the output for a unit impulse
        int reported = -1;
    };

    /** The bundle with no valve type on, so the processed path is linear: the
        filters and gains around the models, on the normal or the Ultra path. */
    Measured measure (double sampleRate, bool ultra, Path path)
    {
        Measured measured;
        juce::String error;
        auto plugin = PluginHost::load (PluginHost::defaultBundle(), sampleRate, blockSize, error);

        if (plugin == nullptr)
        {
            ADD_FAILURE() << error;
            return measured;
        }

        PluginHost::setParameterFromText (*plugin, "typeTbutton", "0");
        PluginHost::setParameterFromText (*plugin, "ultraButton", ultra ? "1" : "0");
        PluginHost::setParameterFromText (*plugin, "drymixKnob", path == Path::dry ? "0" : "100");

        if (path == Path::hostBypass)
        {
            auto* bypass = plugin->getBypassParameter();

            if (bypass == nullptr)
            {
                ADD_FAILURE() << "the bundle offers the host no bypass parameter";
                return measured;
            }

            bypass->setValueNotifyingHost (1.0f);
        }

        plugin->prepareToPlay (sampleRate, blockSize);

        // The plug-in announces its latency when it is prepared; the news comes
        // to the host through the message loop.
        testsupport::pumpMessages (50);

        // Past the gains' first glide, then the impulse.
        juce::AudioBuffer<float> silence (2, (int) sampleRate);
        silence.clear();
        PluginHost::render (*plugin, silence, blockSize);

        const auto responseLength = (int) (sampleRate * responseSeconds);
        juce::AudioBuffer<float> audio (2, responseLength);
        audio.clear();
        audio.setSample (0, 0, impulseHeight);
        audio.setSample (1, 0, impulseHeight);
        PluginHost::render (*plugin, audio, blockSize);

        measured.reported = plugin->getLatencySamples();
        plugin->releaseResources();

        for (int i = 0; i < responseLength; ++i)
            measured.response.push_back (audio.getSample (0, i) / impulseHeight);

        return measured;
    }

    Complex spectrumAt (const std::vector<float>& response, double omega)
    {
        Complex sum;
        for (size_t n = 0; n < response.size(); ++n)
            sum += (double) response[n] * std::polar (1.0, -omega * (double) n);
        return sum;
    }

    /** The first-order and DC-blocking filters of the processed path, as their
        analytic responses at rest: bilinear first-order high-pass (20 Hz) and
        low-pass (20 kHz) with pre-warped corners, and the 20 Hz Butterworth
        high-pass behind the models, whose single-precision coefficients (as the
        framework makes them) are reproduced here: at high rates their rounding
        moves its response measurably. */
    Complex processedFilters (double omega, double sampleRate)
    {
        const auto z1 = std::polar (1.0, -omega);
        const auto z2 = z1 * z1;
        const auto warp = [sampleRate] (double corner) { return std::tan (juce::MathConstants<double>::pi * corner / sampleRate); };

        const auto nh = warp (20.0);
        const auto highPass = (1.0 - z1) / ((nh + 1.0) + (nh - 1.0) * z1);

        const auto nl = warp (20000.0);
        const auto lowPass = nl * (1.0 + z1) / ((nl + 1.0) + (nl - 1.0) * z1);

        const auto n = std::tan (juce::MathConstants<float>::pi * 20.0f / (float) sampleRate);
        const auto nSquared = n * n;
        const auto invQ = 1.0f / static_cast<float> (0.70710678118654752440L);
        const auto c1 = 1.0f / (1.0f + invQ * n + nSquared);
        const auto b0 = (double) c1, b1 = (double) (c1 * -2.0f), b2 = (double) c1;
        const auto a1 = (double) (c1 * 2.0f * (nSquared - 1.0f)), a2 = (double) (c1 * (1.0f - invQ * n + nSquared));
        const auto dcBlocker = (b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2);

        return highPass * lowPass * dcBlocker;
    }
}

TEST (HostLatency, TheAudioTakesTheReportedDelayInBothModes)
{
    const juce::ScopedJuceInitialiser_GUI juce;

    for (const auto sampleRate : { 44100.0, 96000.0, 192000.0 })
    {
        int reportedWithUltraOff = -1;

        for (const auto ultra : { false, true })
        {
            for (const auto path : { Path::dry, Path::processed, Path::hostBypass })
            {
                SCOPED_TRACE (juce::String (sampleRate) + " Hz, Ultra " + (ultra ? "on" : "off") + ", "
                              + (path == Path::dry ? "dry" : path == Path::processed ? "processed" : "host bypass"));

                const auto measured = measure (sampleRate, ultra, path);
                ASSERT_EQ ((int) measured.response.size(), (int) (sampleRate * responseSeconds));

                const auto latency = measured.reported;
                EXPECT_GE (latency, 0);

                if (sampleRate >= 176400.0)
                    EXPECT_EQ (latency, 0);
                else
                    EXPECT_GT (latency, 0);

                if (! ultra)
                    reportedWithUltraOff = latency;
                else
                    EXPECT_EQ (latency, reportedWithUltraOff) << "the figure must not change with Ultra";

                // Without oversampling, the dry path and the host's bypass give
                // the impulse back exactly, that many samples late.
                if (path == Path::hostBypass || (path == Path::dry && ! ultra))
                {
                    for (int i = 0; i < 256; ++i)
                        ASSERT_EQ (measured.response[(size_t) i], i == latency ? 1.0f : 0.0f) << "sample " << i;

                    continue;
                }

                // Otherwise: the phase of the response, with the analytic filters
                // taken out, is that of a delay by the reported figure.
                for (const auto frequency : { 300.0, 1000.0, 3000.0 })
                {
                    const auto omega = juce::MathConstants<double>::twoPi * frequency / sampleRate;
                    auto spectrum = spectrumAt (measured.response, omega);

                    if (path == Path::processed)
                        spectrum /= processedFilters (omega, sampleRate);

                    const auto delay = -std::arg (spectrum) / omega;
                    EXPECT_NEAR (delay, (double) latency, 0.05) << frequency << " Hz";
                }
            }
        }
    }
}
