// Checks the committed artwork the way the editor uses it: decoded by JUCE,
// cut into frames of a fixed size, knob frames laid over the face plate.

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>
#include <ostream>

namespace
{
    // Sorts the resources: ArtworkTest runs on every kind, while FilmStripTest gets only knobStrip
    // and valveStrip, through filmStrips().
    enum class Kind
    {
        plate,       // one picture
        knobStrip,   // 64 opaque frames cut from the plate at the knob's rectangle
        valveStrip,  // 64 opaque frames
        twoFrames    // two frames stacked: switch or button states
    };

    // One row per resource file; height divided by frames gives one frame's height, and plateX and
    // plateY are read only by the seam test.
    struct Picture
    {
        const char* file;
        Kind kind;
        int width, height;            // of the whole image
        int frames;
        int plateX, plateY;           // knob strips: where the frame sits on the plate

        // Lets googletest print a parameter as its file name rather than as raw bytes.
        friend void PrintTo (const Picture& p, std::ostream* os) { *os << p.file; }
    };

    constexpr int plateWidth = 2551;
    constexpr int plateHeight = 1028;

    // Each strip's height must be frames times the frame height, e.g. Butter_Chicken_Knob gives
    // 30080 / 64 = 470 rows per frame, so its frame covers plate x 524..957 and y 299..768, inside
    // 2551 by 1028. twoFrames rows leave the plate position at 0 because no test reads it for
    // them.
    const Picture pictures[] = {
        { "Base_IMAGE.png",           Kind::plate,      plateWidth, plateHeight, 1, 0, 0 },
        { "Butter_Chicken_Knob.png",  Kind::knobStrip,  434, 30080, 64,  524, 299 },
        { "Middle_Knob.png",          Kind::knobStrip,  254, 20288, 64, 1140, 650 },
        { "Right_Output_Knob.png",    Kind::knobStrip,  466, 31488, 64, 1561, 296 },
        { "Input_adj.png",            Kind::knobStrip,  125,  7488, 64, 1547, 826 },
        { "Output_adj.png",           Kind::knobStrip,  133,  7744, 64, 1727, 824 },
        { "2k_to_20k.png",            Kind::knobStrip,  129,  9024, 64, 2096, 808 },
        { "20hz_to_2k.png",           Kind::knobStrip,  133,  9024, 64, 1918, 808 },
        { "valve_ani.png",            Kind::valveStrip, 302, 28032, 64, 1118, 188 },
        { "6_T_Off7_T_On.png",        Kind::twoFrames,  129,   282,  2, 0, 0 },
        { "1_P1_Off2_P1_On.png",      Kind::twoFrames,  141,   298,  2, 0, 0 },
        { "3_P2_Off4_P2_On.png",      Kind::twoFrames,  117,   336,  2, 0, 0 },
        { "switch_Off_On.png",        Kind::twoFrames,  199,   798,  2, 0, 0 },
        { "link_button.png",          Kind::twoFrames,  150,   192,  2, 0, 0 },
        { "UltraX.png",               Kind::twoFrames,  145,   282,  2, 0, 0 },
        { "Light_Bulb_Off_On.png",    Kind::twoFrames,  192,   390,  2, 0, 0 },
        { "Save_60x60.png",           Kind::twoFrames,   60,   120,  2, 0, 0 },
        { "Delete_60x60.png",         Kind::twoFrames,   60,   120,  2, 0, 0 },
        { "LeftPreset_60x60.png",     Kind::twoFrames,   60,   120,  2, 0, 0 },
        { "RightPreset_60x60.png",    Kind::twoFrames,   60,   120,  2, 0, 0 },
    };

    juce::File resourceFile (const char* name)
    {
        // The directory comes from the QUENVARA2_RESOURCES_DIR macro, which must be defined when
        // this file is compiled.
        return juce::File (QUENVARA2_RESOURCES_DIR).getChildFile (name);
    }

    juce::Image load (const char* name)
    {
        // A missing or undecodable file gives an invalid Image, so every caller checks isValid
        // before using it.
        return juce::ImageFileFormat::loadFrom (resourceFile (name));
    }

    // Compares two frames of the same image byte for byte.
    bool framesEqual (const juce::Image::BitmapData& data, int frameHeight, int a, int b)
    {
        // Only width times pixelStride bytes are compared, so any padding at the end of a line is
        // ignored; frame a begins at line a * frameHeight.
        const auto rowBytes = (size_t) (data.width * data.pixelStride);

        for (int row = 0; row < frameHeight; ++row)
            if (std::memcmp (data.getLinePointer (a * frameHeight + row),
                             data.getLinePointer (b * frameHeight + row), rowBytes) != 0)
                return false;

        return true;
    }

    int channelDistance (juce::Colour a, juce::Colour b)
    {
        // The largest absolute difference over red, green and blue, ignoring alpha: (10, 20, 30)
        // against (12, 19, 30) gives 2.
        return juce::jmax (std::abs ((int) a.getRed() - (int) b.getRed()),
                           std::abs ((int) a.getGreen() - (int) b.getGreen()),
                           std::abs ((int) a.getBlue() - (int) b.getBlue()));
    }

    bool fullyOpaque (const juce::Image& image)
    {
        // An image without an alpha channel counts as opaque without any scan.
        if (! image.hasAlphaChannel())
            return true;

        // Returns false at the first pixel whose alpha is below 255.
        const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);

        for (int y = 0; y < data.height; ++y)
            for (int x = 0; x < data.width; ++x)
                if (data.getPixelColour (x, y).getAlpha() != 255)
                    return false;

        return true;
    }

    // Keeps the knob and valve strips, the only pictures laid over the plate; of the 20 rows that
    // is 8.
    std::vector<Picture> filmStrips()
    {
        std::vector<Picture> strips;

        for (const auto& p : pictures)
            if (p.kind == Kind::knobStrip || p.kind == Kind::valveStrip)
                strips.push_back (p);

        return strips;
    }

    std::string testName (const ::testing::TestParamInfo<Picture>& param)
    {
        // googletest parameter names may hold only letters, digits and underscores, so the name
        // runs up to the first dot with other characters turned into underscores: "2k_to_20k.png"
        // becomes "_2k_to_20k".
        std::string name ("_");

        for (const char* c = param.param.file; *c != 0 && *c != '.'; ++c)
            name += std::isalnum ((unsigned char) *c) != 0 ? *c : '_';

        return name;
    }

    class ArtworkTest : public ::testing::TestWithParam<Picture> {};
    class FilmStripTest : public ::testing::TestWithParam<Picture> {};
}

TEST_P (ArtworkTest, DecodesAtItsDrawnSizeWithDistinctFrames)
{
    const auto& p = GetParam();
    const auto image = load (p.file);

    ASSERT_TRUE (image.isValid()) << p.file << " does not decode";
    EXPECT_EQ (image.getWidth(), p.width);
    ASSERT_EQ (image.getHeight(), p.height);
    // An assertion, because frameHeight below must divide the height exactly or the frames would
    // be cut at the wrong rows.
    ASSERT_EQ (p.height % p.frames, 0);

    const auto frameHeight = p.height / p.frames;
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);

    // Only neighbouring frames are compared, so a strip whose frames 1 and 3 match but differ from
    // frame 2 still passes.
    for (int frame = 1; frame < p.frames; ++frame)
        EXPECT_FALSE (framesEqual (data, frameHeight, frame - 1, frame))
            << p.file << ": frame " << frame << " repeats frame " << (frame - 1);
}

TEST (Artwork, PlateIsOpaque)
{
    const auto plate = load ("Base_IMAGE.png");
    ASSERT_TRUE (plate.isValid());
    EXPECT_TRUE (fullyOpaque (plate));
}

TEST_P (FilmStripTest, IsOpaque)
{
    const auto& p = GetParam();
    const auto image = load (p.file);
    ASSERT_TRUE (image.isValid());
    EXPECT_TRUE (fullyOpaque (image)) << p.file;
}

// A knob or valve frame covers the plate at its rectangle; its outermost
// pixels must be the plate's own, or the window shows a visible edge.
TEST_P (FilmStripTest, FramesMeetThePlateWithoutASeam)
{
    const auto& p = GetParam();
    const auto plate = load ("Base_IMAGE.png");
    const auto strip = load (p.file);
    ASSERT_TRUE (plate.isValid());
    ASSERT_TRUE (strip.isValid());
    ASSERT_EQ (strip.getHeight(), p.height);

    const auto frameHeight = p.height / p.frames;
    // Checked before the loops so every getPixelAt on the plate stays inside it.
    ASSERT_LE (p.plateX + p.width, plate.getWidth());
    ASSERT_LE (p.plateY + frameHeight, plate.getHeight());

    // The largest channel difference seen on any border pixel of any frame.
    int worst = 0;

    for (int frame = 0; frame < p.frames; ++frame)
    {
        // Every frame is compared with the same plate rectangle, since the plate position does not
        // move from frame to frame.
        const auto top = frame * frameHeight;

        for (int x = 0; x < p.width; ++x)
        {
            // Top and bottom rows of the frame against the plate's rows at plateY and plateY +
            // frameHeight - 1.
            worst = juce::jmax (worst, channelDistance (strip.getPixelAt (x, top), plate.getPixelAt (p.plateX + x, p.plateY)));
            worst = juce::jmax (worst, channelDistance (strip.getPixelAt (x, top + frameHeight - 1),
                                                        plate.getPixelAt (p.plateX + x, p.plateY + frameHeight - 1)));
        }

        for (int y = 0; y < frameHeight; ++y)
        {
            // Left and right columns, so together with the rows above the whole one-pixel border
            // is checked.
            worst = juce::jmax (worst, channelDistance (strip.getPixelAt (0, top + y), plate.getPixelAt (p.plateX, p.plateY + y)));
            worst = juce::jmax (worst, channelDistance (strip.getPixelAt (p.width - 1, top + y),
                                                        plate.getPixelAt (p.plateX + p.width - 1, p.plateY + y)));
        }
    }

    // Up to 2 per channel is accepted.
    EXPECT_LE (worst, 2) << p.file << " differs from the plate along its frame border";
}

// Both suites share the Resources prefix but differ by fixture, so their generated names do not
// clash.
INSTANTIATE_TEST_SUITE_P (Resources, ArtworkTest, ::testing::ValuesIn (pictures), testName);
INSTANTIATE_TEST_SUITE_P (Resources, FilmStripTest, ::testing::ValuesIn (filmStrips()), testName);

// The preset box draws every preset name in the embedded font, including the
// "*" that marks a modified preset and accented letters.
TEST (ArtworkFont, EmbeddedFontLoadsAndHasThePresetBoxCharacters)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (resourceFile ("basic_sans_serif_7.ttf").loadFileAsData (bytes));
    ASSERT_GT (bytes.getSize(), 0u);

    // Builds the typeface straight from the file's bytes; a null result means JUCE could not read
    // the font.
    const auto typeface = juce::Typeface::createSystemTypefaceFor (bytes.getData(), bytes.getSize());
    ASSERT_NE (typeface, nullptr);

    const juce::Font font (juce::Font (typeface).withHeight (50.0f));

    // Returns the glyph's outline as text, or an empty string when the character did not become
    // exactly one glyph.
    const auto outlineOf = [&font] (juce::juce_wchar c)
    {
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, juce::String::charToString (c), 0.0f, 0.0f);
        juce::Path outline;

        if (glyphs.getNumGlyphs() == 1)
            glyphs.getGlyph (0).createPath (outline);

        return outline.toString();
    };

    // What the font draws for a character it does not have (U+0378 is unassigned).
    const auto missing = outlineOf ((juce::juce_wchar) 0x0378);

    // Covers the plain preset-box text, the asterisk, the digits and the accented letters given as
    // UTF-8 bytes.
    const auto text = juce::String::fromUTF8 ("Default* No Preset Selected 0123456789 "
                                              "\xc3\x84\xc3\x96\xc3\x9c\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa8\xc3\xb1\xc3\xb8");

    for (auto t = text.getCharPointer(); ! t.isEmpty();)
    {
        const auto c = t.getAndAdvance();

        // Spaces are skipped because a space has no outline and would fail the emptiness check.
        if (c == ' ')
            continue;

        const auto outline = outlineOf (c);
        EXPECT_TRUE (outline.isNotEmpty()) << "no outline for U+" << juce::String::toHexString ((int) c);
        // A character the font lacks can still produce a fallback outline, so it is also compared
        // with the outline drawn for the unassigned code point.
        EXPECT_NE (outline, missing) << "the font lacks U+" << juce::String::toHexString ((int) c);
    }
}

TEST (ArtworkFont, LicenceTextShipsBesideTheFont)
{
    const auto licence = resourceFile ("basic_sans_serif_7.LICENSE.txt");
    ASSERT_TRUE (licence.existsAsFile());
    // Checks only that the licence file exists and names the Apache License; the rest of its text
    // is not read.
    EXPECT_TRUE (licence.loadFileAsString().contains ("Apache License"));
}
