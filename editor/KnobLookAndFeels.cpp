/*
 * Maps a slider value to one of 64 film-strip frames and draws that frame at its natural size.
 * drawRotarySlider takes the value and range from the slider, gets the index from
 * KnobStrip::frameForValue, and draws through KnobStrip::drawFrame. Of the geometry arguments,
 * only x and y are used. The seven subclasses only choose the embedded PNG and the frame size.
 */
#include "KnobLookAndFeels.h"

#include "BinaryData.h"

#include <cmath>

namespace KnobStrip
{
    int frameForValue (double value, double minimum, double maximum) noexcept
    {
        const auto span = maximum - minimum;

        // An empty or reversed range, a NaN range, or a value that is infinite or NaN all show
        // frame 0.
        if (! (span > 0.0) || ! std::isfinite (value))
            return 0;

        // Rounds up: for a range of 0 to 10, the value 5 gives 31.5, so frame 32, and 0.01 gives
        // 0.063, so frame 1.
        const auto position = std::ceil ((value - minimum) / span * (double) (numFrames - 1));
        // Clamps values outside the range. For example, 12 in 0 to 10 gives ceil(75.6) = 76, so
        // frame 63.
        return (int) juce::jlimit (0.0, (double) (numFrames - 1), position);
    }

    void drawFrame (juce::Graphics& g, const juce::Image& strip, int frameWidth, int frameHeight,
                    int x, int y, int frame)
    {
        if (strip.isNull())
            return;

        // The source frame starts at row frame × frameHeight, at the strip's left edge, and is
        // drawn unscaled.
        g.drawImage (strip, x, y, frameWidth, frameHeight,
                     0, frame * frameHeight, frameWidth, frameHeight, false);
    }
}

// The strip is decoded through ImageCache from the embedded data.
FilmStripKnobLookAndFeel::FilmStripKnobLookAndFeel (const void* stripData, int stripSize, int frameWidth, int frameHeight)
    : knobStrip (juce::ImageCache::getFromMemory (stripData, stripSize)),
      stripFrameWidth (frameWidth),
      stripFrameHeight (frameHeight)
{
}

FilmStripKnobLookAndFeel::~FilmStripKnobLookAndFeel() = default;

void FilmStripKnobLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int, int, float, float, float,
                                                 juce::Slider& slider)
{
    // Uses the slider's value and range rather than sliderPosProportional, so the frame follows
    // the linear value even on a skewed slider.
    const auto frame = KnobStrip::frameForValue (slider.getValue(), slider.getMinimum(), slider.getMaximum());
    KnobStrip::drawFrame (g, knobStrip, stripFrameWidth, stripFrameHeight, x, y, frame);
}

//==============================================================================
CustomLookAndFeel2A::CustomLookAndFeel2A()
    : FilmStripKnobLookAndFeel (BinaryData::Butter_Chicken_Knob_png, BinaryData::Butter_Chicken_Knob_pngSize, frameWidth, frameHeight) {}
CustomLookAndFeel2B::CustomLookAndFeel2B()
    : FilmStripKnobLookAndFeel (BinaryData::Middle_Knob_png, BinaryData::Middle_Knob_pngSize, frameWidth, frameHeight) {}
CustomLookAndFeel2C::CustomLookAndFeel2C()
    : FilmStripKnobLookAndFeel (BinaryData::Right_Output_Knob_png, BinaryData::Right_Output_Knob_pngSize, frameWidth, frameHeight) {}
CustomLookAndFeel2D::CustomLookAndFeel2D()
    : FilmStripKnobLookAndFeel (BinaryData::Input_adj_png, BinaryData::Input_adj_pngSize, frameWidth, frameHeight) {}
CustomLookAndFeel2E::CustomLookAndFeel2E()
    : FilmStripKnobLookAndFeel (BinaryData::Output_adj_png, BinaryData::Output_adj_pngSize, frameWidth, frameHeight) {}
CustomLookAndFeel2F::CustomLookAndFeel2F()
    : FilmStripKnobLookAndFeel (BinaryData::_2k_to_20k_png, BinaryData::_2k_to_20k_pngSize, frameWidth, frameHeight) {}
CustomLookAndFeel2G::CustomLookAndFeel2G()
    : FilmStripKnobLookAndFeel (BinaryData::_20hz_to_2k_png, BinaryData::_20hz_to_2k_pngSize, frameWidth, frameHeight) {}
