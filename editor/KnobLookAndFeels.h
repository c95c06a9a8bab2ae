#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/*  The seven rotary knobs of the window draw one frame of a 64-frame film
    strip: frame 0 (top of the strip) at the minimum, frame 63 (bottom) at the
    maximum. Each knob has its own look-and-feel class, which owns its strip and
    knows the size of one frame. Only drawRotarySlider is replaced; everything
    else, the value pop-up included, is LookAndFeel_V4's.
*/

namespace KnobStrip
{
    inline constexpr int numFrames = 64;

    /** The frame shown for a value: ceil of its linear position in the range
        times 63, so only the minimum itself shows frame 0. A value outside the
        range, an empty range or a value that is not a number cannot produce an
        index outside the strip. */
    int frameForValue (double value, double minimum, double maximum) noexcept;

    /** Draws frame `frame` of the strip at its natural size with its top-left
        corner at (x, y). Draws nothing for a null strip. */
    void drawFrame (juce::Graphics& g, const juce::Image& strip, int frameWidth, int frameHeight,
                    int x, int y, int frame);
}

/** A knob look-and-feel that draws one frame of its film strip. */
class FilmStripKnobLookAndFeel : public juce::LookAndFeel_V4
{
public:
    FilmStripKnobLookAndFeel (const void* stripData, int stripSize, int frameWidth, int frameHeight);
    ~FilmStripKnobLookAndFeel() override;

    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPosProportional, float rotaryStartAngle, float rotaryEndAngle,
                           juce::Slider&) override;

    const juce::Image& getKnobStrip() const noexcept { return knobStrip; }

private:
    juce::Image knobStrip;
    int stripFrameWidth, stripFrameHeight;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FilmStripKnobLookAndFeel)
};

/** Drive knob: Butter_Chicken_Knob.png, frames of 434 x 470. */
class CustomLookAndFeel2A : public FilmStripKnobLookAndFeel
{
public:
    static constexpr int frameWidth = 434, frameHeight = 470;
    CustomLookAndFeel2A();
};

/** Dry/wet mix knob: Middle_Knob.png, frames of 254 x 317. */
class CustomLookAndFeel2B : public FilmStripKnobLookAndFeel
{
public:
    static constexpr int frameWidth = 254, frameHeight = 317;
    CustomLookAndFeel2B();
};

/** Output knob: Right_Output_Knob.png, frames of 466 x 492. */
class CustomLookAndFeel2C : public FilmStripKnobLookAndFeel
{
public:
    static constexpr int frameWidth = 466, frameHeight = 492;
    CustomLookAndFeel2C();
};

/** Input trim knob: Input_adj.png, frames of 125 x 117. */
class CustomLookAndFeel2D : public FilmStripKnobLookAndFeel
{
public:
    static constexpr int frameWidth = 125, frameHeight = 117;
    CustomLookAndFeel2D();
};

/** Output trim knob: Output_adj.png, frames of 133 x 121. */
class CustomLookAndFeel2E : public FilmStripKnobLookAndFeel
{
public:
    static constexpr int frameWidth = 133, frameHeight = 121;
    CustomLookAndFeel2E();
};

/** Low-pass knob: 2k_to_20k.png, frames of 129 x 141. */
class CustomLookAndFeel2F : public FilmStripKnobLookAndFeel
{
public:
    static constexpr int frameWidth = 129, frameHeight = 141;
    CustomLookAndFeel2F();
};

/** High-pass knob: 20hz_to_2k.png, frames of 133 x 141. */
class CustomLookAndFeel2G : public FilmStripKnobLookAndFeel
{
public:
    static constexpr int frameWidth = 133, frameHeight = 141;
    CustomLookAndFeel2G();
};
