// The windows' layout, which both views build from: every control reachable by its number and
// its mnemonic, and inside its dialog at the dialog's size and in a grown window.
#include "presenter/WindowLayout.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <set>
#include <vector>

namespace sorbel::presenter {
namespace {

// One dialog to check: its layout, held by reference, with the control numbers that must be found
// in it and those that must be reachable through a label's or a group's mnemonic.
struct DialogCase {
    const char* name;
    const DialogLayout& layout;
    std::vector<int> ids;      // every number a view or the presenter addresses
    std::vector<int> labelled; // controls reached through a label's or a group's mnemonic
};

// GoogleTest prints a failing parameter as the dialog's name rather than as raw bytes.
void PrintTo(const DialogCase& each, std::ostream* out) {
    *out << each.name;
}

class Dialogs : public ::testing::TestWithParam<DialogCase> {};

// True only for a non-empty rectangle lying wholly within a width by height window; for example x
// 10 and width 30 fit a width of 40 but not 39, and a zero width never passes.
bool inside(const LayoutRect& area, int width, int height) {
    return area.x >= 0 && area.y >= 0 && area.width > 0 && area.height > 0 &&
           area.x + area.width <= width && area.y + area.height <= height;
}

// Edges count as inside, so a rectangle contains itself.
bool contains(const LayoutRect& outer, const LayoutRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// Comparisons are strict, so rectangles that only share an edge, such as x 0 width 10 and x 10, do
// not overlap.
bool overlap(const LayoutRect& a, const LayoutRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

TEST_P(Dialogs, EveryControlIsThereOnceWithItsOwnMnemonic) {
    const DialogLayout& layout = GetParam().layout;
    for (const int id : GetParam().ids)
        EXPECT_NE(layout.find(id), nullptr) << id;
    for (const int id : GetParam().labelled)
        EXPECT_NE(layout.labelOf(id), nullptr) << id;

    // Numbers must be distinct, except noControl, which any number of controls may carry.
    std::set<int> ids;
    std::set<char> mnemonics;
    for (const ControlLayout& control : layout.controls) {
        if (control.id != noControl) {
            EXPECT_TRUE(ids.insert(control.id).second) << "number " << control.id << " twice";
        }
        // Only the first '&' of a caption is read, and the key is compared in lower case, so
        // "&Port" and "&port" clash.
        if (const auto amp = control.caption.find('&'); amp != std::string_view::npos) {
            // A caption ending in '&' stops this test here, before the character after it is read.
            ASSERT_LT(amp + 1, control.caption.size()) << control.caption;
            const char key = static_cast<char>(
                std::tolower(static_cast<unsigned char>(control.caption[amp + 1])));
            EXPECT_TRUE(mnemonics.insert(key).second)
                << "mnemonic " << key << " twice, again in " << control.caption;
        }
    }
}

// A grown window moves and stretches each control by its extra room; none leaves the window,
// none runs into a neighbour it was clear of, and a control that follows nothing keeps its
// place.
TEST_P(Dialogs, ControlsStayInsideTheDialogAsItGrows) {
    const DialogLayout& layout = GetParam().layout;
    // An extra of 0 checks the dialog at its own size; 37 checks it grown.
    for (const int extra : {0, 37}) {
        const int dx = layout.resizable ? extra : 0;
        // A dialog that cannot be resized gets no growth; otherwise height grows twice as much as
        // width (37 and 74), so swapping the two axes shows up.
        const int dy = layout.resizable ? extra * 2 : 0;
        for (const ControlLayout& control : layout.controls) {
            const LayoutRect placed = control.followed(control.area, dx, dy);
            EXPECT_TRUE(inside(placed, layout.width + dx, layout.height + dy))
                << control.caption << " (" << control.id << ") grown by " << dx << ", " << dy;
            if (control.follow == follows::stays) {
                EXPECT_EQ(placed, control.area) << control.id;
            }
            for (const ControlLayout& other : layout.controls) {
                // Pairs that already overlap or nest at rest, such as a group box and the controls
                // in it, are skipped; only controls clear of each other at rest must stay clear.
                if (&other == &control || overlap(control.area, other.area) ||
                    contains(other.area, control.area) || contains(control.area, other.area))
                    continue;
                EXPECT_FALSE(overlap(placed, other.followed(other.area, dx, dy)))
                    << control.caption << " (" << control.id << ") runs into " << other.caption
                    << " (" << other.id << ") grown by " << dx << ", " << dy;
            }
        }
    }
}

// The last argument names each instance after its dialog, as in Cases/Dialogs.MainWindow.
INSTANTIATE_TEST_SUITE_P(Cases, Dialogs,
                         ::testing::Values(DialogCase{"MainWindow",
                                                      WindowLayout::mainWindow(),
                                                      {exitButton, fileBoxControl, browseButton,
                                                       statusListControl, startButton, flashButton,
                                                       runButton, progressControl, configureButton},
                                                      {fileBoxControl, statusListControl}},
                                           DialogCase{"Configuration",
                                                      WindowLayout::configuration(),
                                                      {okButton, cancelButton, portCombo, baudCombo,
                                                       protectionButton, massEraseBox, programBox,
                                                       verifyBox, autorunBox},
                                                      {portCombo, baudCombo, massEraseBox}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Traced with dx 5 and dy 7: right adds 5 to x, down adds 7 to y, wider adds 5 to width and taller
// adds 7 to height, so down with wider turns {10, 20, 30, 40} into {10, 27, 35, 40}.
TEST(WindowLayout, FollowingMovesAndStretchesAsTheControlSays) {
    const LayoutRect area{10, 20, 30, 40};
    const struct {
        unsigned follow;
        LayoutRect expected;
    } cases[] = {
        {follows::stays, {10, 20, 30, 40}},
        {follows::right | follows::down, {15, 27, 30, 40}},
        {follows::wider, {10, 20, 35, 40}},
        {follows::down | follows::wider, {10, 27, 35, 40}},
        {follows::wider | follows::taller, {10, 20, 35, 47}},
    };
    for (const auto& each : cases) {
        // The number, kind and empty caption do not matter here; only the follow bits and the area
        // passed in shape the result.
        const ControlLayout control{1, ControlKind::button, "", area, each.follow};
        EXPECT_EQ(control.followed(area, 5, 7), each.expected) << each.follow;
    }
}

} // namespace
} // namespace sorbel::presenter
