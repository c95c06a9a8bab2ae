#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

// The plug-in's two parameter kinds. A parameter never holds a value that is
// not a finite number: hosts and automation lanes can hand over a NaN (or an
// infinity) as a normalised value, and a NaN knob would mute every block,
// travel into every saved state and make a slider bound to it spin for ever.

/** A knob: a juce::AudioParameterFloat whose value stays where it is when it is
    given a NaN.

    The NaN is caught where every conversion of the parameter passes, its
    range's snapping to a legal value: a NaN snaps to the parameter's current
    value, every other value snaps as the framework's own range does (to the
    step, then into the range, so infinities land on the ends). So a NaN from
    the host leaves the value as it was, and a slider attached to the parameter
    shows the current value when the NaN is passed on to it.
*/
class FiniteParameterFloat final : public juce::AudioParameterFloat
{
public:
    FiniteParameterFloat (const juce::ParameterID& parameterID,
                          const juce::String& parameterName,
                          juce::NormalisableRange<float> normalisableRange,
                          float defaultValue,
                          const juce::String& parameterLabel);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FiniteParameterFloat)
};

/** A switch: a juce::AudioParameterBool that keeps its value when it is given a
    NaN, and takes an infinity like any other value beyond its range (on for
    plus, off for minus) as 1 or 0.
*/
class FiniteParameterBool final : public juce::AudioParameterBool
{
public:
    FiniteParameterBool (const juce::ParameterID& parameterID,
                         const juce::String& parameterName,
                         bool defaultValue,
                         const juce::String& parameterLabel);

private:
    void valueChanged (bool) override;

    std::atomic<float> lastFiniteValue;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FiniteParameterBool)
};
