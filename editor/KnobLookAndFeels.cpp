#include "KnobLookAndFeels.h"

#include "BinaryData.h"

#include <cmath>

namespace KnobStrip
{
    int frameForValue (double value, double minimum, double maximum) noexcept
    {
        const auto span = maximum - minimum;

        if (! (span > 0.0) || ! std::isfinite (value))
            return 0;

        const auto position = std::ceil ((value - minimum) / span * (double) (numFrames - 1));
        return (int) juce::jlimit (0.0, (double) (numFrames - 1), position);
    }

    void drawFrame (juce::Graphics& g, const juce::Image& strip, int frameWidth, int frameHeight,
                    int x, int y, int frame)
    {
        if (strip.isNull())
            return;

        g.drawImage (strip, x, y, frameWidth, frameHeight,
                     0, frame * frameHeight, frameWidth, frameHeight, false);
    }
}

namespace
{
    template <typename LookAndFeelType>
    void drawKnob (const LookAndFeelType& lookAndFeel, juce::Graphics& g, int x, int y, const juce::Slider& slider)
    {
        const auto frame = KnobStrip::frameForValue (slider.getValue(), slider.getMinimum(), slider.getMaximum());
        KnobStrip::drawFrame (g, lookAndFeel.getKnobStrip(), LookAndFeelType::frameWidth, LookAndFeelType::frameHeight,
                              x, y, frame);
    }
}

#define QUENVARA2_KNOB_LOOK_AND_FEEL(ClassName, resource)                                                   \
    ClassName::ClassName()                                                                                   \
        : knobStrip (juce::ImageCache::getFromMemory (BinaryData::resource, BinaryData::resource##Size))   \
    {                                                                                                        \
    }                                                                                                        \
                                                                                                             \
    ClassName::~ClassName() = default;                                                                       \
                                                                                                             \
    void ClassName::drawRotarySlider (juce::Graphics& g, int x, int y, int, int, float, float, float,       \
                                      juce::Slider& slider)                                                  \
    {                                                                                                        \
        drawKnob (*this, g, x, y, slider);                                                                   \
    }

QUENVARA2_KNOB_LOOK_AND_FEEL (CustomLookAndFeel2A, Butter_Chicken_Knob_png)
QUENVARA2_KNOB_LOOK_AND_FEEL (CustomLookAndFeel2B, Middle_Knob_png)
QUENVARA2_KNOB_LOOK_AND_FEEL (CustomLookAndFeel2C, Right_Output_Knob_png)
QUENVARA2_KNOB_LOOK_AND_FEEL (CustomLookAndFeel2D, Input_adj_png)
QUENVARA2_KNOB_LOOK_AND_FEEL (CustomLookAndFeel2E, Output_adj_png)
QUENVARA2_KNOB_LOOK_AND_FEEL (CustomLookAndFeel2F, _2k_to_20k_png)
QUENVARA2_KNOB_LOOK_AND_FEEL (CustomLookAndFeel2G, _20hz_to_2k_png)

#undef QUENVARA2_KNOB_LOOK_AND_FEEL
