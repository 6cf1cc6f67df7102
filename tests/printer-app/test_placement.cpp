// SPDX-License-Identifier: Apache-2.0
// place_picture: the size and place of a picture on an A4 page at 300 dpi
// (2480 x 3507 pixels) for each print-scaling, margin and orientation, and
// which stored pixel each page pixel shows.
#include <gtest/gtest.h>

#include "placement.h"

namespace {

using zel_printer::page_geometry;
using zel_printer::picture_geometry;
using zel_printer::picture_placement;
using zel_printer::place_picture;

// One margin serves all four sides, so the printable area is centred on the page: a margin of 50
// leaves 2380 x 3407 pixels.
page_geometry a4(uint32_t margin) {
    page_geometry page;
    page.width = 2480;
    page.height = 3507;
    page.x_dpi = page.y_dpi = 300;
    page.left = page.top = page.right = page.bottom = margin;
    return page;
}

// One row of the table: the inputs to place_picture, then the results expected from it.
struct placement_case {
    const char* what;
    // Size as stored, before any EXIF turn: the EXIF 6 row gives 600 x 400 and expects 800 x 1200.
    uint32_t width, height;
    int exif;
    // Recorded pixels per inch, used for both axes; 0 means that the file records none.
    double ppi;
    uint32_t margin;
    pappl_scaling_t scaling;
    // The orientation asked for; with kNone, place_picture itself chooses whether to turn the
    // picture.
    ipp_orient_t orientation;
    // Expected: the placed size and its top-left corner, the scaling applied,
    // whether the picture is turned on the page.
    uint64_t placed_width, placed_height;
    // Signed, because a picture larger than the page starts off its edge, as at -513 in the
    // borderless fill row.
    int64_t left, top;
    pappl_scaling_t applied;
    ipp_orient_t applied_orientation;
};

constexpr ipp_orient_t kNone = IPP_ORIENT_NONE;
constexpr ipp_orient_t kPortrait = IPP_ORIENT_PORTRAIT;
constexpr ipp_orient_t kLandscape = IPP_ORIENT_LANDSCAPE;

// Sizes scale by 300 / ppi and are then centred in the area inside the margins. In the first row
// 400 x 600 at 150 ppi becomes 800 x 1200, with left = 50 + (2380 - 800) / 2 = 840 and top = 50 +
// (3407 - 1200) / 2 = 1153. Halves drop towards zero, also for negative offsets: in the cropped
// "none" row (3407 - 4000) / 2 gives -296, so top is -246.
const placement_case kCases[] = {
    {"auto: recorded size fits", 400, 600, 1, 150, 50, PAPPL_SCALING_AUTO, kNone, 800, 1200, 840, 1153,
     PAPPL_SCALING_NONE, kPortrait},
    {"auto: too large, fitted", 1411, 1411, 1, 150, 50, PAPPL_SCALING_AUTO, kNone, 2380, 2380, 50, 563,
     PAPPL_SCALING_FIT, kPortrait},
    {"auto: no resolution, fitted", 400, 600, 1, 0, 50, PAPPL_SCALING_AUTO, kNone, 2271, 3407, 104, 50,
     PAPPL_SCALING_FIT, kPortrait},
    {"auto on borderless media: filled", 1411, 1411, 1, 150, 0, PAPPL_SCALING_AUTO, kNone, 3507, 3507, -513, 0,
     PAPPL_SCALING_FILL, kPortrait},
    {"auto-fit on borderless media: fitted", 1411, 1411, 1, 150, 0, PAPPL_SCALING_AUTO_FIT, kNone, 2480, 2480, 0,
     513, PAPPL_SCALING_FIT, kPortrait},
    {"none: no resolution, 200 ppi", 400, 300, 1, 0, 50, PAPPL_SCALING_NONE, kNone, 450, 600, 1015, 1453,
     PAPPL_SCALING_NONE, kLandscape},
    {"none: larger than the page, cropped", 3000, 4000, 1, 300, 50, PAPPL_SCALING_NONE, kNone, 3000, 4000, -260,
     -246, PAPPL_SCALING_NONE, kPortrait},
    {"fit: landscape turned", 600, 400, 1, 96, 50, PAPPL_SCALING_FIT, kNone, 2271, 3407, 104, 50,
     PAPPL_SCALING_FIT, kLandscape},
    {"fill: landscape turned, cropped", 600, 400, 1, 96, 50, PAPPL_SCALING_FILL, kNone, 2380, 3570, 50, -31,
     PAPPL_SCALING_FILL, kLandscape},
    {"landscape asked for portrait: not turned", 600, 400, 1, 96, 50, PAPPL_SCALING_FIT, kPortrait, 2380, 1587, 50,
     960, PAPPL_SCALING_FIT, kPortrait},
    {"EXIF 6: stored landscape, shown portrait", 600, 400, 6, 150, 50, PAPPL_SCALING_AUTO, kNone, 800, 1200, 840,
     1153, PAPPL_SCALING_NONE, kPortrait},
};

TEST(Placement, SizeAndPlaceFollowPrintScaling) {
    for (const placement_case& c : kCases) {
        // Adds the row's name to a failure message, as the checks below are the same for each row.
        SCOPED_TRACE(c.what);
        picture_geometry picture;
        picture.width = c.width;
        picture.height = c.height;
        picture.exif_orientation = c.exif;
        picture.x_ppi = picture.y_ppi = c.ppi;
        picture_placement p;
        // An empty string means success. A failed ASSERT leaves the whole test, so later rows
        // would not run.
        ASSERT_EQ(place_picture(picture, a4(c.margin), c.scaling, c.orientation, &p), "");
        EXPECT_EQ(p.width, c.placed_width);
        EXPECT_EQ(p.height, c.placed_height);
        EXPECT_EQ(p.left, c.left);
        EXPECT_EQ(p.top, c.top);
        EXPECT_EQ(p.scaling, c.applied);
        EXPECT_EQ(p.orientation, c.applied_orientation);
        EXPECT_EQ(p.area_left, c.margin);
        // The bottom bound is one past the last printable row: 3457 for a margin of 50.
        EXPECT_EQ(p.area_bottom, 3507 - c.margin);
    }
}

// A 3 x 2 picture with each pixel numbered by its place (x + 3 y): the pixel
// each corner of the placed picture shows, for each EXIF orientation and
// page turn, as a viewer turns it.
TEST(Placement, CornersShowTheRightStoredPixels) {
    struct corner_case {
        const char* what;
        int exif;
        ipp_orient_t orientation;
        // With sides of 3 and 2 the four corners have different numbers (0, 2, 3, 5), so these
        // three tell each turn and mirroring apart.
        uint32_t top_left, top_right, bottom_left;  // stored pixel numbers
    };
    // For EXIF 6 the stored rows 0 1 2 and 3 4 5 turn clockwise into 3 0, 4 1, 5 2, which gives
    // corners 3, 0 and 5. The landscape page turn goes the other way, so the two together cancel
    // out in the last row.
    const corner_case cases[] = {
        {"as stored", 1, kPortrait, 0, 2, 3},
        {"EXIF 2: mirrored", 2, kPortrait, 2, 0, 5},
        {"EXIF 3: half turn", 3, kPortrait, 5, 3, 2},
        {"EXIF 4: upside down mirrored", 4, kPortrait, 3, 5, 0},
        {"EXIF 6: turned clockwise to view", 6, kPortrait, 3, 0, 5},
        {"EXIF 8: turned anticlockwise to view", 8, kPortrait, 2, 5, 0},
        {"landscape page turn", 1, kLandscape, 2, 5, 0},
        {"reverse landscape page turn", 1, IPP_ORIENT_REVERSE_LANDSCAPE, 3, 0, 5},
        {"EXIF 6 on a landscape turn: as stored", 6, kLandscape, 0, 2, 3},
    };
    for (const corner_case& c : cases) {
        SCOPED_TRACE(c.what);
        picture_geometry picture;
        picture.width = 3;
        picture.height = 2;
        picture.exif_orientation = c.exif;
        picture_placement p;
        ASSERT_EQ(place_picture(picture, a4(50), PAPPL_SCALING_FIT, c.orientation, &p), "");
        // Takes page coordinates, not offsets within the picture, and returns the number of the
        // stored pixel shown there.
        auto at = [&](uint64_t x, uint64_t y) {
            uint32_t sx = 0, sy = 0;
            zel_printer::stored_pixel(p, picture, (uint32_t)x, (uint32_t)y, &sx, &sy);
            return sx + 3 * sy;
        };
        // The casts need non-negative offsets. PAPPL_SCALING_FIT keeps the picture inside the
        // margins, so left and top are at least 50; a cropped placement could make them wrap.
        const uint64_t x0 = (uint64_t)p.left, y0 = (uint64_t)p.top;
        EXPECT_EQ(at(x0, y0), c.top_left);
        // The last column is left + width - 1; one further lies outside the picture.
        EXPECT_EQ(at(x0 + p.width - 1, y0), c.top_right);
        EXPECT_EQ(at(x0, y0 + p.height - 1), c.bottom_left);
    }
}

TEST(Placement, RefusesWhatCannotBePlaced) {
    picture_geometry picture;
    picture.width = 100;
    picture.height = 100;
    picture_placement p;
    // 1240 + 1240 = 2480 uses up the full page width, leaving no printable column. Only a
    // non-empty result is checked, not its wording.
    EXPECT_NE(place_picture(picture, a4(1240), PAPPL_SCALING_AUTO, kNone, &p), "");  // margins meet
    page_geometry no_dpi = a4(50);
    // Only the horizontal resolution is cleared, so one zero axis must be enough for a refusal.
    no_dpi.x_dpi = 0;
    EXPECT_NE(place_picture(picture, no_dpi, PAPPL_SCALING_AUTO, kNone, &p), "");
    // Changed last because the picture is shared with the checks above, which need a valid height.
    picture.height = 0;
    EXPECT_NE(place_picture(picture, a4(50), PAPPL_SCALING_AUTO, kNone, &p), "");
}

// The resolution a file records: JFIF or pHYs first, else the EXIF block's.
TEST(Placement, RecordedResolution) {
    // A little-endian EXIF block: XResolution 300/1, YResolution 300/1, unit cm.
    std::vector<unsigned char> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0,
                                       0x1a, 0x01, 5, 0, 1, 0, 0, 0, 50, 0, 0, 0,
                                       0x1b, 0x01, 5, 0, 1, 0, 0, 0, 58, 0, 0, 0,
                                       0x28, 0x01, 3, 0, 1, 0, 0, 0, 3, 0, 0, 0,
                                       0, 0, 0, 0,
                                       100, 0, 0, 0, 1, 0, 0, 0,
                                       100, 0, 0, 0, 1, 0, 0, 0};
    double x = 0, y = 0;
    // These are pixels per metre: 5906 x 0.0254 is about 150.01, hence the tolerance. The EXIF
    // block would give 254, so 150 shows which source wins.
    zel_printer::recorded_ppi(5906, 5906, exif, &x, &y);  // pHYs/JFIF first
    EXPECT_NEAR(x, 150, 0.1);
    // Zeros mean no JFIF or pHYs value, so the EXIF block is used: 100 x 2.54 = 254.
    zel_printer::recorded_ppi(0, 0, exif, &x, &y);  // 100 pixels a centimetre
    EXPECT_NEAR(x, 254, 0.1);
    EXPECT_NEAR(y, 254, 0.1);
    // Index 42 is the unit's value: 8 header bytes, 2 for the count, two entries of 12, then 8
    // into the third entry.
    exif[42] = 1;  // no unit: says nothing
    zel_printer::recorded_ppi(0, 0, exif, &x, &y);
    // x still held 254 from the call before, so this also shows that the outputs are reset to 0
    // when no resolution is found.
    EXPECT_EQ(x, 0);
    zel_printer::recorded_ppi(0, 0, std::vector<unsigned char>(), &x, &y);
    EXPECT_EQ(x, 0);
}

}  // namespace
