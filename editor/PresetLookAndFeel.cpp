/*
 * Styles the preset combo box and its pop-up menu: an embedded font for both box text and items, a
 * see-through box, a flat black menu background, and custom item rows. getItemFont is shared by
 * getComboBoxFont and drawPopupMenuItem. Each item row is split into an icon column on the left,
 * an optional arrow strip and margin on the right, and the text in between.
 */
#include "PresetLookAndFeel.h"

#include "BinaryData.h"

// If the embedded font cannot be made into a typeface, getItemFont falls back to the default font.
PresetLookAndFeel::PresetLookAndFeel()
    : itemTypeface (juce::Typeface::createSystemTypefaceFor (BinaryData::basic_sans_serif_7_ttf,
                                                            (size_t) BinaryData::basic_sans_serif_7_ttfSize))
{
    // Square corners for the menu background and highlight fills.
    cornerSize = 0.0f;
    // Alpha 0 makes the box's outline and background invisible.
    setColour (juce::ComboBox::outlineColourId, juce::Colour (0x00000000));
    setColour (juce::ComboBox::backgroundColourId, juce::Colour (0x00000000));
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (62, 64, 66));
}

PresetLookAndFeel::~PresetLookAndFeel() = default;

juce::Font PresetLookAndFeel::getItemFont() const
{
    auto font = itemTypeface != nullptr ? juce::Font (itemTypeface) : juce::Font();
    font.setHeight (itemFontHeight);
    return font;
}

juce::Font PresetLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return getItemFont();
}

void PresetLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.setColour (juce::Colours::black);
    g.fillRoundedRectangle (juce::Rectangle<int> (0, 0, width, height).toFloat(), cornerSize);
}

void PresetLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                           bool isSeparator, bool isActive, bool isHighlighted, bool isTicked,
                                           bool hasSubMenu, const juce::String& text,
                                           const juce::String& shortcutKeyText,
                                           const juce::Drawable* icon, const juce::Colour*)
{
    if (isSeparator)
    {
        auto line = area.reduced (5, 0);
        // Centres a one-pixel line vertically. For example, a 21-pixel row removes round(10.0) =
        // 10 rows, so the line sits at y 10.
        line.removeFromTop (juce::roundToInt ((float) line.getHeight() * 0.5f - 0.5f));

        g.setColour (findColour (juce::PopupMenu::textColourId).withAlpha (0.3f));
        g.fillRoundedRectangle (line.removeFromTop (1).toFloat(), 1.0f);
        return;
    }

    // Rows that are not both active and highlighted keep this colour.
    auto textColour = juce::Colours::antiquewhite;

    if (isActive && isHighlighted)
    {
        g.setColour (findColour (juce::PopupMenu::highlightedBackgroundColourId));
        g.fillRoundedRectangle (area.toFloat(), cornerSize);
        textColour = findColour (juce::PopupMenu::highlightedTextColourId);
    }

    g.setColour (textColour);

    const auto font = getItemFont();
    g.setFont (font);

    // Clamped so a row narrower than the icon column gets a text area of zero width, not a
    // negative one.
    const auto columnWidth = juce::jmin (iconColumnWidth, area.getWidth());
    const auto iconArea = juce::Rectangle<int> (area.getX(), area.getY(), columnWidth, area.getHeight()).toFloat();
    auto textArea = juce::Rectangle<int> (area.getX() + columnWidth, area.getY(),
                                          area.getWidth() - columnWidth, area.getHeight());

    if (icon != nullptr)
    {
        // The icon is centred, only ever shrunk, and drawn at 55% opacity.
        icon->drawWithin (g, iconArea, juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize, 0.55f);
        // Only an icon pushes the text right; a tick stays inside the column.
        textArea.removeFromLeft (juce::jmin (gapAfterIcon, textArea.getWidth()));
    }
    else if (isTicked)
    {
        const auto tick = getTickShape (1.0f);
        g.fillPath (tick, tick.getTransformToScaleToFit (iconArea, true));
    }

    if (hasSubMenu)
    {
        // The arrow's size comes from the popup menu font's ascent, not the item font, and a strip
        // that wide is reserved at the right.
        const auto ascent = getPopupMenuFont().getAscent();
        textArea.removeFromRight ((int) ascent);

        // The arrow starts at the left edge of the reserved strip and points right by 0.35 ×
        // ascent, so it stays inside that strip.
        const auto arrowX = (float) textArea.getRight();
        const auto centreY = (float) (area.getY() + area.getHeight() / 2);
        const auto halfSize = 0.35f * ascent;

        juce::Path arrow;
        arrow.startNewSubPath (arrowX, centreY - halfSize);
        arrow.lineTo (arrowX + halfSize, centreY);
        arrow.lineTo (arrowX, centreY + halfSize);

        g.strokePath (arrow, juce::PathStrokeType (2.0f));
    }

    // The margin is taken after the arrow strip, so it lies between the text and the arrow.
    textArea.removeFromRight (rightMargin);

    // The name is kept to one line.
    g.drawFittedText (text, textArea, juce::Justification::centredLeft, 1);

    if (shortcutKeyText.isNotEmpty())
    {
        auto shortcutFont = font;
        // The shortcut is drawn 75% as tall and slightly narrowed, right-aligned in the same area
        // as the name, so the two share that width.
        shortcutFont.setHeight (font.getHeight() * 0.75f);
        shortcutFont.setHorizontalScale (0.95f);
        g.setFont (shortcutFont);
        g.drawText (shortcutKeyText, textArea, juce::Justification::centredRight, true);
    }
}
