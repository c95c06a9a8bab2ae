#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

/** Shows one frame of a film strip, chosen from a value read through a
    pointer at every paint; a 30 Hz timer repaints it whenever the value has
    moved to another frame. Frame 0 (top of the strip) shows 0, the last frame
    every value of 1 or more. */
class FilmStripComponent : public juce::Component,
                           public juce::Timer
{
public:
    /** The value must outlive the component; it is only ever read. */
    FilmStripComponent (const std::atomic<float>* valueToShow, float opacityToUse);
    ~FilmStripComponent() override;

    /** Sets the strip and its frame count, and starts the 30 Hz timer. */
    void setFilmStrip (juce::Image strip, size_t frameCount);

    /** The frame shown for a value: floor (value * frameCount), from 0 up to
        frameCount - 1. Negative values and values that are not a number show
        frame 0. */
    static int frameForValue (float value, size_t frameCount) noexcept;

    void paint (juce::Graphics&) override;
    void timerCallback() override;

private:

    const std::atomic<float>* valueSource;
    juce::Image filmStripImage;
    size_t numFrames = 0;
    float opacity;
    int lastPaintedFrame = -1;    // -1: none painted yet

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FilmStripComponent)
};
