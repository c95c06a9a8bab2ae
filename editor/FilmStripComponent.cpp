#include "FilmStripComponent.h"

#include <cmath>

FilmStripComponent::FilmStripComponent (const std::atomic<float>* valueToShow, float opacityToUse)
    : valueSource (valueToShow), opacity (opacityToUse)
{
}

FilmStripComponent::~FilmStripComponent()
{
    stopTimer();
}

void FilmStripComponent::setFilmStrip (juce::Image strip, size_t frameCount)
{
    filmStripImage = std::move (strip);
    numFrames = frameCount;
    lastPaintedFrame = -1;    // a new strip is drawn at the next tick, whatever the value
    startTimerHz (30);
}

int FilmStripComponent::frameForValue (float value, size_t frameCount) noexcept
{
    if (frameCount == 0 || ! (value > 0.0f))    // also catches NaN
        return 0;

    const auto lastFrame = (int) frameCount - 1;
    const auto scaled = value * (float) frameCount;

    // Compare before converting: a huge value or infinity must not reach the int conversion.
    if (! (scaled < (float) frameCount))
        return lastFrame;

    return juce::jmin ((int) scaled, lastFrame);
}

void FilmStripComponent::paint (juce::Graphics& g)
{
    if (filmStripImage.isNull() || numFrames == 0 || valueSource == nullptr)
        return;

    const auto frame = frameForValue (valueSource->load(), numFrames);
    lastPaintedFrame = frame;
    const auto frameHeight = filmStripImage.getHeight() / (int) numFrames;

    g.setOpacity (opacity);
    g.drawImage (filmStripImage,
                 0, 0, getWidth(), getHeight(),
                 0, frame * frameHeight, filmStripImage.getWidth(), frameHeight,
                 false);
}

void FilmStripComponent::timerCallback()
{
    // Repainting an unchanged frame would cost the whole valve's area for nothing;
    // anything else that needs the valve drawn (showing, resizing, what lies
    // beneath) repaints it through the framework.
    if (filmStripImage.isNull() || numFrames == 0 || valueSource == nullptr)
        return;

    if (frameForValue (valueSource->load(), numFrames) != lastPaintedFrame)
        repaint();
}
