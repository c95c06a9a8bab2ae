#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Look of the preset box: the box itself is transparent apart from its text
    and arrow, and its menus are black with antique-white items in the embedded
    sans-serif font at 50 units. */
class PresetLookAndFeel : public juce::LookAndFeel_V4
{
public:
    PresetLookAndFeel();
    ~PresetLookAndFeel() override;

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;

    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area,
                            bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                            const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;

    juce::Font getComboBoxFont (juce::ComboBox&) override;

    /** The item font: the embedded typeface at 50 units. */
    juce::Font getItemFont() const;

    static constexpr float itemFontHeight = 50.0f;
    static constexpr int iconColumnWidth = 100;
    static constexpr int gapAfterIcon = 50;
    static constexpr int rightMargin = 20;

private:
    float cornerSize = 0.0f;

    // Built once from the embedded font file; the fonts made from it are identical
    // at every call, so there is no need to parse the file again for each item.
    juce::Typeface::Ptr itemTypeface;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetLookAndFeel)
};
