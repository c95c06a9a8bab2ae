/*
 * Loads a VST3 plug-in from a bundle through JUCE's format manager and drives it offline.
 * Parameters are found by label or by a hashed ID and set from text. `makeDefaultPhrase`
 * synthesizes plucked-string test audio, and `render` pushes a buffer through the instance block
 * by block, in place. `checkFullScale`, `writeWav` and `readAudioFile` cover the WAV side: what a
 * 24-bit file clips, writing in either format, and reading back with the matching format. Callers
 * load, set parameters and prepare the instance before `render`, then check and write the result.
 */
#include "PluginHost.h"

namespace PluginHost
{
juce::File defaultBundle()
{
    return juce::File (QUENVARA2_DEFAULT_BUNDLE);
}

std::unique_ptr<juce::AudioPluginInstance> load (const juce::File& bundle,
                                                 double sampleRate,
                                                 int blockSize,
                                                 juce::String& error)
{
    juce::AudioPluginFormatManager formats;
    // The manager takes ownership of the format object. VST3 is the only format registered, so the
    // loop below runs once.
    formats.addFormat (new juce::VST3PluginFormat());

    juce::OwnedArray<juce::PluginDescription> found;

    for (auto* format : formats.getFormats())
        format->findAllTypesForFile (found, bundle.getFullPathName());

    if (found.isEmpty())
    {
        error = "no plug-in found in " + bundle.getFullPathName();
        return nullptr;
    }

    // Only the first description in the bundle is used. On failure, `createPluginInstance` returns
    // null and fills `error`.
    return formats.createPluginInstance (*found.getFirst(), sampleRate, blockSize, error);
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& id)
{
    // `String::hashCode` is cut to its low 31 bits so it is non-negative, then written in decimal,
    // to compare with the host-side parameter ID text.
    const auto hashedId = juce::String ((int) ((juce::uint32) id.hashCode() & 0x7fffffff));

    for (auto* parameter : instance.getParameters())
    {
        // A match on the unit label is tried first; the hashed ID applies only to hosted
        // parameters.
        if (parameter->getLabel() == id)
            return parameter;

        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
            if (hosted->getParameterID() == hashedId)
                return parameter;
    }

    return nullptr;
}

bool setParameterFromText (juce::AudioPluginInstance& instance, const juce::String& id, const juce::String& valueText)
{
    auto* parameter = findParameter (instance, id);

    if (parameter == nullptr)
        return false;

    // `getValueForText` converts the text, in the parameter's units, into its normalised 0–1
    // value.
    parameter->setValueNotifyingHost (parameter->getValueForText (valueText));
    return true;
}

juce::AudioBuffer<float> makeDefaultPhrase (double sampleRate)
{
    // Karplus-Strong plucked strings: a short phrase of single notes, then chords.
    struct Note { double start, midi, velocity, pan; };
    const Note notes[] = {
        { 0.00, 52, 0.9, 0.4 }, { 0.35, 55, 0.7, 0.5 }, { 0.70, 57, 0.8, 0.6 }, { 1.05, 59, 0.7, 0.5 },
        { 1.40, 62, 0.9, 0.4 }, { 1.75, 59, 0.6, 0.5 }, { 2.10, 57, 0.8, 0.6 },
        { 2.80, 40, 1.0, 0.3 }, { 2.81, 47, 0.8, 0.5 }, { 2.82, 52, 0.8, 0.7 }, { 2.83, 56, 0.7, 0.5 },
        { 3.80, 45, 1.0, 0.3 }, { 3.81, 52, 0.8, 0.5 }, { 3.82, 57, 0.8, 0.7 }, { 3.83, 61, 0.7, 0.5 },
    };

    // The buffer is 5.5 s long, so the last chord, starting at 3.83 s, rings for about 1.67 s.
    const auto length = (int) (sampleRate * 5.5);
    juce::AudioBuffer<float> audio (2, length);
    audio.clear();

    // A fixed seed gives the same noise bursts, and so the same phrase, on every call.
    juce::Random random (0x51a7);

    for (const auto& note : notes)
    {
        // MIDI note to frequency in equal temperament: note 69 is 440 Hz, and note 57 is 220 Hz.
        const auto frequency = 440.0 * std::pow (2.0, (note.midi - 69.0) / 12.0);
        // Delay-line length in samples: 220 Hz at 48 kHz gives 218. The minimum of 2 keeps the
        // line usable for very high notes.
        const auto period = juce::jmax (2, (int) std::round (sampleRate / frequency));
        std::vector<float> line ((size_t) period);

        for (auto& value : line)
            value = (float) (note.velocity * (random.nextFloat() * 2.0f - 1.0f));

        // Each note is never stopped; it decays in its line until the end of the buffer.
        const auto first = (int) (note.start * sampleRate);
        // Equal-power pan: pan 0 sends everything left, and pan 0.5 gives cos(π/4) ≈ 0.707 to each
        // side.
        const auto gainLeft = (float) std::cos (note.pan * juce::MathConstants<double>::halfPi);
        const auto gainRight = (float) std::sin (note.pan * juce::MathConstants<double>::halfPi);
        float previous = 0.0f;
        size_t index = 0;

        for (int sample = first; sample < length; ++sample)
        {
            const auto current = line[index];
            // Averaging each sample with the one before it, with a total gain of 0.997, both dulls
            // the string and makes it decay a little on every trip round the line.
            const auto next = 0.4985f * (current + previous);
            previous = current;
            line[index] = next;
            index = (index + 1) % line.size();

            audio.addSample (0, sample, 0.25f * gainLeft * current);
            audio.addSample (1, sample, 0.25f * gainRight * current);
        }
    }

    return audio;
}

void render (juce::AudioPluginInstance& instance,
             juce::AudioBuffer<float>& audio,
             int blockSize,
             const std::function<void (double)>& progress)
{
    // The block holds as many channels as the larger side of the plug-in, so `processBlock` has
    // room for inputs and outputs alike.
    const auto numChannels = juce::jmax (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    juce::AudioBuffer<float> block (numChannels, blockSize);
    juce::MidiBuffer midi;

    for (int start = 0; start < audio.getNumSamples(); start += blockSize)
    {
        const auto numSamples = juce::jmin (blockSize, audio.getNumSamples() - start);
        // The last block may be shorter. `avoidReallocating` keeps the same storage for every
        // block.
        block.setSize (numChannels, numSamples, false, false, true);

        for (int channel = 0; channel < numChannels; ++channel)
            block.copyFrom (channel, 0, audio, juce::jmin (channel, audio.getNumChannels() - 1), start, numSamples);

        instance.processBlock (block, midi);

        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            audio.copyFrom (channel, start, block, juce::jmin (channel, numChannels - 1), 0, numSamples);

        if (progress)
            progress ((double) (start + numSamples) / audio.getNumSamples());
    }
}

FullScaleCheck checkFullScale (const juce::AudioBuffer<float>& audio, WavFormat format)
{
    FullScaleCheck check;

    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
    {
        const auto* samples = audio.getReadPointer (channel);

        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            const auto sample = samples[i];

            // The integer writer clamps a sample to the range [-1, 1) before it
            // keeps the top 24 bits: -1 is held exactly, +1 and above are not.
            if (format == WavFormat::int24 && (sample >= 1.0f || sample < -1.0f))
            {
                ++check.samplesCut;
                // A cut sample is stored at full scale, so it sets the peak to 1.
                check.peakWritten = 1.0f;
            }
            else
            {
                // Samples the format keeps, including every float32 sample, count at their own
                // magnitude.
                check.peakWritten = juce::jmax (check.peakWritten, std::abs (sample));
            }
        }
    }

    return check;
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, WavFormat format)
{
    // Deleted first, so the new samples are not written after an existing file's contents.
    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr)
        return false;

    // JUCE's WAV writer stores 32-bit samples as floats.
    const auto bitsPerSample = format == WavFormat::float32 ? 32 : 24;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate,
                                                                         (unsigned int) audio.getNumChannels(),
                                                                         bitsPerSample, {}, 0));
    if (writer == nullptr)
        return false;

    stream.release(); // the writer owns it now
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

bool readAudioFile (const juce::File& file, juce::AudioBuffer<float>& audio, double& sampleRate, WavFormat& format)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

    // An `AudioBuffer` is sized in `int`s, so longer files are refused.
    if (reader == nullptr || reader->lengthInSamples > std::numeric_limits<int>::max())
        return false;

    audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    sampleRate = reader->sampleRate;
    // Any integer depth maps to `int24`, and floating-point data maps to `float32`.
    format = reader->usesFloatingPointData ? WavFormat::float32 : WavFormat::int24;
    // Reads every channel from the start of the file into the start of the buffer.
    return reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
}
}
