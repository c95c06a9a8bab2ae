#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/*  Buttons without drawn faces: each shows one of the two frames of a
    two-frame picture (upper frame in the top half of the image, lower frame in
    the bottom half). Clicking, toggling and radio groups are JUCE's.
*/

namespace TwoFrameImage
{
    /** The upper (0) or lower (1) frame of a two-frame image. */
    juce::Rectangle<int> frame (const juce::Image& image, int index) noexcept;
}

/** Push button: the upper frame at rest, the lower one while held down, drawn
    into the top half of the button. */
class ZazerAzodovuSimpleButton : public juce::Button
{
public:
    explicit ZazerAzodovuSimpleButton (const juce::String& buttonName);
    ~ZazerAzodovuSimpleButton() override;

    void setImage (const juce::Image& newImage);

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    juce::Image buttonImage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZazerAzodovuSimpleButton)
};

/** Switch: the upper frame while on, the lower one while off, stretched over
    the whole button. */
class Retrotogglebutton : public juce::ToggleButton
{
public:
    explicit Retrotogglebutton (const juce::String& buttonName);
    ~Retrotogglebutton() override;

    void setImage (const juce::Image& newImage);

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    juce::Image buttonImage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Retrotogglebutton)
};

/** Switch with the opposite mapping: the lower frame while on, the upper one
    while off, stretched over the whole button. */
class Machinetogglebutton : public juce::ToggleButton
{
public:
    explicit Machinetogglebutton (const juce::String& buttonName);
    ~Machinetogglebutton() override;

    void setImage (const juce::Image& newImage);

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    juce::Image buttonImage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Machinetogglebutton)
};
