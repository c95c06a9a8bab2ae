/*
 * Draws three image buttons by copying one half of a two-frame picture into the button's area.
 * TwoFrameImage::frame gives the source rectangle, drawFrame scales it into a destination, and
 * each paintButton picks the half from its pressed or toggle state. setImage stores the picture,
 * which each later paint reads.
 */
#include "ImageButtons.h"

namespace TwoFrameImage
{
    juce::Rectangle<int> frame (const juce::Image& image, int index) noexcept
    {
        // Integer division: a 300-pixel-tall image gives frames at y 0 and 150, each 150 tall.
        // With an odd height, the last row is never drawn.
        const auto frameHeight = image.getHeight() / 2;
        return { 0, index * frameHeight, image.getWidth(), frameHeight };
    }
}

namespace
{
    void drawFrame (juce::Graphics& g, const juce::Image& image, int frameIndex, juce::Rectangle<int> destination)
    {
        const auto source = TwoFrameImage::frame (image, frameIndex);
        g.drawImage (image,
                     destination.getX(), destination.getY(), destination.getWidth(), destination.getHeight(),
                     source.getX(), source.getY(), source.getWidth(), source.getHeight(),
                     false);
    }
}

//==============================================================================
ZazerAzodovuSimpleButton::ZazerAzodovuSimpleButton (const juce::String& buttonName) : juce::Button (buttonName) {}
ZazerAzodovuSimpleButton::~ZazerAzodovuSimpleButton() = default;

void ZazerAzodovuSimpleButton::setImage (const juce::Image& newImage) { buttonImage = newImage; }

void ZazerAzodovuSimpleButton::paintButton (juce::Graphics& g, bool, bool shouldDrawButtonAsDown)
{
    // Only the top half of the button is drawn into. For example, an 80-pixel button shows its
    // frame 40 pixels tall.
    drawFrame (g, buttonImage, shouldDrawButtonAsDown ? 1 : 0, { 0, 0, getWidth(), getHeight() / 2 });
}

//==============================================================================
Retrotogglebutton::Retrotogglebutton (const juce::String& buttonName) : juce::ToggleButton (buttonName) {}
Retrotogglebutton::~Retrotogglebutton() = default;

void Retrotogglebutton::setImage (const juce::Image& newImage) { buttonImage = newImage; }

void Retrotogglebutton::paintButton (juce::Graphics& g, bool, bool)
{
    // On shows frame 0 and off shows frame 1.
    drawFrame (g, buttonImage, getToggleState() ? 0 : 1, getLocalBounds());
}

//==============================================================================
Machinetogglebutton::Machinetogglebutton (const juce::String& buttonName) : juce::ToggleButton (buttonName) {}
Machinetogglebutton::~Machinetogglebutton() = default;

void Machinetogglebutton::setImage (const juce::Image& newImage) { buttonImage = newImage; }

void Machinetogglebutton::paintButton (juce::Graphics& g, bool, bool)
{
    // The reverse of Retrotogglebutton: on shows frame 1 and off shows frame 0.
    drawFrame (g, buttonImage, getToggleState() ? 1 : 0, getLocalBounds());
}
