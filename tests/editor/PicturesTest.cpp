// What the knobs, switches, buttons, valve and preset menu draw.

#include "EditorTestSupport.h"

#include "BinaryData.h"

#include <cmath>
#include <limits>

using namespace EditorTest;

namespace
{
    /** A two-frame picture: upper frame red, lower frame blue. */
    juce::Image makeTwoFrameImage (int width, int height)
    {
        // The image starts cleared, so anything outside the two fills stays transparent. On an odd
        // height the lower fill takes the extra row: height 21 gives red rows 0..9 and blue rows
        // 10..20.
        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        g.setColour (juce::Colours::red);
        g.fillRect (0, 0, width, height / 2);
        g.setColour (juce::Colours::blue);
        g.fillRect (0, height / 2, width, height - height / 2);
        return image;
    }

    // Calls the button's own paintButton directly rather than a full component paint, so the test
    // chooses the down flag; the highlighted flag is always passed as false.
    template <typename ButtonType>
    juce::Image paintButton (ButtonType& button, bool down)
    {
        juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
        juce::Graphics g (image);
        button.paintButton (g, false, down);
        return image;
    }

    // Compares the packed ARGB values exactly, so any blending or antialiasing at the sampled
    // pixel fails the check.
    bool isColour (const juce::Image& image, int x, int y, juce::Colour expected)
    {
        return image.getPixelAt (x, y).getARGB() == expected.getARGB();
    }
}

//==============================================================================
TEST (KnobPictures, FrameIndexRoundsUpAndStaysInTheStrip)
{
    const auto nan = std::numeric_limits<double>::quiet_NaN();

    // The expected frames are the value's proportion of the range times 63, rounded up and held to
    // 0..63: 0.2344 / 0.7889 × 63 = 18.72 gives 19, and 0.0 in -12..12 gives 0.5 × 63 = 31.5, so
    // 32. NaN and an empty range both give 0.
    struct Case { double value, minimum, maximum; int frame; };
    const Case cases[] = {
        { 0.0,      0.0,    0.7889,   0 },     // the minimum alone shows frame 0
        { 0.0001,   0.0,    0.7889,   1 },     // one step above it already frame 1
        { 0.2344,   0.0,    0.7889,   19 },    // 18.72
        { 0.5545,   0.0,    0.7889,   45 },    // 44.28
        { 0.0,      -12.0,  12.0,     32 },    // 31.5
        { 0.7888,   0.0,    0.7889,   63 },    // one step below the maximum
        { 0.7889,   0.0,    0.7889,   63 },
        { 20.0,     20.0,   2000.0,   0 },
        { 2.0,      0.0,    1.0,      63 },    // outside the range: held to the strip
        { -1.0,     0.0,    1.0,      0 },
        { nan,      0.0,    1.0,      0 },     // not a number
        { 0.5,      1.0,    1.0,      0 },     // empty range
    };

    // Each failure message names the value and range, since a single loop covers every case.
    for (const auto& c : cases)
        EXPECT_EQ (KnobStrip::frameForValue (c.value, c.minimum, c.maximum), c.frame)
            << "value " << c.value << " in " << c.minimum << ".." << c.maximum;
}

TEST (KnobPictures, EachLookAndFeelDrawsItsFrameAtItsNaturalSizeFromTheSliderOrigin)
{
    CustomLookAndFeel2D lookAndFeel;
    const auto& strip = lookAndFeel.getKnobStrip();
    // The strip is one frame wide and 64 frames tall, stacked from frame 0 at the top.
    ASSERT_TRUE (strip.isValid());
    ASSERT_EQ (strip.getWidth(), CustomLookAndFeel2D::frameWidth);
    ASSERT_EQ (strip.getHeight(), 64 * CustomLookAndFeel2D::frameHeight);

    juce::Slider slider (juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox);
    slider.setLookAndFeel (&lookAndFeel);
    slider.setRange (-12.0, 12.0, 0.1);
    // The expected frame for 0.0 is still 32, the linear midpoint of -12..12, so the frame follows
    // the plain proportion of the range and ignores the skew.
    slider.setSkewFactor (0.3);    // the skew plays no part in the frame
    slider.setRotaryParameters (0.0f, 1.0f, true);
    slider.setSize (200, 200);     // larger than a frame: drawn at natural size, rest left empty

    const auto w = CustomLookAndFeel2D::frameWidth, h = CustomLookAndFeel2D::frameHeight;

    // By the rounding rule above, -12, 12 and 0 map to frames 0, 63 and 32.
    for (const auto& [value, frame] : { std::pair { -12.0, 0 }, std::pair { 12.0, 63 }, std::pair { 0.0, 32 } })
    {
        slider.setValue (value, juce::dontSendNotification);
        const auto image = snapshot (slider);

        // Compares the frame-sized area at the slider's top-left with row frame × h of the strip.
        // A zero count means the frame was drawn unscaled, at the slider's origin.
        EXPECT_EQ (countDifferentPixels (crop (image, { 0, 0, w, h }), crop (strip, { 0, frame * h, w, h })), 0)
            << "value " << value;
        // A point just past the frame's bottom-right corner must stay transparent, which shows the
        // frame was not stretched over the 200 × 200 slider.
        EXPECT_EQ (image.getPixelAt (w + 5, h + 5).getAlpha(), 0);
    }

    // Detaches the slider from the local look-and-feel before either goes out of scope.
    slider.setLookAndFeel (nullptr);
}

//==============================================================================
TEST (SwitchPictures, EachClassMapsItsStateToItsFrame)
{
    // A 10 × 20 image makes two 10 × 10 frames: red on top, blue below.
    const auto image = makeTwoFrameImage (10, 20);

    Retrotogglebutton retro ("retro");
    Machinetogglebutton machine ("machine");
    retro.setImage (image);
    machine.setImage (image);
    retro.setSize (30, 30);    // another aspect than the frame: stretched, not letterboxed
    machine.setSize (30, 30);

    for (const auto on : { true, false })
    {
        retro.setToggleState (on, juce::dontSendNotification);
        machine.setToggleState (on, juce::dontSendNotification);

        const auto retroImage = paintButton (retro, false);
        // Passing true for down on the machine switch checks that the down flag has no effect on
        // which frame it shows.
        const auto machineImage = paintButton (machine, true);    // "down" changes nothing for switches

        // The two classes map the toggle state to opposite frames: the retro switch shows the
        // upper (red) frame when on, and the machine switch shows the lower (blue) one.
        const auto retroExpected = on ? juce::Colours::red : juce::Colours::blue;
        const auto machineExpected = on ? juce::Colours::blue : juce::Colours::red;

        // Two corners and the centre are sampled; the colour at (28, 28) shows the 10 × 10 frame
        // is scaled up to fill the whole 30 × 30 button.
        for (const auto& [x, y] : { std::pair { 0, 0 }, std::pair { 28, 28 }, std::pair { 15, 15 } })
        {
            EXPECT_TRUE (isColour (retroImage, x, y, retroExpected)) << "retro on=" << on << " at " << x << "," << y;
            EXPECT_TRUE (isColour (machineImage, x, y, machineExpected)) << "machine on=" << on << " at " << x << "," << y;
        }
    }
}

TEST (SwitchPictures, PushButtonDrawsIntoItsTopHalfAndShowsTheLowerFrameWhileDown)
{
    ZazerAzodovuSimpleButton button ("Save Button");
    // A 60 × 120 image makes two 60 × 60 frames.
    button.setImage (makeTwoFrameImage (60, 120));
    // Half of 141 rows, in integer division, is 70. Rows 0..69 hold the picture and rows 70..140
    // must stay empty.
    button.setSize (70, 141);    // odd height: the picture fills the top 70 rows

    for (const auto down : { false, true })
    {
        const auto image = paintButton (button, down);
        const auto expected = down ? juce::Colours::blue : juce::Colours::red;

        EXPECT_TRUE (isColour (image, 0, 0, expected));
        EXPECT_TRUE (isColour (image, 68, 68, expected));
        // Row 70 is the first row below the picture and row 140 is the last row of the button;
        // both must stay transparent whether the button is up or down.
        EXPECT_EQ (image.getPixelAt (35, 70).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (35, 140).getAlpha(), 0);
    }
}

TEST (SwitchPictures, OddImageHeightDropsTheLastRow)
{
    // 21 rows: frames of 10, the last row (green) is never shown.
    juce::Image image (juce::Image::ARGB, 4, 21, true);
    {
        juce::Graphics g (image);
        g.setColour (juce::Colours::red);   g.fillRect (0, 0, 4, 10);
        g.setColour (juce::Colours::blue);  g.fillRect (0, 10, 4, 10);
        g.setColour (juce::Colours::green); g.fillRect (0, 20, 4, 1);
    }

    // Integer division of 21 rows gives frames 10 rows high, so frame 1 is rows 10..19 and row 20
    // lies outside both frames.
    EXPECT_EQ (TwoFrameImage::frame (image, 1), juce::Rectangle<int> (0, 10, 4, 10));

    Retrotogglebutton button ("switch");
    button.setImage (image);
    // The button is exactly one frame in size, so the frame is drawn 1:1. Rows 0..9 all being blue
    // shows that the green row is never sampled.
    button.setSize (4, 10);
    button.setToggleState (false, juce::dontSendNotification);

    const auto drawn = paintButton (button, false);
    for (int y = 0; y < 10; ++y)
        EXPECT_TRUE (isColour (drawn, 2, y, juce::Colours::blue)) << y;
}

TEST (SwitchPictures, ButtonWithoutPictureDrawsNothing)
{
    // No image is set: painting must leave the button fully transparent.
    Machinetogglebutton button ("no picture");
    button.setSize (20, 20);
    const auto drawn = paintButton (button, false);
    EXPECT_EQ (drawn.getPixelAt (10, 10).getAlpha(), 0);
}

//==============================================================================
TEST (ValvePictures, FrameFollowsTheValueAndIsCappedAtTheLastFrame)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto infinity = std::numeric_limits<float>::infinity();

    // The expected frames are the value times 64, rounded down and held to 0..63: 0.5 gives 32,
    // 0.999 gives 63.94 and so 63, and 1.0 gives 64, held to 63. Unlike the knob rule, this one
    // rounds down over 64 frames. Infinities are clamped and NaN gives 0.
    struct Case { float value; int frame; };
    const Case cases[] = {
        { 0.0f, 0 }, { 0.5f, 32 }, { 0.999f, 63 }, { 1.0f, 63 }, { 7.5f, 63 }, { -0.3f, 0 },
        { 1.0e30f, 63 }, { infinity, 63 }, { -infinity, 0 }, { nan, 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (FilmStripComponent::frameForValue (c.value, 64), c.frame) << c.value;

    // A strip with zero frames still yields frame 0.
    EXPECT_EQ (FilmStripComponent::frameForValue (0.5f, 0), 0);
}

TEST (ValvePictures, ValveDrawsTheFrameOfTheLevelItReads)
{
    const auto strip = juce::ImageCache::getFromMemory (BinaryData::valve_ani_png, BinaryData::valve_ani_pngSize);
    ASSERT_EQ (strip.getWidth(), 302);
    ASSERT_EQ (strip.getHeight(), 28032);
    // 28032 / 64 = 438, the same as the valve's height, so each frame is drawn at its natural
    // size.
    const auto frameHeight = strip.getHeight() / 64;

    std::atomic<float> level { 0.0f };
    // The valve keeps a pointer to the atomic level and reads it on its own. The second argument
    // acts as an opacity; see OpacityAndStretchApply, where 0.5 gives an alpha near 128.
    FilmStripComponent valve (&level, 1.0f);
    valve.setSize (302, 438);

    // Nothing before a strip is set.
    EXPECT_EQ (snapshot (valve).getPixelAt (150, 200).getAlpha(), 0);

    valve.setFilmStrip (strip, 64);

    const std::pair<float, int> cases[] = { { 0.0f, 0 }, { 0.5f, 32 }, { 0.999f, 63 }, { 1.0f, 63 }, { 7.5f, 63 }, { -0.3f, 0 } };

    for (const auto& [value, frame] : cases)
    {
        // The snapshot is taken right after the store, with no messages pumped, so the frame drawn
        // must follow the level read at paint time.
        level = value;
        // The whole snapshot is compared with one frame of the strip, since the valve is exactly
        // one frame in size.
        EXPECT_EQ (countDifferentPixels (snapshot (valve), crop (strip, { 0, frame * frameHeight, 302, frameHeight })), 0)
            << "level " << value << " should show frame " << frame;
    }
}

TEST (ValvePictures, OpacityAndStretchApply)
{
    // Four one-pixel frames: 0 black, 1 red, 2 green, 3 white.
    juce::Image strip (juce::Image::ARGB, 1, 4, true);
    strip.setPixelAt (0, 0, juce::Colours::black);
    strip.setPixelAt (0, 1, juce::Colours::red);
    strip.setPixelAt (0, 2, juce::Colours::lime);
    strip.setPixelAt (0, 3, juce::Colours::white);

    std::atomic<float> level { 0.3f };
    FilmStripComponent valve (&level, 0.5f);
    // A level of 0.3 with 4 frames gives floor(1.2) = 1, the red frame.
    valve.setFilmStrip (strip, 4);
    valve.setSize (7, 5);

    const auto image = snapshot (valve);
    // The component is 7 × 5 and the frame is 1 × 1, so the bottom-right pixel shows that the
    // frame is stretched over the full bounds.
    const auto pixel = image.getPixelAt (6, 4);    // stretched over the whole component
    EXPECT_NEAR (pixel.getAlpha(), 128, 2);
    EXPECT_EQ (pixel.getRed(), 255);
    EXPECT_EQ (pixel.getGreen(), 0);
}

//==============================================================================
namespace
{
    juce::Image drawMenuItem (PresetLookAndFeel& lookAndFeel, juce::Rectangle<int> area,
                              bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                              const juce::Colour* itemColour = nullptr)
    {
        // The image is one column and one row larger than the area's right and bottom edges, so
        // paint falling just past the area is still recorded.
        juce::Image image (juce::Image::ARGB, area.getRight() + 1, area.getBottom() + 1, true);
        juce::Graphics g (image);
        // Every item is drawn with the text "Item", no shortcut and no icon; itemColour is passed
        // through as given, which may be null.
        lookAndFeel.drawPopupMenuItem (g, area, isSeparator, isActive, isHighlighted, isTicked, hasSubMenu,
                                       "Item", {}, nullptr, itemColour);
        return image;
    }

    /** Rows of the image holding any visible pixel in column x. */
    juce::Array<int> paintedRows (const juce::Image& image, int x)
    {
        juce::Array<int> rows;
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt (x, y).getAlpha() > 0)
                rows.add (y);
        return rows;
    }

    /** First and last painted column of row y, or (-1, -1). */
    std::pair<int, int> paintedColumns (const juce::Image& image, int y)
    {
        // Both values stay -1 when no pixel in the row is painted; otherwise they hold the first
        // and the last painted column.
        int first = -1, last = -1;
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() > 0)
            {
                if (first < 0) first = x;
                last = x;
            }
        return { first, last };
    }
}

TEST (PresetMenuPictures, ColoursAndFonts)
{
    PresetLookAndFeel lookAndFeel;
    // The combo box outline and background are fully transparent, so only what is drawn over them
    // shows.
    EXPECT_EQ (lookAndFeel.findColour (juce::ComboBox::outlineColourId).getARGB(), 0x00000000u);
    EXPECT_EQ (lookAndFeel.findColour (juce::ComboBox::backgroundColourId).getARGB(), 0x00000000u);
    EXPECT_EQ (lookAndFeel.findColour (juce::PopupMenu::backgroundColourId).getARGB(), 0xff3e4042u);

    juce::ComboBox box;
    const auto font = lookAndFeel.getComboBoxFont (box);
    EXPECT_FLOAT_EQ (font.getHeight(), 50.0f);

    // The embedded font, not a system one.
    const auto embedded = juce::Typeface::createSystemTypefaceFor (BinaryData::basic_sans_serif_7_ttf,
                                                                   (size_t) BinaryData::basic_sans_serif_7_ttfSize);
    // The typeface made from the embedded font data must load, and its name must match the combo
    // box font's typeface name.
    ASSERT_NE (embedded, nullptr);
    EXPECT_EQ (font.getTypefaceName(), embedded->getName());

    juce::Image background (juce::Image::ARGB, 30, 20, true);
    {
        juce::Graphics g (background);
        // The background test expects opaque black at both corners, not the popup background
        // colour checked above.
        lookAndFeel.drawPopupMenuBackground (g, 30, 20);
    }
    EXPECT_EQ (background.getPixelAt (0, 0).getARGB(), 0xff000000u);
    EXPECT_EQ (background.getPixelAt (28, 18).getARGB(), 0xff000000u);
}

TEST (PresetMenuPictures, SeparatorLine)
{
    PresetLookAndFeel lookAndFeel;

    struct Case { juce::Rectangle<int> area; int row; };
    // The expected row is (height − 1) / 2 in integer division: 10 / 2 = 5 for height 11, and 9 /
    // 2 = 4 for height 10.
    for (const auto& c : { Case { { 0, 0, 200, 11 }, 5 }, Case { { 0, 0, 200, 10 }, 4 } })
    {
        const auto image = drawMenuItem (lookAndFeel, c.area, true, true, false, false, false);
        EXPECT_EQ (paintedRows (image, 100), juce::Array<int> { c.row });
        const auto [first, last] = paintedColumns (image, c.row);
        // The line is inset 5 pixels from each side: columns 5..194 of a 200-wide item.
        EXPECT_EQ (first, 5);
        EXPECT_EQ (last, 194);
        EXPECT_NEAR (image.getPixelAt (100, c.row).getFloatAlpha(), 0.3f, 0.01f);
    }

    // 8 wide: nothing shows.
    const auto narrow = drawMenuItem (lookAndFeel, { 0, 0, 8, 11 }, true, true, false, false, false);
    for (int x = 0; x < 8; ++x)
        EXPECT_TRUE (paintedRows (narrow, x).isEmpty());
}

TEST (PresetMenuPictures, HighlightFillsTheWholeItemOnlyWhenActive)
{
    PresetLookAndFeel lookAndFeel;
    const auto highlight = lookAndFeel.findColour (juce::PopupMenu::highlightedBackgroundColourId);
    const juce::Rectangle<int> area { 0, 0, 400, 60 };

    const auto active = drawMenuItem (lookAndFeel, area, false, true, true, false, false);
    EXPECT_EQ (active.getPixelAt (0, 0).getARGB(), highlight.getARGB());
    EXPECT_EQ (active.getPixelAt (399, 59).getARGB(), highlight.getARGB());

    // Inactive under the mouse: drawn like any inactive item, no highlight, not dimmed.
    const auto purple = juce::Colours::purple;
    // The purple text colour passed here must not show either: the result must match, pixel for
    // pixel, an active, unhighlighted item drawn with no colour.
    const auto inactive = drawMenuItem (lookAndFeel, area, false, false, true, false, false, &purple);
    const auto plain = drawMenuItem (lookAndFeel, area, false, true, false, false, false);
    EXPECT_EQ (inactive.getPixelAt (0, 0).getAlpha(), 0);
    EXPECT_EQ (countDifferentPixels (inactive, plain), 0);

    // The text sits right of the 100-wide icon column, in antique white.
    bool textLeftOfColumn = false, antiqueWhiteSeen = false;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 400; ++x)
        {
            const auto pixel = plain.getPixelAt (x, y);
            if (pixel.getAlpha() == 0)
                continue;
            // Any visible pixel left of x = 100 means the text entered the icon column.
            textLeftOfColumn = textLeftOfColumn || x < 100;
            antiqueWhiteSeen = antiqueWhiteSeen || pixel.getARGB() == juce::Colours::antiquewhite.getARGB();
        }

    EXPECT_FALSE (textLeftOfColumn);
    EXPECT_TRUE (antiqueWhiteSeen);
}

TEST (PresetMenuPictures, TickFillsTheIconColumnAndSubMenuArrowStaysSmall)
{
    PresetLookAndFeel lookAndFeel;
    const juce::Rectangle<int> area { 0, 0, 400, 60 };

    const auto ticked = drawMenuItem (lookAndFeel, area, false, true, false, true, false);
    const auto unticked = drawMenuItem (lookAndFeel, area, false, true, false, false, false);
    // More than 100 changed pixels within the 100 × 60 icon column means the tick fills that
    // column, not just a few pixels.
    EXPECT_GT (countDifferentPixels (crop (ticked, { 0, 0, 100, 60 }), crop (unticked, { 0, 0, 100, 60 })), 100);

    const auto withArrow = drawMenuItem (lookAndFeel, area, false, true, false, false, true);
    const auto ascent = (int) lookAndFeel.getPopupMenuFont().getAscent();
    // The arrow is expected in the rightmost strip, one font ascent wide.
    const auto arrowX = 400 - ascent;

    // The arrow stands in the strip right of the shortened text area.
    const auto arrowStrip = juce::Rectangle<int> (arrowX - 2, 0, ascent + 2, 60);
    // The strip is widened 2 pixels to the left so that antialiased edges of the arrow are counted
    // too.
    EXPECT_GT (countDifferentPixels (crop (withArrow, arrowStrip), crop (unticked, arrowStrip)), 5);
    // And keeps to the 17-unit font's size, not the 50-unit text.
    const auto halfHeight = 0.35f * lookAndFeel.getPopupMenuFont().getAscent();
    for (int y = 0; y < 60; ++y)
    {
        // Rows farther than 0.35 × ascent + 3 pixels from the vertical centre (row 30) must be
        // empty in the arrow's column, which bounds the arrow's height by the popup font.
        if (std::abs ((float) y - 30.0f) > halfHeight + 3.0f)
        {
            EXPECT_EQ (withArrow.getPixelAt (arrowX + 1, y).getAlpha(), 0) << y;
        }
    }
}
