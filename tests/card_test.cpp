// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "fixtures.h"
#include "timelapse_app/builder.h"
#include "timelapse_app/framing.h"
#include "timelapse_app/images.h"

using namespace timelapse;
namespace fs = std::filesystem;
using fixtures::HOUR;
using fixtures::Shoot;
using fixtures::Shot;
using fixtures::stray;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Writes made-up camera cards into a temporary folder and checks how their photos are split into
// sequences, bursts and single shots, how that is worded, and which photos a choice picks. The
// paths are collected from the folder, read into a card in name or time order, and the card is
// then listed or handed to the choice. The folder must be written before its paths are collected.
// Later tests compare the choice and the build with the same split, so that a number shown in the
// listing selects those very photos.
Card card_at(const fs::path& dcim, const std::string& order = "name") {
    return *read_card(collect_images(dcim), {.dcim_dir = dcim, .order = order, .workers = 2});
}

// Bursts and single shots are kept in lists of their own and do not appear in these counts.
std::vector<std::size_t> sizes(const CardListing& listing) {
    std::vector<std::size_t> out;
    for (const SequenceEntry& e : listing.sequences) out.push_back(e.photos);
    return out;
}

// The folder is dropped, so photos of the same name in two folders look alike in the comparisons.
std::vector<std::string> names(const std::vector<fs::path>& photos) {
    std::vector<std::string> out;
    for (const fs::path& p : photos) out.push_back(p.filename().string());
    return out;
}

// "2023-11-14 22:13:20" of a shot's time, as the camera's clock shows it.
std::string reading(double time, char separator = ' ') {
    // Cuts off fractions of a second, which a burst at 0.1 s steps has. Reading the value as UTC
    // below keeps the result free of the machine's time zone.
    const auto whole = static_cast<std::time_t>(time);
    std::tm tm{};
    ::gmtime_r(&whole, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    // The date takes ten characters, so index 10 is the blank before the time; a T there gives the
    // other form that the choice accepts.
    text[10] = separator;
    return text;
}

// ---- The listing, on a table of cards ------------------------------------------------------------------------------

struct ListingCase {
    const char* name;
    std::vector<Shoot> shoots;
    fixtures::CardLayout layout;
    std::string order;
    std::vector<std::size_t> sizes;
    std::size_t single_shots;
    // One count for each expected sequence, so its length must equal that of sizes; the test loops
    // over it.
    std::vector<std::size_t> pauses;
    // Whether time runs backwards somewhere in name order, in which case the last line must
    // suggest --order time.
    bool backwards;
};

using fixtures::PrintTo;

class ListingTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingTest, SequencesSingleShotsPausesAndWhereTimeRunsBackwards) {
    const ListingCase c = GetParam();
    fixtures::TempDir dir;
    const std::vector<Shot> shots = fixtures::write_card(dir / "DCIM", c.shoots, c.layout);
    const Card card = card_at(dir / "DCIM", c.order);
    const CardListing listing = list_card(card, 10);
    EXPECT_THAT(sizes(listing), ElementsAreArray(c.sizes));
    EXPECT_EQ(listing.single_shots.size(), c.single_shots);
    // The loop indexes both lists by the same number, so a difference in length has to end the
    // test here.
    ASSERT_EQ(listing.sequences.size(), c.pauses.size());
    for (std::size_t k = 0; k < c.pauses.size(); ++k) {
        const SequenceEntry& e = listing.sequences[k];
        EXPECT_EQ(e.number, static_cast<int>(k + 1));
        EXPECT_EQ(e.pauses.size(), c.pauses[k]);
        EXPECT_EQ(e.file_times, !c.layout.exif);
        // The listing was made at 10 frames a second: 25 photos give 2.5 s.
        EXPECT_DOUBLE_EQ(e.video_seconds, static_cast<double>(e.photos) / 10);
        // Holds for the wrapped card too, because the split falls where the clock runs back and so
        // each part still runs forward.
        EXPECT_LT(e.start.instant, e.end.instant);
        // Paths count from the card's folder, which keeps the temporary directory out of the
        // printed lines.
        EXPECT_TRUE(e.first.is_relative() && e.last.is_relative()) << e.first;
    }
    EXPECT_EQ(!listing.backwards_in_name_order.empty(), c.backwards);
    const std::vector<std::string> lines = listing_lines(listing, 10);
    // back() on an empty list is undefined, hence the check.
    const std::string last = lines.empty() ? "" : lines.back();
    EXPECT_EQ(last.find("--order time") != std::string::npos, c.backwards) << last;
    // Without EXIF each line must say that it shows file times, and with EXIF none may. A line
    // starting with Capture is exempt from the first half.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("file times") != std::string::npos, !c.layout.exif && !line.starts_with("Capture")) << line;
}

// The photos number 1 to 12, 13 to 22 and 23 to 33. The choice tests below rely on these borders,
// so changing a count here shifts their expected names.
const std::vector<Shoot> THREE = {{.photos = 12, .interval = 5, .scene = 1},
                                  {.photos = 10, .interval = 20, .scene = 2, .gap_before = HOUR},
                                  {.photos = 11, .interval = 8, .scene = 3, .gap_before = 3 * HOUR}};
// Numbered from 9986, the first 14 photos end at 9999 and the other 16 run from 0001 to 0016. In
// name order the 16 later ones come first, which gives {16, 14}.
const std::vector<Shoot> WRAPPED = {{.photos = 30, .interval = 15, .scene = 1}};

// A stop of 600 s inside a shoot at 10 s steps stays a pause of one sequence, while 900 s before
// the last shoot of the strays case cuts at 5 s steps. Without EXIF nothing is cut, so 12 + 1 + 12
// photos count as one sequence of 25.
INSTANTIATE_TEST_SUITE_P(
    Table, ListingTest,
    ::testing::Values(
        ListingCase{"one sequence", {{.photos = 25, .interval = 5, .scene = 1}}, {}, "name", {25}, 0, {0}, false},
        ListingCase{"several", THREE, {}, "name", {12, 10, 11}, 0, {0, 0, 0}, false},
        ListingCase{"a pause", {{.photos = 30, .interval = 10, .scene = 1, .pause_after = 15, .pause = 600}}, {}, "name",
                    {30}, 0, {1}, false},
        // IMG_0001... sort before IMG_9986...: two sequences in name order, one in time order.
        ListingCase{"a wrap in a flat folder", WRAPPED, {.first_number = 9986, .flat = true}, "name", {16, 14}, 0, {0, 0},
                    true},
        ListingCase{"a wrap in a flat folder in time order", WRAPPED, {.first_number = 9986, .flat = true}, "time", {30}, 0,
                    {0}, false},
        ListingCase{"strays", {{.photos = 12, .interval = 5, .scene = 1}, stray(500), stray(700, 6),
                               {.photos = 12, .interval = 5, .scene = 2, .gap_before = 900}},
                    {}, "name", {12, 12}, 2, {0, 0}, false},
        // Modification times never cut: they tell when the files were written.
        ListingCase{"no EXIF", {{.photos = 12, .interval = 10, .scene = 1}, stray(HOUR),
                                {.photos = 12, .interval = 10, .scene = 2, .gap_before = 2 * HOUR}},
                    {.exif = false}, "name", {25}, 0, {0}, false}),
    fixtures::by_case_name);

TEST(Listing, LinesSayEverythingOfASequence) {
    fixtures::TempDir dir;
    // The shots are kept because the expected start and end are worded from their times. The stray
    // comes an hour after photo 30 and becomes number 31.
    const std::vector<Shot> shots = fixtures::write_card(
        dir / "DCIM", {{.photos = 30, .interval = 10, .scene = 1, .pause_after = 15, .pause = 600}, stray(HOUR)});
    const std::vector<std::string> lines = listing_lines(list_card(card_at(dir / "DCIM"), 24), 24);
    ASSERT_EQ(lines.size(), 2u);
    // The pause adds to the usual step: 600 + 10 = 610 s, shown as 10 min 10 s. The end carries no
    // date, so substr(11) drops the date and the blank after it. 30 photos at 24 fps are 1.25 s,
    // printed as 1.2.
    EXPECT_EQ(lines[0], "Sequence 1: 30 photos, 100CANON/IMG_0001.JPG \u2013 100CANON/IMG_0030.JPG, " + reading(shots[0].time) +
                            " \u2013 " + reading(shots[29].time).substr(11) +
                            ", every 10 s, 1 pause (10 min 10 s after 100CANON/IMG_0015.JPG), 1.2 s of video at 24 fps");
    EXPECT_EQ(lines[1], "Single shots: 1 (100CANON/IMG_0031.JPG)");
}

// A card of every kind of shoot: a day of a building site at 20 minutes whose clock is set back an hour, a
// burst, a sunset with two editor exports sorted in among its photos, and two bodies shooting at once.
std::vector<Shoot> every_case() {
    // The photos number 1 to 40, 41 to 70, 71 to 82 (the burst), 83 to 124 with the exports at 103
    // and 104, 125 to 139 and 140 to 154. The gap of 1200 - 3600 s is the usual step with the
    // clock an hour back. The last body starts 145 s before the other one's last photo; that shoot
    // spans 14 x 10 = 140 s, so the two fire in turn, 5 s apart.
    return {{.photos = 40, .interval = 1200, .scene = 1, .camera = "EOS 90D"},
            {.photos = 30, .interval = 1200, .scene = 1, .gap_before = 1200 - HOUR, .camera = "EOS 90D"},
            {.photos = 12, .interval = 0.1, .scene = 5, .gap_before = 3 * HOUR, .camera = "EOS 90D"},
            {.photos = 20, .interval = 10, .scene = 2, .gap_before = HOUR, .camera = "EOS 90D"},
            {.photos = 2, .scene = 2, .exported = true},
            {.photos = 20, .interval = 10, .scene = 2, .gap_before = 10, .camera = "EOS 90D"},
            {.photos = 15, .interval = 10, .scene = 3, .gap_before = HOUR, .camera = "EOS 90D"},
            {.photos = 15, .interval = 10, .scene = 4, .gap_before = -145, .camera = "EOS R6"}};
}

TEST(Listing, ACardOfEveryCase) {
    fixtures::TempDir dir;
    fixtures::write_card(dir / "DCIM", every_case());
    for (const std::string order : {"name", "time"}) {
        const CardListing listing = list_card(card_at(dir / "DCIM", order), 24);
        // 40 + 30 photos stay together across the clock change, and 20 + 2 + 20 across the
        // exports. The two bodies are told apart although their times overlap.
        EXPECT_THAT(sizes(listing), ElementsAreArray({70u, 42u, 15u, 15u})) << order;
        ASSERT_EQ(listing.bursts.size(), 1u);
        EXPECT_EQ(listing.bursts[0].photos, 12u);
        EXPECT_TRUE(listing.single_shots.empty());
        EXPECT_TRUE(listing.backwards_in_name_order.empty()) << "each camera's clock runs forward in name order";
        ASSERT_EQ(listing.sequences.size(), 4u);
        // The two exports count among the 42 photos and are also reported on their own.
        EXPECT_EQ(listing.sequences[1].untimed, 2u);
        EXPECT_EQ(listing.sequences[2].camera, "Canon EOS 90D #4007");
        EXPECT_EQ(listing.sequences[3].camera, "Canon EOS R6 #4006");
        const std::vector<std::string> lines = listing_lines(listing, 24);
        // Four sequences come first and the burst last, with no line for single shots or for time
        // running backwards.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_THAT(lines[0], HasSubstr(", clock set back 1 h after IMG_0040, "));
        EXPECT_THAT(lines[1], HasSubstr(" (2 photos without a camera time among them), "));
        EXPECT_THAT(lines[3], testing::StartsWith("Sequence 4: 15 photos, Canon EOS R6 #4006, 100CANON/IMG_0140.JPG"));
        EXPECT_THAT(lines[4], testing::StartsWith("Burst 1: 12 photos, Canon EOS 90D #4007, 100CANON/IMG_0071.JPG"));
        EXPECT_THAT(lines[4], testing::EndsWith("(left out of the sequences; --sequence IMG_0071.JPG builds it)"));
    }
    // Time order keeps each camera's photos together, the hour after the clock change and the exports in their
    // places: here, the name order.
    EXPECT_EQ(card_at(dir / "DCIM", "time").photos, collect_images(dir / "DCIM"));
}

// The build cuts where the listing does: photos without a camera time inside a run stay in it, in both.
TEST(Listing, TheBuildCutsWhereTheListingDoes) {
    fixtures::TempDir dir;
    fixtures::write_card(dir / "DCIM", every_case());
    const Card card = card_at(dir / "DCIM");
    const std::optional<Framing> framing = frame_photos(card.photos, {.sequences = true, .workers = 2});
    ASSERT_TRUE(framing && card.split);
    EXPECT_EQ(framing->sequence_starts, card.split->run_starts);
    // Positions count from 0 and the burst is a run too: 70, 70 + 12 = 82, 82 + 42 = 124, 124 + 15
    // = 139. There is no cut at 40, where the clock was set back.
    EXPECT_THAT(card.split->run_starts, ElementsAreArray({0u, 70u, 82u, 124u, 139u}));
    // Sequence numbers skip the burst, so sequence 2 is the third run.
    EXPECT_EQ(choose_photos(card, {.sequences = {2}}).size(), 42u);
    // The burst has no sequence number but can be reached through the name of a photo in it, here
    // without the extension.
    EXPECT_EQ(choose_photos(card, {.sequence_names = {"IMG_0071"}}).size(), 12u);
}

// The listing counts what a build of each sequence takes: photos of another shape are left out.
TEST(Listing, CountsAfterTheShapeRule) {
    fixtures::TempDir dir;
    // The second shoot starts 50 s past 1.7e9, where the eleventh photo of a run at 5 s steps
    // would fall (10 x 5). The times thus give no reason to cut, and just the upright shape sets
    // these five apart.
    fixtures::write_shoots(dir / "DCIM/100CANON", {{.photos = 10, .scene = 1, .interval = 5},
                                                   {.photos = 5, .scene = 1, .start = 1.7e9 + 50, .interval = 5,
                                                    .width = 120, .height = 160}});
    const CardListing listing = list_card(card_at(dir / "DCIM"), 10);
    ASSERT_EQ(listing.sequences.size(), 1u);
    EXPECT_EQ(listing.sequences[0].photos, 10u);
    EXPECT_EQ(listing.sequences[0].other_shape, 5u);
    // 10 photos at 10 fps; counting the five left out would give 1.5 s.
    EXPECT_DOUBLE_EQ(listing.sequences[0].video_seconds, 1.0);
    EXPECT_THAT(listing_lines(listing, 10)[0], testing::StartsWith("Sequence 1: 10 photos (and 5 of another shape, left out), "));
}

// Single shots say how many of them have only their file's time.
TEST(Listing, SingleShotsWithFileTimes) {
    // Filled in by hand, since the wording depends on the listing alone. One of three is counted
    // in words, while all three give the shorter ending.
    CardListing listing{.single_shots = {"A.JPG", "B.JPG", "C.JPG"}, .single_shot_file_times = 1};
    EXPECT_EQ(listing_lines(listing, 10).back(), "Single shots: 3 (A.JPG, B.JPG, C.JPG), 1 of them with file times");
    listing.single_shot_file_times = 3;
    EXPECT_EQ(listing_lines(listing, 10).back(), "Single shots: 3 (A.JPG, B.JPG, C.JPG), file times");
}

TEST(Listing, LengthsOfTime) {
    EXPECT_EQ(format_seconds(8), "8 s");
    EXPECT_EQ(format_seconds(2.5), "2.5 s");
    // 610 is 10 x 60 + 10. Parts that are zero are left out, so 120 gives 2 min and 3900, which is
    // 3600 + 300, gives 1 h 5 min.
    EXPECT_EQ(format_seconds(610), "10 min 10 s");
    EXPECT_EQ(format_seconds(120), "2 min");
    EXPECT_EQ(format_seconds(3900), "1 h 5 min");
}

// ---- Choosing ------------------------------------------------------------------------------------------------------

// The default choice hands the photos back as they are without opening one: these do not even exist.
TEST(Choice, TheDefaultReadsNothing) {
    // Deliberately not in name order, so that a sort inside the default choice would be noticed.
    const std::vector<fs::path> photos = {"/no/such/b.jpg", "/no/such/a.jpg"};
    EXPECT_FALSE(reads_heads(PhotoChoice()));
    EXPECT_EQ(choose_photos(photos, {.dcim_dir = "/no/such"}), photos);
    EXPECT_TRUE(reads_heads({.order = "time"}));
    EXPECT_TRUE(needs_sequences({.sequences = {1}}));
    // A time limit can be judged photo by photo, so it does not call for the card to be split.
    EXPECT_FALSE(needs_sequences({.after = "2026-01-01 00:00"}));
}

TEST(Choice, ClockReadings) {
    using namespace std::chrono;
    // The reading carries no time zone and is taken as it stands, as if it were UTC.
    const sys_seconds expected = sys_days(2026y / 5 / 2) + hours(14) + minutes(30);
    EXPECT_EQ(parse_clock_reading("2026-05-02 14:30"), expected);
    EXPECT_EQ(parse_clock_reading("2026-05-02T14:30:15"), expected + seconds(15));
    // Well-formed digits are not enough: month 13, 30 February and 24:00 are refused too, and so
    // is a colon with no seconds after it.
    for (const char* bad : {"2026-05-02", "14:30", "2026-13-02 14:30", "2026-02-30 10:00", "2026-05-02 24:00",
                            "2026-05-02 14:30:", "2026/05/02 14:30", "yesterday", ""})
        EXPECT_EQ(fixtures::error_message([&] { parse_clock_reading(bad); }),
                  "The time '" + std::string(bad) + "' is not a date and time like 2026-05-02 14:30 or 2026-05-02T14:30:15.");
}

class ChoiceTest : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    std::vector<Shot> shots;
    std::vector<fs::path> photos;
    void SetUp() override {
        // Runs anew before each test on a folder of its own, so a test may add photos without
        // disturbing the others. The paths are collected after the card is written, or the list
        // would be empty.
        shots = fixtures::write_card(dir / "DCIM", THREE);
        photos = collect_images(dir / "DCIM");
    }
    // No card is passed along, so a choice that needs times or sequences has to get them from the
    // files on disk.
    std::vector<std::string> chosen(const PhotoChoice& choice) {
        return names(choose_photos(photos, {.dcim_dir = dir / "DCIM", .choice = choice}));
    }
    // Both ends are included. The padding covers one and two digits, so the range must stay within
    // 1 to 99.
    static std::vector<std::string> numbered(int first, int last) {
        std::vector<std::string> out;
        for (int n = first; n <= last; ++n) out.push_back("IMG_00" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".JPG");
        return out;
    }
};

TEST_F(ChoiceTest, BySequenceNameAndTime) {
    EXPECT_THAT(chosen({.sequences = {2}}), ElementsAreArray(numbered(13, 22)));
    std::vector<std::string> first_and_third = numbered(1, 12);
    for (const std::string& name : numbered(23, 33)) first_and_third.push_back(name);
    // The photos come back in card order, not in the order in which the sequences were asked for.
    EXPECT_THAT(chosen({.sequences = {3, 1}}), ElementsAreArray(first_and_third));
    // Both ends are included, and a name may be given with or without its folder.
    EXPECT_THAT(chosen({.from = "IMG_0011.JPG", .to = "100CANON/IMG_0014.JPG"}), ElementsAreArray(numbered(11, 14)));
    // Upper and lower case are treated alike; with no last photo given, the range runs to the end
    // of the card.
    EXPECT_THAT(chosen({.from = "img_0030.jpg"}), ElementsAreArray(numbered(30, 33)));
    // The conditions narrow each other: sequence 2 is 13 to 22, and the name limit leaves 13 to
    // 15.
    EXPECT_THAT(chosen({.sequences = {2}, .to = "IMG_0015.JPG"}), ElementsAreArray(numbered(13, 15)));
    // At or after the one, before the other, to the second as the camera's clock showed it.
    EXPECT_THAT(chosen({.after = reading(shots[12].time), .before = reading(shots[14].time, 'T')}),
                ElementsAreArray(numbered(13, 14)));
    // Index 29 is photo 30, which is itself included.
    EXPECT_THAT(chosen({.after = reading(shots[29].time)}), ElementsAreArray(numbered(30, 33)));
}

TEST_F(ChoiceTest, ErrorsNameWhatWasWrong) {
    // A second IMG_0001.JPG in another folder makes the bare name ambiguous. It does not add a
    // sequence, so the card still holds 3.
    fixtures::write_jpeg(dir / "DCIM/101CANON/IMG_0001.JPG", fixtures::textured(120, 80));
    // The list made before the test lacks the new photo and must be collected again.
    photos = collect_images(dir / "DCIM");
    // An empty time range has a message of its own, apart from a valid range that matches no
    // photo. A first photo after the last is likewise named, not answered with an empty choice.
    const std::pair<PhotoChoice, std::string> cases[] = {
        {{.sequences = {4}}, "There is no sequence 4: the card holds 3 sequences."},
        {{.sequences = {0}}, "There is no sequence 0: sequences count from 1."},
        {{.from = "IMG_0999.JPG"}, "The first photo IMG_0999.JPG is not on the card."},
        {{.to = "101CANON/IMG_0002.JPG"}, "The last photo 101CANON/IMG_0002.JPG is not on the card."},
        {{.from = "IMG_0001.JPG"},
         "The first photo IMG_0001.JPG is on the card 2 times (100CANON/IMG_0001.JPG, 101CANON/IMG_0001.JPG): give its "
         "folder too."},
        {{.from = "IMG_0020.JPG", .to = "IMG_0010.JPG"},
         "The first photo IMG_0020.JPG comes after the last photo IMG_0010.JPG in name order."},
        {{.after = "2026-05-02 25:00"},
         "The time '2026-05-02 25:00' is not a date and time like 2026-05-02 14:30 or 2026-05-02T14:30:15."},
        {{.after = "2030-01-01 00:00"}, "The choice of sequences, names and times leaves no photo."},
        {{.after = "2030-01-01 00:00", .before = "2029-01-01 00:00"},
         "The time range 2030-01-01 00:00 to 2029-01-01 00:00 is empty."},
        {{.order = "random"}, "The order 'random' is neither 'name' nor 'time'."},
    };
    for (const auto& [choice, message] : cases)
        EXPECT_EQ(fixtures::error_message([&] { chosen(choice); }), message) << message;
    // With its folder the name is unique. The photo sorts last on the card, so it is the sole one
    // left.
    EXPECT_THAT(chosen({.from = "101CANON/IMG_0001.JPG"}), ElementsAreArray({"IMG_0001.JPG"}));
}

// A card copied into one folder after its numbers wrapped: time order mends it, and the sequence numbers follow it.
TEST(Choice, TimeOrderPutsAWrappedCardRight) {
    fixtures::TempDir dir;
    fixtures::write_card(dir / "DCIM", WRAPPED, {.first_number = 9986, .flat = true});
    const std::vector<fs::path> photos = collect_images(dir / "DCIM");
    const std::vector<std::string> in_time =
        names(choose_photos(photos, {.dcim_dir = dir / "DCIM", .choice = {.order = "time", .sequences = {1}}}));
    ASSERT_EQ(in_time.size(), 30u);
    EXPECT_EQ(in_time.front(), "IMG_9986.JPG");
    // The 14 photos from 9986 to 9999 fill indexes 0 to 13, so the wrapped number 0001 follows at
    // 14.
    EXPECT_EQ(in_time[14], "IMG_0001.JPG");
    EXPECT_EQ(in_time.back(), "IMG_0016.JPG");
    // In name order the numbers from 0001 come first, so the same photo opens sequence 2 instead
    // of sequence 1.
    EXPECT_THAT(names(choose_photos(photos, {.dcim_dir = dir / "DCIM", .choice = {.sequences = {2}}})).front(),
                "IMG_9986.JPG");
}

// A card read once serves every choice made in its order; one read in another order is not used.
TEST(Choice, ACardReadAlreadyIsShared) {
    fixtures::TempDir dir;
    fixtures::write_card(dir / "DCIM", THREE);
    const std::vector<fs::path> photos = collect_images(dir / "DCIM");
    // Read in name order while the files still exist; it has to be complete before the folder is
    // moved away.
    auto card = std::make_shared<const Card>(card_at(dir / "DCIM"));
    // Gone from the disk: only the card read already can answer.
    fs::rename(dir / "DCIM", dir / "gone");
    EXPECT_EQ(choose_photos(photos, {.dcim_dir = dir / "DCIM", .choice = {.sequences = {2}}, .card = card}).size(), 10u);
    EXPECT_THAT(fixtures::error_message([&] {
                    // The card was read in name order, so a choice in time order has to read the
                    // files again. They are gone, so no second sequence can be found, and this
                    // error shows that the card was not used.
                    choose_photos(photos, {.dcim_dir = dir / "DCIM", .choice = {.order = "time", .sequences = {2}}, .card = card});
                }),
                HasSubstr("There is no sequence 2"));
}

// The build takes the chosen sequence, and the frame range applies inside it.
TEST(Choice, TheBuildTakesTheChoiceAndTheRangeInsideIt) {
    fixtures::TempDir dir;
    fixtures::write_card(dir / "DCIM", THREE);
    // Counting starts at 1 within sequence 3. Applied to all 33 photos of the card, the same range
    // would take 11 frames instead of 4.
    const BuildResult r = build_timelapse({.dcim_dir = dir / "DCIM",
                                           .output_path = dir / "out.mp4",
                                           .width = 0,
                                           .choice = {.sequences = {3}},
                                           .frames = {.start = 2, .step = 3},
                                           .use_cache = false});
    EXPECT_EQ(r.frames_written, 4);  // photos 2, 5, 8 and 11 of the 11
    // Counts the frames in the written video as well, so the number reported by the build is not
    // taken on its word.
    EXPECT_EQ(fixtures::probe_video(dir / "out.mp4").frames, 4);
}

}  // namespace
