// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/brightness.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include "tests/fixtures.h"
#include "tests/gui/waits.h"
#include "timelapse_app/capture.h"
#include "timelapse_app/deflicker.h"
#include "timelapse_app/deflicker_exposure.h"

using namespace timelapse::gui;
using fixtures::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the bytes unchanged. A file that does not exist gives an empty string, which parses as an
// empty map, so tests may call this before the first write.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file when this
// returns.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Splits the time into whole seconds and the nanoseconds left over: 1'500'000'000'000'000'007
// becomes 1'500'000'000 s and 7 ns. The access time is set to the same moment.
void set_mtime_ns(const fs::path& path, long long ns) {
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

BrightnessMap map_of(const std::vector<std::pair<std::string, BrightnessEntry>>& entries) {
    BrightnessMap map;
    for (const auto& [key, entry] : entries) map.set(key, entry);
    return map;
}

}  // namespace

TEST(BrightnessJson, WritesTheExactBytes) {
    const BrightnessMap map = map_of({
        {"/card/DCIM/100/P1.JPG", {{1'700'000'000'123'456'789, 8'123'456}, 87.5}},
        {"/card/DCIM/100/P2.JPG", {{-5, 0}, 12.25}},
        {"q\"b\\s\nn\tt\x01 \x7f/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {{1, 2}, 87.23456573486328}},
        {"whole", {{std::numeric_limits<std::int64_t>::max(), 3}, 100.0}},
        {"tiny", {{4, 5}, 1e-07}},
        {"zero", {{6, 7}, 0.0}},
    });
    EXPECT_EQ(brightness_json(map),
              R"({"/card/DCIM/100/P1.JPG": [1700000000123456789, 8123456, 87.5], )"
              R"("/card/DCIM/100/P2.JPG": [-5, 0, 12.25], )"
              R"("q\"b\\s\nn\tt\u0001 \u007f/\u00e9\u20ac\ud83d\ude00": [1, 2, 87.23456573486328], )"
              R"("whole": [9223372036854775807, 3, 100.0], "tiny": [4, 5, 1e-07], "zero": [6, 7, 0.0]})");
    EXPECT_EQ(brightness_json(BrightnessMap{}), "{}");
}

TEST(BrightnessJson, LeavesOutKeysThatAreNotUtf8) {
    // In order: a byte that UTF-8 never uses, a lead byte without its follower, an overlong slash,
    // a surrogate, a code point above U+10FFFF, and a sequence cut short after a good letter. The
    // neighbours a and b must survive each of them.
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"}) {
        const BrightnessMap map = map_of({{"a", {{1, 2}, 3.5}}, {bad, {{1, 2}, 3.5}}, {"b", {{1, 2}, 4.5}}});
        EXPECT_EQ(brightness_json(map), R"({"a": [1, 2, 3.5], "b": [1, 2, 4.5]})");
    }
}

TEST(BrightnessJson, ReadsBackWhatItWritesExactly) {
    BrightnessMap map;
    std::uint64_t bits = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 200; ++i) {
        bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
        // Shifting by 11 leaves 53 bits, as many as a double holds exactly; dividing by 2^53 gives
        // a number from 0 up to but not including 1, scaled to 255. Such values need nearly all
        // their digits, so a writer that rounds would fail the comparison.
        const double value = static_cast<double>(bits >> 11) / static_cast<double>(1ULL << 53) * 255.0;
        // The numbers in the keys count down, so a map that sorted its keys would not match.
        // Halving the bits keeps the time within a signed 64-bit integer.
        map.set("photo " + std::to_string(199 - i) + " \xc3\xa9", {{static_cast<std::int64_t>(bits >> 1), i}, value});
    }
    // The extremes of the integer range would not both survive a detour through a double.
    map.set("edge", {{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}, 255.0});
    const BrightnessMap back = parse_brightness_json(brightness_json(map));
    EXPECT_EQ(back.entries(), map.entries());
}

TEST(BrightnessJson, KeepsOnlyWellShapedMembersInFileOrder) {
    // The key z comes twice: it keeps its first place and takes its last value, 6.5. A whole
    // number is accepted as the brightness (9 reads as 9.0), but a time of 1.5 is not, nor is
    // 18446744073709551615, which exceeds a signed 64-bit integer.
    const BrightnessMap map = parse_brightness_json(
        R"({"z": [1, 2, 3.25], "short": [1, 2], "float time": [1.5, 2, 3], "text": "x", "nested": [1, 2, [3]],)"
        R"( "long": [1, 2, 3, 4], "object": {"inner": [1, 2, 3]}, "huge": [18446744073709551615, 1, 2],)"
        R"( "null": [1, null, 2], "a": [7, 8, 9], "z": [4, 5, 6.5], "es\u00e9": [1, 1, 1]})");
    EXPECT_EQ(map.entries(), (map_of({{"z", {{4, 5}, 6.5}}, {"a", {{7, 8}, 9.0}}, {"es\xc3\xa9", {{1, 1}, 1.0}}})
                                  .entries()));
}

TEST(BrightnessJson, AnythingButOneObjectReadsAsEmpty) {
    // One fault empties the whole result, even when good members stand beside it: the invalid key
    // also costs the member b. The thousand open brackets check that deep nesting ends in an empty
    // map too.
    for (const std::string& text :
         {std::string(""), std::string("[]"), std::string("[{\"a\": [1, 2, 3]}]"), std::string("{\"a\": [1, 2, 3.5]"),
          std::string("{\"a\": [1, 2, 3.5]} {}"), std::string("{\"a\": [1, 2, 3.5]}x"), std::string("not json"),
          std::string("42"), std::string("{\"\xff\": [1, 2, 3], \"b\": [1, 2, 3]}"), std::string("\"text\""),
          std::string("{\"a\": [1, 2, 3.5], }"), std::string(1000, '[')})
        EXPECT_EQ(parse_brightness_json(text).size(), 0u) << text.substr(0, 40);
}

// Gives each test a fresh store with spies on its two signals. The order of the members matters:
// the spies are built from the store, so it must be declared before them, and the photo folder
// comes first so that it outlives the store.
class StoreTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::unique_ptr<BrightnessStore> store = std::make_unique<BrightnessStore>();
    std::unique_ptr<QSignalSpy> measured = spy_measured();
    std::unique_ptr<QSignalSpy> finished = spy_finished();

    // Clears what an earlier test left at this path. One test puts a directory there, which is why
    // this is remove_all.
    void SetUp() override { fs::remove_all(brightness_file()); }

    std::unique_ptr<QSignalSpy> spy_measured() {
        return std::make_unique<QSignalSpy>(store.get(), &BrightnessStore::measured);
    }
    std::unique_ptr<QSignalSpy> spy_finished() {
        return std::make_unique<QSignalSpy>(store.get(), &BrightnessStore::finished);
    }
    // A new store, as in the next run of the program.
    void relaunch() {
        // The new store is constructed before the assignment destroys the old one, so both exist
        // for a moment. A test that needs the old one gone first resets the pointer itself. The
        // old spies watch the old store, so they are replaced as well.
        store = std::make_unique<BrightnessStore>();
        measured = spy_measured();
        finished = spy_finished();
    }

    // Writes small grey pictures with levels from 20 to 219; photo 200 starts again at 20. A
    // different prefix keeps a second batch from overwriting the first.
    std::vector<fs::path> photos(int count, const std::string& prefix = "p") {
        std::vector<fs::path> paths;
        for (int i = 0; i < count; ++i)
            paths.push_back(fixtures::write_jpeg(tmp / (prefix + std::to_string(i) + ".jpg"),
                                                 fixtures::solid(16, 16, static_cast<std::uint8_t>(20 + i % 200))));
        return paths;
    }

    // The file the store should have written, with members in the order the results arrived.
    std::string expected_file() const {
        // Rebuilt from the recorded signals, leaving out the negative value that reports a
        // failure. The stamps are read now, not when the photo was measured, so the photos must
        // not have changed in between.
        BrightnessMap map;
        for (const auto& call : *measured) {
            const std::string key = call.at(0).toString().toStdString();
            if (call.at(1).toDouble() >= 0) map.set(key, {file_stamp(key), call.at(1).toDouble()});
        }
        return brightness_json(map);
    }
};

TEST_F(StoreTest, MeasuresInTheBackgroundAndWritesTheFileWhenDone) {
    const auto paths = photos(6);
    EXPECT_EQ(store->ensure(paths), 6);
    EXPECT_EQ(store->pending_count(), 6);
    EXPECT_TRUE(store->is_pending(paths[2]));
    // Repeats count each time: the first photo given twice makes 2, and the one never queued adds
    // nothing.
    EXPECT_EQ(store->pending_among({paths[0], paths[0], tmp / "other.jpg"}), 2);
    EXPECT_FALSE(store->get(paths[0]).has_value());
    // Photos that are already pending are not queued a second time.
    EXPECT_EQ(store->ensure(paths), 0);
    ASSERT_TRUE(waits::next(*finished));
    EXPECT_EQ(measured->count(), 6);
    EXPECT_EQ(finished->count(), 1);
    EXPECT_EQ(store->pending_count(), 0);
    EXPECT_EQ(store->pending_among(paths), 0);
    for (const auto& path : paths) {
        EXPECT_EQ(store->get(path), timelapse::mean_luma(path));
        EXPECT_FALSE(store->is_pending(path));
    }
    EXPECT_EQ(file_text(brightness_file()), expected_file());
    // No temporary file may stay behind once the write is done.
    EXPECT_FALSE(fs::exists(brightness_file().string() + ".tmp"));
}

TEST_F(StoreTest, ARelaunchOnUnchangedPhotosMeasuresNothing) {
    const auto paths = photos(5);
    store->ensure(paths);
    ASSERT_TRUE(waits::next(*finished));
    const std::string written = file_text(brightness_file());
    relaunch();
    EXPECT_EQ(store->ensure(paths), 0);
    for (const auto& path : paths) EXPECT_EQ(store->get(path), timelapse::mean_luma(path));
    // Delivers any signal still waiting in the event loop; without this the two zero counts would
    // prove little.
    QCoreApplication::processEvents();
    EXPECT_EQ(measured->count(), 0);
    EXPECT_EQ(finished->count(), 0);
    // Shutting down with nothing new measured must leave the file's bytes as they were.
    store->shutdown();
    EXPECT_EQ(file_text(brightness_file()), written);
}

TEST_F(StoreTest, ATouchedPhotoIsMeasuredAgainAndKeepsItsPlace) {
    const auto paths = photos(4);
    store->ensure(paths);
    ASSERT_TRUE(waits::next(*finished));
    const BrightnessMap before = parse_brightness_json(file_text(brightness_file()));
    fixtures::write_jpeg(paths[2], fixtures::solid(16, 16, 240));
    // The trailing 7 ns checks that the stamp is kept to the nanosecond. Near 1.5e18 neighbouring
    // doubles are 256 apart, so a time passed through one would lose it.
    set_mtime_ns(paths[2], 1'500'000'000'000'000'007LL);
    relaunch();
    EXPECT_EQ(store->ensure(paths), 1);
    EXPECT_TRUE(store->is_pending(paths[2]));
    ASSERT_TRUE(waits::next(*finished));
    const BrightnessMap after = parse_brightness_json(file_text(brightness_file()));
    ASSERT_EQ(after.size(), 4u);
    // The photo measured again stays third instead of moving to the end of the file.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(after.entries()[i].first, before.entries()[i].first);
    const BrightnessEntry* touched = after.find(paths[2].string());
    EXPECT_EQ(touched->stamp, (FileStamp{1'500'000'000'000'000'007LL, static_cast<std::int64_t>(fs::file_size(paths[2]))}));
    EXPECT_EQ(touched->value, *timelapse::mean_luma(paths[2]));
}

TEST_F(StoreTest, AnUnreadablePhotoIsReportedButNeverPersisted) {
    auto paths = photos(2);
    fixtures::write_bytes(tmp / "broken.jpg", {'n', 'o'});
    paths.push_back(tmp / "broken.jpg");
    paths.push_back(tmp / "missing.jpg");
    EXPECT_EQ(store->ensure(paths), 4);
    ASSERT_TRUE(waits::next(*finished));
    EXPECT_EQ(finished->count(), 1);
    for (const auto& call : *measured) {
        const std::string key = call.at(0).toString().toStdString();
        const bool bad = key == paths[2].string() || key == paths[3].string();
        // Both the damaged and the missing photo are reported with exactly -1.0, and no readable
        // one is.
        EXPECT_EQ(call.at(1).toDouble() == -1.0, bad) << key;
    }
    for (const auto& path : {paths[2], paths[3]}) {
        EXPECT_FALSE(store->get(path).has_value());
        EXPECT_FALSE(store->is_pending(path));
    }
    // Within one run a failed photo is not tried again. The failure is not written to the file, so
    // after the relaunch below both bad photos are queued once more.
    EXPECT_EQ(store->ensure(paths), 0);
    EXPECT_EQ(parse_brightness_json(file_text(brightness_file())).size(), 2u);
    relaunch();
    EXPECT_EQ(store->ensure(paths), 2);
}

TEST_F(StoreTest, WritesEveryFiveHundredAndWhenTheQueueDrains) {
    const auto paths = photos(1200);
    std::vector<std::size_t> sizes_seen;
    // Looks at the file on each result and notes its number of members whenever that changes. As
    // it runs only on this signal, seeing 1200 means that the last write comes before the last
    // result is announced.
    QObject::connect(store.get(), &BrightnessStore::measured, [&] {
        const std::size_t size = parse_brightness_json(file_text(brightness_file())).size();
        if (size > 0 && (sizes_seen.empty() || sizes_seen.back() != size)) sizes_seen.push_back(size);
    });
    EXPECT_EQ(store->ensure(paths), 1200);
    ASSERT_TRUE(waits::next(*finished));
    EXPECT_EQ(sizes_seen, (std::vector<std::size_t>{500, 1000, 1200}));
    EXPECT_EQ(finished->count(), 1);
    EXPECT_EQ(file_text(brightness_file()), expected_file());
}

TEST_F(StoreTest, PhotosAddedWhileMeasuringAreEachMeasuredOnce) {
    const auto paths = photos(400);
    EXPECT_EQ(store->ensure({paths.begin(), paths.begin() + 40}), 40);
    // The first 40 are in this list too and are not counted again, which leaves 360.
    EXPECT_EQ(store->ensure(paths), 360);
    ASSERT_TRUE(waits::next(*finished));
    EXPECT_EQ(finished->count(), 1);
    std::set<std::string> keys;
    for (const auto& call : *measured) keys.insert(call.at(0).toString().toStdString());
    // As many different keys as signals means that no photo was reported twice.
    EXPECT_EQ(keys.size(), 400u);
    EXPECT_EQ(measured->count(), 400);
    for (const auto& path : paths) EXPECT_EQ(store->get(path), timelapse::mean_luma(path));
}

TEST_F(StoreTest, ShutdownDropsTheQueueAndKeepsWhatWasMeasured) {
    const auto paths = photos(300);
    store->ensure(paths);
    // Waits for a few results, so that there is something to keep when the queue is dropped.
    ASSERT_TRUE(waits::until([&] { return measured->count() >= 3; }));
    store->shutdown();
    EXPECT_EQ(store->pending_count(), 0);
    EXPECT_EQ(file_text(brightness_file()), expected_file());
    // Measurements that were running still arrive and are kept.
    store.reset();
    relaunch();
    // Fewer than 300 is all that can be asked, since how many were measured before the shutdown
    // depends on timing.
    EXPECT_LT(store->ensure(paths), 300);
}

TEST_F(StoreTest, PhotosDroppedByShutdownAreQueuedAgainWhenAskedFor) {
    const auto paths = photos(200);
    store->ensure(paths);
    store->shutdown();
    EXPECT_EQ(store->pending_count(), 0);
    // The exact number depends on which measurements were already running at the shutdown, so the
    // test asks only for more than none and then waits until each photo has a value.
    EXPECT_GT(store->ensure(paths), 0);
    const auto all_measured = [&] {
        return std::ranges::all_of(paths, [&](const fs::path& path) { return store->get(path).has_value(); });
    };
    ASSERT_TRUE(waits::until(all_measured));
    EXPECT_EQ(store->pending_count(), 0);
}

TEST_F(StoreTest, BadFilesStartEmptyOrKeepTheGoodMembersAndAreRewritten) {
    const auto paths = photos(2);
    // One member with the right stamp but an invented brightness, so a store that accepts it has
    // only the second photo left to measure.
    const std::string good = brightness_json(map_of({{paths[0].string(), {file_stamp(paths[0]), 77.5}}}));
    struct Case {
        std::string text;
        int queued;
    };
    // Cutting three characters leaves the text ending in "77.", which voids the whole file, so
    // both photos are queued. The fourth case puts a badly shaped member before the good one and
    // loses only that, so one is queued. The last has an invalid key, which again voids
    // everything.
    for (const Case& c : {Case{good.substr(0, good.size() - 3), 2}, Case{"\x89PNG\r\n", 2}, Case{"[1, 2, 3]", 2},
                          Case{"{\"" + paths[1].string() + "\": \"bright\", " + good.substr(1), 1},
                          Case{"{\"\xff\xfe\": [1, 2, 3.0], " + good.substr(1), 2}}) {
        fs::remove(brightness_file());
        write_text(brightness_file(), c.text);
        relaunch();
        EXPECT_EQ(store->ensure(paths), c.queued) << c.text;
        ASSERT_TRUE(waits::next(*finished));
        const BrightnessMap rewritten = parse_brightness_json(file_text(brightness_file()));
        EXPECT_EQ(rewritten.size(), 2u) << c.text;
    }
}

TEST_F(StoreTest, AHugeFileIsNotReadAndIsReplaced) {
    const auto paths = photos(1);
    write_text(brightness_file(), "{");
    // Grows the file to 2 GiB, the rest reading as zero bytes.
    fs::resize_file(brightness_file(), 2ULL << 30);  // sparse: costs no disk
    EXPECT_EQ(store->ensure(paths), 1);
    ASSERT_TRUE(waits::next(*finished));
    EXPECT_EQ(file_text(brightness_file()), expected_file());
}

TEST_F(StoreTest, AFailedWriteIsSilentAndTheRunStillFinishes) {
    const auto paths = photos(2);
    // A directory that is not empty cannot be replaced by a file, so each write fails while it
    // stands there.
    fs::create_directories(brightness_file() / "blocked");
    EXPECT_EQ(store->ensure(paths), 2);
    ASSERT_TRUE(waits::next(*finished));
    EXPECT_EQ(store->get(paths[1]), timelapse::mean_luma(paths[1]));
    EXPECT_FALSE(fs::exists(brightness_file().string() + ".tmp"));
    fs::remove_all(brightness_file());
    store->ensure(photos(1, "later"));
    ASSERT_TRUE(waits::next(*finished));
    // The two results whose write failed were still held by the store and reach the file together
    // with the later one.
    EXPECT_EQ(parse_brightness_json(file_text(brightness_file())).size(), 3u);
}

TEST_F(StoreTest, UsesItsShareOfTheBackgroundThreads) {
    EXPECT_EQ(store->thread_count(), timelapse::background_threads(timelapse::BackgroundWork::brightness));
}

// The same store reads the photos' exposure, in stops of light gathered, and remembers it in exposure.json apart
// from the brightness; a photo without one is absent and not remembered.
TEST(ExposureStore, ReadsTheExposureAndRemembersItInItsOwnFile) {
    TempDir tmp;
    fs::remove_all(exposure_file());
    fs::remove_all(brightness_file());
    const auto image = fixtures::solid(16, 16, 90);
    const std::vector<fs::path> paths = {
        fixtures::write_jpeg(tmp / "a.jpg", image, {.exposure_time = 1.0 / 250, .f_number = 8, .iso = 100}),
        fixtures::write_jpeg(tmp / "b.jpg", image, {.exposure_time = 1.0 / 125, .f_number = 8, .iso = 100}),
        fixtures::write_jpeg(tmp / "c.jpg", image)};
    // The second argument decides what is measured and which file remembers it.
    auto store = std::make_unique<BrightnessStore>(nullptr, exposure_measurement());
    QSignalSpy finished(store.get(), &BrightnessStore::finished);
    EXPECT_EQ(store->ensure(paths), 3);
    ASSERT_TRUE(finished.wait(10000));
    // At the same aperture and sensitivity, 1/125 s gathers twice the light of 1/250 s, which is
    // one stop.
    EXPECT_NEAR(*store->get(paths[1]) - *store->get(paths[0]), 1.0, 0.01);
    EXPECT_EQ(store->get(paths[0]), timelapse::exposure_stops(timelapse::read_photo_info(paths[0]).exposure));
    EXPECT_FALSE(store->get(paths[2]));
    EXPECT_EQ(parse_brightness_json(file_text(exposure_file())).size(), 2u);
    EXPECT_FALSE(fs::exists(brightness_file()));

    store = std::make_unique<BrightnessStore>(nullptr, exposure_measurement());
    // The photo without an exposure is left out here, because it was not remembered and would be
    // queued again.
    EXPECT_EQ(store->ensure({paths[0], paths[1]}), 0) << "remembered";
    EXPECT_EQ(store->get(paths[0]), timelapse::exposure_stops(timelapse::read_photo_info(paths[0]).exposure));
}
