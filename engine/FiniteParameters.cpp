/*
 * Keeps both parameter kinds from holding a NaN. The float knob does it in its range: the
 * constructor swaps in a range whose snapping function sends a NaN to the current value, so every
 * conversion that snaps is covered. The switch does it after the fact: valueChanged runs once the
 * base class has stored a value, and puts back the last finite value in place of a NaN, or 1 or 0
 * in place of an infinity.
 */
#include "FiniteParameters.h"

#include <cmath>

//==============================================================================
FiniteParameterFloat::FiniteParameterFloat (const juce::ParameterID& parameterID,
                                            const juce::String& parameterName,
                                            juce::NormalisableRange<float> normalisableRange,
                                            float defaultValue,
                                            const juce::String& parameterLabel)
    : juce::AudioParameterFloat (parameterID,
                                 parameterName,
                                 normalisableRange,
                                 defaultValue,
                                 juce::AudioParameterFloatAttributes().withLabel (parameterLabel)
                                                                      .withCategory (juce::AudioProcessorParameter::genericParameter))
{
    // The framework's snapping is kept for every number (the range's ends
    // never change, so the plain copy made here does it).
    const auto plain = range;

    // The null conversion functions leave the default skewed mapping in place, so only snapping is
    // replaced.
    range = juce::NormalisableRange<float> (plain.start,
                                            plain.end,
                                            nullptr,
                                            nullptr,
                                            [this, plain] (float, float, float candidate)
                                            {
                                                return std::isnan (candidate) ? get() : plain.snapToLegalValue (candidate);
                                            });
    // This constructor takes no interval or skew, so they are copied back; without the skew the
    // host's normalised scale would turn linear.
    range.interval = plain.interval;
    range.skew = plain.skew;
    range.symmetricSkew = plain.symmetricSkew;
}

//==============================================================================
FiniteParameterBool::FiniteParameterBool (const juce::ParameterID& parameterID,
                                          const juce::String& parameterName,
                                          bool defaultValue,
                                          const juce::String& parameterLabel)
    : juce::AudioParameterBool (parameterID,
                                parameterName,
                                defaultValue,
                                juce::AudioParameterBoolAttributes().withLabel (parameterLabel)),
      lastFiniteValue (defaultValue ? 1.0f : 0.0f)
{
}

void FiniteParameterBool::valueChanged (bool)
{
    // Called from inside setValue, after the framework stored the new value and
    // before anyone is told of it; putting a value back calls this once more.
    auto& parameter = static_cast<juce::AudioProcessorParameter&> (*this);
    // The base class keeps its getValue and setValue private, hence the calls through the base
    // reference; the stored value is the raw normalised float, so 0.3 stays 0.3.
    const auto stored = parameter.getValue();

    // Each setValue below re-enters here with a finite value and ends in the last branch, so the
    // recursion is one level deep; +inf becomes 1.0, which is then kept as the last finite value.
    if (std::isnan (stored))
        parameter.setValue (lastFiniteValue.load());
    else if (std::isinf (stored))
        parameter.setValue (stored > 0.0f ? 1.0f : 0.0f);
    else
        lastFiniteValue.store (stored);
}
